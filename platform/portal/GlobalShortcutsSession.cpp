/*
 * Runs the GlobalShortcuts portal session for the single hold shortcut. start() creates the
 * session through the PortalSession base, then connects the Activated, Deactivated and
 * ShortcutsChanged signals. ListShortcuts asks whether the shortcut is already known, and only if
 * it is not does BindShortcuts open the desktop's dialog. A reply that lists the shortcut makes
 * the session active and records its trigger description. Activated and Deactivated for this
 * session and id flip active_, reported once per change; sessionEnding() disconnects the signals
 * and lets a held key go.
 */
#include "platform/portal/GlobalShortcutsSession.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCall>

namespace talvora::portal {

namespace {

// One entry of a(sa{sv}): a shortcut's id and its properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// Marshals one (sa{sv}) entry; the extractor below reads the same layout back.
QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcut& s) {
    arg.beginStructure();
    arg << s.id << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcut& s) {
    arg.beginStructure();
    arg >> s.id >> s.properties;
    arg.endStructure();
    return arg;
}

} // namespace
} // namespace talvora::portal

Q_DECLARE_METATYPE(talvora::portal::PortalShortcut)

namespace talvora::portal {

namespace {

void registerTypes() {
    // The function-local static makes the registration run once per process, on the first session
    // made.
    static const bool done = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    (void)done;
}

QList<PortalShortcut> shortcutsFrom(const QVariant& v) {
    QList<PortalShortcut> list;
    // The shortcut list arrives as a QDBusArgument. Any other value gives an empty list, and
    // readShortcuts then returns false.
    if (v.canConvert<QDBusArgument>()) v.value<QDBusArgument>() >> list;
    return list;
}

} // namespace

GlobalShortcutsSession::GlobalShortcutsSession(QDBusConnection bus, QObject* parent)
    : PortalSession(std::move(bus), interfaceName, parent) {
    registerTypes();
}

GlobalShortcutsSession::~GlobalShortcutsSession() { dropSession(); }

void GlobalShortcutsSession::start() {
    createSession([this] {
        const char* iface = interfaceName;
        // Connected inside createSession's callback. sessionEnding() disconnects the same three
        // with identical signatures, which Qt needs in order to match them.
        bus_.connect(portalService, portalPath, iface, "Activated", this,
                     SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        bus_.connect(portalService, portalPath, iface, "Deactivated", this,
                     SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        bus_.connect(portalService, portalPath, iface, "ShortcutsChanged", this,
                     SLOT(onShortcutsChanged(QDBusMessage)));
        listShortcuts();
    });
}

void GlobalShortcutsSession::listShortcuts() {
    callPortalRequest(bus_, interfaceName, "ListShortcuts", {QVariant::fromValue(QDBusObjectPath(session()))}, {}, this,
                      [this](const PortalReply& r) {
                          // Success with our id listed means the shortcut is already bound and no
                          // dialog opens. Any other response, or a list without it, goes on to
                          // BindShortcuts.
                          if (r.response == PortalResponse::success && readShortcuts(r.results.value("shortcuts"))) {
                              setState(PortalSessionState::active);
                              return;
                          }
                          bindShortcut(); // the desktop does not know our shortcut yet: its dialog binds it
                      });
}

void GlobalShortcutsSession::bindShortcut() {
    PortalShortcut hold{shortcutId,
                        {{"description", QStringLiteral("Hold to dictate with Talvora")},
                         {"preferred_trigger", QString::fromLatin1(preferredTrigger)}}};
    // The empty string is the portal's parent_window argument.
    const QList<QVariant> args{QVariant::fromValue(QDBusObjectPath(session())),
                               QVariant::fromValue(QList<PortalShortcut>{hold}), QString()};
    callPortalRequest(bus_, interfaceName, "BindShortcuts", args, {}, this, [this](const PortalReply& r) {
        // A reply that is declined, or that lacks our id, ends in fail(r).
        if (r.response != PortalResponse::success || !readShortcuts(r.results.value("shortcuts"))) return fail(r);
        setState(PortalSessionState::active);
    });
}

bool GlobalShortcutsSession::readShortcuts(const QVariant& shortcuts) {
    for (const PortalShortcut& s : shortcutsFrom(shortcuts)) {
        // Other ids are ignored; only our "hold" entry counts.
        if (s.id != QLatin1String(shortcutId)) continue;
        const QString trigger = s.properties.value("trigger_description").toString();
        // onChanged fires only when the description differs, so a repeated ShortcutsChanged with
        // the same trigger stays quiet.
        if (trigger != trigger_) {
            trigger_ = trigger;
            if (onChanged) onChanged();
        }
        return true;
    }
    return false;
}

void GlobalShortcutsSession::setActive(bool down) {
    // Repeated Activated or Deactivated signals without a change reach onActivity only once.
    if (active_ == down) return;
    active_ = down;
    if (onActivity) onActivity(down);
}

void GlobalShortcutsSession::onActivated(const QDBusObjectPath& path, const QString& id, qulonglong,
                                         const QVariantMap&) {
    // Signals for other sessions or other ids are ignored.
    if (path.path() == session() && id == QLatin1String(shortcutId)) setActive(true);
}

void GlobalShortcutsSession::onDeactivated(const QDBusObjectPath& path, const QString& id, qulonglong,
                                           const QVariantMap&) {
    if (path.path() == session() && id == QLatin1String(shortcutId)) setActive(false);
}

void GlobalShortcutsSession::onShortcutsChanged(const QDBusMessage& message) {
    const auto args = message.arguments();
    // The arguments are the session path, then a(sa{sv}). Short messages and other sessions are
    // skipped. readShortcuts' result is dropped, since a list without our id changes nothing here.
    if (args.size() < 2 || args[0].value<QDBusObjectPath>().path() != session()) return;
    readShortcuts(args[1]);
}

void GlobalShortcutsSession::sessionEnding() {
    const char* iface = interfaceName;
    bus_.disconnect(portalService, portalPath, iface, "Activated", this,
                    SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus_.disconnect(portalService, portalPath, iface, "Deactivated", this,
                    SLOT(onDeactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bus_.disconnect(portalService, portalPath, iface, "ShortcutsChanged", this, SLOT(onShortcutsChanged(QDBusMessage)));
    // A key held when the session went is let go, so no hold stays open.
    setActive(false);
}

} // namespace talvora::portal
