#pragma once
// Driving the X11 helper programs from the tests.
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>

namespace talvora::test {

inline QString x11Tool(const char* name) { return QStringLiteral(TALVORA_X11_TOOLS_DIR "/") + name; }

// Saves the whole screen as a PNG at `file` and reads it back; a null image when it failed.
inline QImage grabScreen(const QString& file) {
    QProcess p;
    p.start(x11Tool("talvora-screen-grab"), {file});
    if (!p.waitForFinished(10000) || p.exitCode() != 0) return QImage();
    return QImage(file);
}

// Runs talvora-xkey with the steps and waits for it.
inline bool xkey(const QStringList& steps) {
    QProcess p;
    p.start(x11Tool("talvora-xkey"), steps);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Starts an xterm at the top left whose program writes what it is sent into `out`, with the
// terminal set by `stty` first (e.g. "-echo": nothing echoed back into the window).
inline bool startXtermInto(QProcess& terminal, const QString& out, const QString& stty) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C.UTF-8");
    terminal.setProcessEnvironment(env);
    terminal.start("xterm", {"-geometry", "80x10+40+60", "-e", "sh", "-c", "stty " + stty + "; cat > \"$0\"", out});
    return terminal.waitForStarted(5000);
}

// A running front-application window; its contents land in outPath.
struct FrontApp {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    qint64 pid = 0;
    ~FrontApp() {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
};

inline std::unique_ptr<FrontApp> startFrontApp(const QString& outPath, int pasteDelayMs = 0) {
    auto app = std::make_unique<FrontApp>();
    app->process->start(x11Tool("talvora-front-app"),
                        {"--out", outPath, "--paste-delay", QString::number(pasteDelayMs)});
    if (!app->process->waitForStarted(5000)) return nullptr;
    app->pid = app->process->processId();
    return app;
}

} // namespace talvora::test
