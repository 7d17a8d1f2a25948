/*
 * Tracks KWin's active window by exporting a callback object on the session bus and loading a
 * script through KWin's Scripting interface. The script calls Activated once at start and again on
 * each activation. Each call from KWin's bus owner updates front_, seen_ and lastExternal_, then
 * fires onActivated. KWin's string window ids map to small numbers through numbers_ and ids_.
 * activateWindow maps a number back to its id to run a one-shot activation script. Destruction
 * unregisters the object and unloads the watch script without waiting.
 */
#include "platform/linux/KWinActiveWindowTracker.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDir>
#include <QRegularExpression>
#include <QSaveFile>

#include <unistd.h>

namespace talvora {

namespace {

constexpr const char* scriptingPath = "/Scripting";
constexpr const char* scriptingInterface = "org.kde.kwin.Scripting";
// The same plugin name is used to load the watch script and to unload it, both before reloading
// and on destruction.
constexpr const char* watchPlugin = "talvora-active-window";

// Every value goes as a string (a script's numbers reach the bus as doubles).
// Plasma 6 says workspace.activeWindow / windowActivated / windowList, Plasma 5.27 activeClient /
// clientActivated / clientList: the scripts use whichever the workspace has.
QString watchScript(const QString& ourName) {
    // %1 is our unique bus name, and %2 and %3 are the callback path and interface. "Activated"
    // and its four string arguments must match the slot's name and signature. No window sends an
    // empty class and id, with pid "0".
    return QStringLiteral(R"JS((function () {
    function send(w) {
        callDBus("%1", "%2", "%3", "Activated",
                 w ? String(w.resourceClass) : "", w ? String(w.caption) : "", w ? String(w.pid) : "0",
                 w ? String(w.internalId) : "");
    }
    (workspace.windowActivated || workspace.clientActivated).connect(send);
    send(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);
})();
)JS")
        .arg(ourName, QLatin1String(KWinActiveWindowTracker::callbackPath),
             QLatin1String(KWinActiveWindowTracker::callbackInterface));
}

// %1 is a window id that activateWindow has already checked against its pattern. Only the window
// whose id matches is made active.
QString activateScript(const QString& internalId) {
    return QStringLiteral(R"JS((function () {
    var all = workspace.windowList ? workspace.windowList() : workspace.clientList();
    for (var i = 0; i < all.length; ++i) {
        if (String(all[i].internalId) === "%1") {
            if (workspace.activeWindow !== undefined) workspace.activeWindow = all[i];
            else workspace.activeClient = all[i];
        }
    }
})();
)JS")
        .arg(internalId);
}

// Falls back to the temp folder when XDG_RUNTIME_DIR is unset or relative. The uid is appended, so
// uid 1000 gives …/talvora-1000.
QString defaultFolder() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime)) runtime = QDir::tempPath();
    return runtime + "/talvora-" + QString::number(::getuid());
}

} // namespace

// Asks the bus daemon synchronously whether KWin's name is registered; an invalid reply counts as
// no.
bool KWinActiveWindowTracker::offered(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    const QDBusReply<bool> has = bus.interface()->isServiceRegistered(QLatin1String(service));
    return has.isValid() && has.value();
}

// The script is loaded only if the callback object registered, since otherwise KWin's calls would
// have nowhere to land.
KWinActiveWindowTracker::KWinActiveWindowTracker(QDBusConnection bus, QString scriptFolder)
    : bus_(std::move(bus)), folder_(scriptFolder.isEmpty() ? defaultFolder() : std::move(scriptFolder)) {
    // Until KWin's first call the focus is the place (seesFrontWindow() is false), as without it.
    if (bus_.registerObject(QLatin1String(callbackPath), QLatin1String(callbackInterface), this,
                            QDBusConnection::ExportAllSlots))
        runScript(QLatin1String(watchPlugin), watchScript(bus_.baseService()));
}

KWinActiveWindowTracker::~KWinActiveWindowTracker() {
    bus_.unregisterObject(QLatin1String(callbackPath));
    QDBusMessage unload =
        QDBusMessage::createMethodCall(service, scriptingPath, scriptingInterface, QStringLiteral("unloadScript"));
    unload << QString::fromLatin1(watchPlugin);
    // Sends the unload without waiting for a reply, so destruction never blocks on KWin.
    bus_.asyncCall(unload);
}

bool KWinActiveWindowTracker::runScript(const QString& pluginName, const QString& source) {
    // The script goes through a file of our own folder (mode 700), which nobody else can change
    // between our write and KWin's read.
    if (!QDir().mkpath(folder_)) return false;
    // Permissions are applied after mkpath, so a folder that already existed is narrowed as well.
    QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = folder_ + "/" + pluginName + ".js";
    // QSaveFile writes to a temporary file and renames it on commit, so KWin never reads a
    // half-written script.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(source.toUtf8()) < 0 || !file.commit()) return false;

    QDBusMessage unload =
        QDBusMessage::createMethodCall(service, scriptingPath, scriptingInterface, QStringLiteral("unloadScript"));
    unload << pluginName;
    // The unload's reply is not checked; it fails harmlessly when no such plugin is loaded.
    bus_.call(unload, QDBus::Block, 2000);
    QDBusMessage load =
        QDBusMessage::createMethodCall(service, scriptingPath, scriptingInterface, QStringLiteral("loadScript"));
    load << path << pluginName;
    // A negative id means KWin refused the script.
    const QDBusReply<int> id = bus_.call(load, QDBus::Block, 2000);
    if (!id.isValid() || id.value() < 0) return false;
    // Plasma 6 puts the script at /Scripting/Script<id>, Plasma 5 at /<id>.
    for (const QString& scriptPath :
         {QStringLiteral("/Scripting/Script%1").arg(id.value()), QStringLiteral("/%1").arg(id.value())}) {
        const QDBusMessage run =
            bus_.call(QDBusMessage::createMethodCall(service, scriptPath, QStringLiteral("org.kde.kwin.Script"), "run"),
                      QDBus::Block, 2000);
        // The first path that gives a normal reply wins, and an error reply moves on to the next
        // path.
        if (run.type() == QDBusMessage::ReplyMessage) return true;
    }
    return false;
}

void KWinActiveWindowTracker::Activated(const QString& resourceClass, const QString& caption, const QString& pidText,
                                        const QString& internalId) {
    // toInt yields 0 for text that is not a number, and negatives are clamped to 0 below.
    const int pid = pidText.toInt();
    // Only KWin itself tells which window is active.
    const QDBusMessage& call = message();
    // The owner is looked up synchronously on each call, so a caller that is not KWin's connection
    // is ignored.
    const QDBusReply<QString> owner = bus_.interface()->serviceOwner(QLatin1String(service));
    if (!owner.isValid() || call.service() != owner.value()) return;
    // Watching starts with any call from KWin, including one that reports no active window.
    watching_ = true;
    if (internalId.isEmpty()) {
        front_.reset();
        return;
    }
    FrontApplication app;
    app.pid = pid > 0 ? pid : 0;
    app.window = windowNumber(internalId);
    app.wmClass = resourceClass.toStdString();
    app.title = caption.toStdString();
    // A window is marked as ours when its pid equals this process's pid; a pid of 0 never matches.
    app.ours = app.pid == ::getpid();
    front_ = app;
    seen_[app.window] = app;
    // lastExternal_ changes only for windows of other processes, so our own windows never replace
    // it.
    if (!app.ours) lastExternal_ = app;
    if (onActivated) onActivated(app);
}

unsigned long KWinActiveWindowTracker::windowNumber(const QString& internalId) {
    auto it = numbers_.find(internalId);
    if (it != numbers_.end()) return it->second;
    // Numbers count up from 1 in order of first sight, so the first id gets 1 and the second gets
    // 2. A repeated id returns its earlier number.
    const unsigned long number = numbers_.size() + 1;
    numbers_.emplace(internalId, number);
    ids_.emplace(number, internalId);
    return number;
}

std::optional<FrontApplication> KWinActiveWindowTracker::describeWindow(unsigned long window) {
    auto it = seen_.find(window);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
}

// Activation by pid is not offered here; callers raise a window through activateWindow instead.
bool KWinActiveWindowTracker::activate(pid_t) { return false; }

bool KWinActiveWindowTracker::activateWindow(unsigned long window) {
    auto it = ids_.find(window);
    // A number never handed out by windowNumber cannot be raised.
    if (it == ids_.end()) return false;
    // KWin's ids are UUIDs; anything else never goes into a script.
    static const QRegularExpression uuid(QStringLiteral("^\\{?[0-9A-Fa-f-]{1,64}\\}?$"));
    // Accepts only hex digits and hyphens, optionally in braces, before the id is pasted into
    // script source.
    if (!uuid.match(it->second).hasMatch()) return false;
    return runScript(QStringLiteral("talvora-activate"), activateScript(it->second));
}

} // namespace talvora
