#pragma once
// Starting a new instance of this program (the setup window's "Restart"): /proc/self/exe with the
// same arguments, detached, with TALVORA_RELAUNCH_WAIT=1 so the new instance waits for this one's
// single-instance lock to go before it decides whether it may stay.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace talvora::ui {

inline constexpr const char* relaunchWaitVariable = "TALVORA_RELAUNCH_WAIT";

// Starts a program detached; true once it has started.
using ProcessStarter =
    std::function<bool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)>;

// QProcess::startDetached.
ProcessStarter detachedProcessStarter();

// Starts the new instance through the starter; true when it started.
bool relaunchApplication(const ProcessStarter& start);

} // namespace talvora::ui
