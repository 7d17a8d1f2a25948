// The process entry. Whether this copy may run is decided first, before any Qt object, database
// or device exists: a second copy writes its log lines, shows the "Already running" alert and
// ends without touching anything the running copy uses.

#include "app/AppState.h"
#include "app/LoopbackEndpoint.h"
#include "app/SingleInstance.h"
#include "app/TalvoraApp.h"
#include "core/AppLogger.h"
#include "core/PermissionManager.h"
#include "core/PreferencesManager.h"
#include "core/RuntimeResources.h"
#include "platform/Platform.h"
#include "platform/x11/X11Capabilities.h"
#include "platform/process/SessionEnvironment.h"
#include "platform/wayland/ClipboardKeeper.h"
#include "platform/wayland/HoldCommand.h"
#include "platform/wayland/WaylandClient.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* bundleIdentifier = "com.brennic.talvora";

#ifndef TALVORA_BUILD
#define TALVORA_BUILD "unknown"
#endif

void logLaunch() {
    const std::string version = *TALVORA_VERSION ? TALVORA_VERSION : "unknown";
    const std::string build = *TALVORA_BUILD ? TALVORA_BUILD : "unknown";
    talvora::logInfo("App launching. version=" + version + " (" + build + ") bundle=" + bundleIdentifier);
    talvora::logInfo("Log path: " + talvora::AppLogger::shared().logURL().string());
}

// Said once at start, in the log and on the terminal: in a Wayland session XWayland's display works
// only for X11 programs, so which back end serves each capability here (or why none does) is said.
void reportWaylandSession() {
    if (!talvora::platform().displayCapabilities().waylandSession) return;
    const std::string text =
        std::string("Talvora: ") + talvora::waylandSessionNotice(talvora::platform().sessionBackends());
    // One log line per capability, as the terminal shows them.
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        talvora::logWarn(text.substr(start, end - start));
        start = end + 1;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // A compositor that ends or drops us takes every back end made on its connection with it.
    if (auto* client = talvora::wayland::WaylandClient::shared())
        client->onLost = [](const std::string& why) {
            const std::string line = "Talvora: the connection to the Wayland compositor was lost (" + why +
                                     "); pasting, the clipboard, the bubble and the window in front are no "
                                     "longer served from it. Start Talvora again in the new session.";
            talvora::logWarn(line);
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        };
}

void showAlreadyRunning() {
    QMessageBox alert(QMessageBox::Warning, QStringLiteral("Talvora"), QStringLiteral("Already running"));
    alert.setInformativeText(QStringLiteral("Talvora is already running. Please quit the existing instance first."));
    QPushButton* quit = alert.addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    alert.setDefaultButton(quit);
    alert.setEscapeButton(quit);
    alert.setWindowFlag(Qt::WindowStaysOnTopHint);
    alert.show();
    alert.raise();
    alert.activateWindow();
    alert.exec();
}

} // namespace

int main(int argc, char** argv) {
    // `talvora hold down|up|toggle|cancel` from a compositor's key binding: a message to the running copy,
    // nothing else of the application starts.
    if (talvora::wayland::isHoldCommand(argc, argv)) {
        // The compositor starts the press's and the release's commands in order, and their
        // messages may still arrive the other way round: each says when its process was made.
        QCoreApplication command(argc, argv);
        return talvora::wayland::runHoldCommand(argc, argv, talvora::wayland::holdCommandStamp());
    }
    // The keeper of what we served on the clipboard, started at quit: no application of its own.
    if (talvora::wayland::isKeepClipboardCommand(argc, argv)) return talvora::wayland::runClipboardKeeper();
    // What the session gave us, before we set anything for ourselves: the commands scenes and
    // actions run get this environment.
    talvora::keepSessionEnvironment();
    // Several threads open X connections of their own (the permission probe, the key monitor, the
    // clipboard and window trackers).
    talvora::prepareXlibForThreads();
    talvora::SingleInstanceLock lock(talvora::SingleInstanceLock::defaultPath(),
                                     talvora::SingleInstanceLock::waitsFromEnvironment());

    // The desktop code speaks X11 itself (keys, paste, windows): Qt's windows go there too.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Talvora"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALVORA_VERSION));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(bundleIdentifier));
    logLaunch();

    switch (lock.outcome()) {
    case talvora::SingleInstanceLock::Outcome::duplicate:
        talvora::logWarn("Duplicate app launch detected. presenting Already running and quitting this instance");
        talvora::AppLogger::shared().flush();
        showAlreadyRunning();
        return 0;
    case talvora::SingleInstanceLock::Outcome::unavailable:
        talvora::logWarn("Single instance: " + lock.error() + "; starting without the lock");
        break;
    case talvora::SingleInstanceLock::Outcome::acquired: break;
    }
    talvora::platform().setKeyboardDevicesEnabled(
        talvora::PreferencesManager()
            .boolean(talvora::prefName(talvora::PrefKey::keyboardDevicesEnabled))
            .value_or(false));
    reportWaylandSession();

    QApplication::setQuitOnLastWindowClosed(false);
    if (auto icon = talvora::RuntimeResources::appIcon()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(*icon)));

    talvora::AppStateServices services;
    if (auto chat = talvora::loopbackEndpoint(talvora::smartEditBaseURLVariable)) {
        talvora::logInfo("Smart rewrite service on loopback: " + *chat);
        services.smartEditBaseURL = *chat;
    }
    if (auto hub = talvora::loopbackEndpoint(talvora::modelHubBaseURLVariable)) {
        talvora::logInfo("Model hub on loopback: " + *hub);
        services.modelHubBase = QUrl(QString::fromStdString(*hub));
    }
    talvora::AppState::setSharedServices(std::move(services));

    talvora::TalvoraApp talvoraApp(talvora::AppState::shared());
    const int rc = app.exec();
    talvoraApp.terminate();
    if (talvora::AppState::shared().shutdownSkipsDestruction()) {
        // Work that outlived the quit's bound (a recognition past it), or a superseded model load
        // nobody waits for, runs on threads that would find the process's objects destroyed under
        // them: the process ends here, destroying nothing. What must outlive it is on disk
        // already (the log, the history, the settings, the recordings kept for the next start).
        if (talvora::AppState::shared().shutdownLeftWorkRunning())
            talvora::logWarn("App terminating with work still running past the quit's bound");
        talvora::AppLogger::shared().flush();
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
