/*
 * Starts a new copy of the running executable with this process's arguments and an environment
 * marked with the relaunch-wait variable. The launch step is an injectable starter, so callers can
 * replace it. detachedProcessStarter supplies the real one, and relaunchApplication builds the
 * inputs, calls it and logs the result.
 */
#include "ui/menubar/AppRelaunch.h"

#include "core/AppLogger.h"

#include <QCoreApplication>
#include <QProcess>

namespace talvora::ui {

ProcessStarter detachedProcessStarter() {
    return [](const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
        QProcess process;
        process.setProgram(program);
        process.setArguments(arguments);
        process.setProcessEnvironment(environment);
        // The child reads from the null device instead of sharing this process's standard input.
        process.setStandardInputFile(QProcess::nullDevice());
        return process.startDetached();
    };
}

bool relaunchApplication(const ProcessStarter& start) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromUtf8(relaunchWaitVariable), QStringLiteral("1"));
    // mid(1) drops the program path at index 0, so for "talvora --x" only "--x" is passed on.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    // An empty starter gives false without being called, so it is logged as a failure.
    const bool started = start && start(QStringLiteral("/proc/self/exe"), arguments, env);
    if (started)
        logInfo("Relaunch: new instance started");
    else
        logError("Relaunch: could not start a new instance");
    return started;
}

} // namespace talvora::ui
