/*
 * Chooses and describes the hold-key and paste back ends of a Wayland session: the keyboard
 * devices when turned on, else a GlobalShortcuts portal session for the hold key, and a
 * RemoteDesktop portal session for the paste. The constructor registers the bus with the portal
 * host, makes one session of each kind and relays both sessions' onChanged to its own. Every key
 * source and paste keystroke handed out shares those two sessions. requestAccess() restarts
 * sessions that ended badly. describe() merges the hold command's answer with describeHoldKey()
 * and fills the paste through describePaste(), both reading each session's state through
 * stateOf().
 */
#include "platform/linux/PortalEvdevBackends.h"

#include "platform/evdev/EvdevKeyEventSource.h"
#include "platform/portal/GlobalShortcutsSession.h"
#include "platform/portal/PortalKeyEventSource.h"
#include "platform/portal/PortalPasteKeystroke.h"
#include "platform/portal/PortalRequest.h"
#include "platform/portal/RemoteDesktopSession.h"
#include "platform/x11/X11Capabilities.h"
#include "platform/x11/X11KeyEventSource.h"

#include "base/UserFolders.h"

#include <cstdio>
#include <filesystem>

namespace talvora {

using portal::PortalSessionState;
namespace fs = std::filesystem;

namespace {

// Appended to remedies that leaving Wayland for an X11 session would also meet.
const char* const orX11 = " Or log in to an X11 (Xorg) session.";

// The shared tail of the refused, closed and no-shortcuts hold-key messages: the ways a hold still
// works without the portal, followed by orX11.
std::string holdKeyRemedy() {
    return std::string("Meanwhile a key bound to \"talvora hold toggle\" (a custom shortcut in the desktop's "
                       "keyboard settings) or to \"talvora hold down\" and \"talvora hold up\" (the compositor's "
                       "configuration) holds, or turn on reading the keyboard devices (Permissions).") +
           orX11;
}

// The state as the user is told it: a portal still being asked is not yet said to offer nothing.
PortalSessionState stateOf(const portal::PortalSession& session) {
    // An available or not yet probed session reports its own state. Once probed and found lacking,
    // it reads as unavailable whatever state it holds, so an idle session known to offer nothing
    // is not told as "will be asked".
    return session.available() || !session.probed() ? session.state() : PortalSessionState::unavailable;
}

} // namespace

// Returns the full path of the token file, or an empty QString when the state folder is refused or
// cannot be made 0700.
QString remoteDesktopTokenFile() {
    // The grant lets whoever holds it type into the session: its folder is checked as the other
    // private folders are, and made (or kept) 0700.
    const UserFolder folder = findUserFolder(UserFolderKind::state, "Talvora");
    // A refused folder carries its reason in refusal, which goes to stderr; nothing is created
    // then.
    if (!folder) {
        std::fprintf(stderr, "talvora: the remote-desktop grant is not remembered: %s\n", folder.refusal.c_str());
        return {};
    }
    std::error_code ec;
    // Both calls share ec, and the check reads what permissions left there. If the folder could
    // not be made, permissions fails on the missing path too, and the empty path is returned.
    fs::create_directories(folder.path, ec);
    // replace sets exactly owner rwx and drops every group and other bit, on a folder that already
    // existed as well.
    fs::permissions(folder.path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return {};
    return QString::fromStdString((folder.path / "remote-desktop-token").string());
}

namespace {
// Before the sessions below ask anything of the portal.
QDBusConnection registered(QDBusConnection bus) {
    // It runs in the first member initializer, so the bus is registered before shortcuts_ and
    // remoteDesktop_ are built from bus_. This holds because bus_ is declared before them in the
    // class.
    portal::registerWithPortalHost(bus);
    return bus;
}
} // namespace

PortalEvdevBackends::PortalEvdevBackends(QDBusConnection bus, std::string inputFolder, QString tokenFile)
    : bus_(registered(std::move(bus))), inputFolder_(std::move(inputFolder)),
      shortcuts_(std::make_shared<portal::GlobalShortcutsSession>(bus_)),
      remoteDesktop_(std::make_shared<portal::RemoteDesktopSession>(bus_, std::move(tokenFile))) {
    // onChanged is read at call time, so it may be set after construction; the lambda captures
    // this.
    auto changed = [this] {
        if (onChanged) onChanged();
    };
    shortcuts_->onChanged = changed;
    remoteDesktop_->onChanged = changed;
}

PortalEvdevBackends::~PortalEvdevBackends() = default;

// Each call builds a new source. With the devices turned on and one of them listenable, the result
// is an evdev source gated to the logind session. Otherwise it is a PortalKeyEventSource on the
// shared shortcuts session, or nullptr once the portal is known not to offer one.
std::unique_ptr<KeyEventSource> PortalEvdevBackends::keyEventSource() {
    if (keyboardDevices_) {
        auto devices = std::make_unique<evdev::EvdevKeyEventSource>(inputFolder_);
        if (devices->canListen()) {
            devices->setSessionGate(evdev::makeLogindSessionGate());
            // XWayland's keymap is the compositor's, as the user switches it; else the system's.
            if (probeX11Capabilities().displayOpened) {
                // The X11 source is captured by shared_ptr, so it lives as long as the evdev
                // source keeps the layout lambda.
                auto keymap = std::make_shared<x11::X11KeyEventSource>();
                devices->setLayout([keymap](unsigned long keysym) { return keymap->keycodesForKeysym(keysym); });
            }
            return devices;
        }
    }
    if (shortcuts_->mayBeAvailable()) return std::make_unique<portal::PortalKeyEventSource>(shortcuts_);
    return nullptr;
}

std::unique_ptr<PasteKeystroke> PortalEvdevBackends::pasteKeystroke(std::unique_ptr<PasteKeystroke> otherwise) {
    // When the portal is known to be unavailable, the caller's fallback comes back unchanged and
    // no session is started.
    if (!remoteDesktop_->mayBeAvailable()) return otherwise;
    remoteDesktop_->start(); // asked now, so the desktop's dialog is answered before the first paste
    return std::make_unique<portal::PortalPasteKeystroke>(remoteDesktop_, std::move(otherwise));
}

void PortalEvdevBackends::requestAccess() {
    // Only sessions in one of these three states are restarted; idle, starting and active ones are
    // left alone. The shortcuts session is skipped while the keyboard devices are on, since the
    // hold key then comes from evdev.
    for (auto state : {PortalSessionState::refused, PortalSessionState::closed, PortalSessionState::failed}) {
        if (!keyboardDevices_ && shortcuts_->state() == state) shortcuts_->start();
        if (remoteDesktop_->state() == state) remoteDesktop_->start();
    }
}

void PortalEvdevBackends::describe(SessionBackends& b) {
    // On entry b.holdKey is the hold command's answer: it is set aside in command and rebuilt from
    // the sources here. When both serve, the names are joined, e.g. "keyboard devices (evdev) and
    // " followed by the command's backend. When only the command serves, it is taken with the
    // sources' reason beside it. When neither serves, the sources' reason wins, or the command's
    // if they gave none.
    const CapabilityBackend command = b.holdKey;
    b.holdKey = {};
    describeHoldKey(b.holdKey);
    if (b.holdKey.served()) {
        if (command.served()) b.holdKey.backend += " and " + command.backend;
    } else if (command.served()) {
        // The command serves; what the other source lacks is told beside it, unless the desktop
        // simply offers none.
        const auto shortcuts = shortcuts_->state();
        // The reason is told when the devices are on (their problem matters) or the portal is
        // asking or has ended. With an idle or unavailable portal, whyNone stays empty beside the
        // serving command.
        const bool told = keyboardDevices_ || shortcuts == PortalSessionState::starting ||
                          shortcuts == PortalSessionState::refused || shortcuts == PortalSessionState::closed ||
                          shortcuts == PortalSessionState::failed;
        const std::string why = told ? b.holdKey.whyNone : std::string();
        b.holdKey = command;
        b.holdKey.whyNone = why;
    } else if (b.holdKey.whyNone.empty()) {
        // Neither serves and the sources gave no reason, so the command's reason stands alone.
        b.holdKey.whyNone = command.whyNone;
    }
    describePaste(b.paste);
}

// holdKey comes in cleared from describe. With the devices on, a throwaway evdev source is probed:
// any readable keyboard serves. Otherwise its problem is kept aside and the portal state decides,
// and the problem then leads the portal's reason.
void PortalEvdevBackends::describeHoldKey(CapabilityBackend& holdKey) {
    std::string devicesProblem;
    if (keyboardDevices_) {
        const evdev::KeyboardAccess access = evdev::EvdevKeyEventSource(inputFolder_).probe();
        if (access.keyboards > 0) {
            holdKey = {"keyboard devices (evdev)", ""};
        } else if (access.unreadable > 0) {
            devicesProblem = "The keyboard devices in /dev/input cannot be read: join the \"input\" group (sudo "
                             "usermod -aG input $USER) and log in again. Be aware that this group lets every program "
                             "of yours read every key you type.";
        } else {
            devicesProblem = "No keyboard device is found in /dev/input.";
        }
    }
    // The devices do not serve, or are off, so the shortcuts portal state picks the name or the
    // reason.
    if (!holdKey.served()) {
        switch (stateOf(*shortcuts_)) {
        case PortalSessionState::active: {
            std::string name = "desktop shortcut (GlobalShortcuts portal)";
            // The description stays empty until the desktop has named the trigger; only then is it
            // added to the name.
            if (!shortcuts_->triggerDescription().isEmpty())
                name += ", bound to " + shortcuts_->triggerDescription().toStdString();
            holdKey = {name, ""};
            break;
        }
        case PortalSessionState::idle:
            holdKey.whyNone = "The desktop's GlobalShortcuts portal will be asked for a hold shortcut.";
            break;
        case PortalSessionState::starting:
            holdKey.whyNone = "The desktop is asking which key to bind as the hold key: choose one in its dialog.";
            break;
        case PortalSessionState::refused:
            holdKey.whyNone = "The desktop's request for a hold shortcut was declined: allow it when it is asked "
                              "again (Check Again). " +
                              holdKeyRemedy();
            break;
        case PortalSessionState::closed:
            holdKey.whyNone =
                "The desktop ended the hold shortcut's session: Check Again asks for it anew. " + holdKeyRemedy();
            break;
        case PortalSessionState::failed:
        case PortalSessionState::unavailable:
            // holdKey's reason is empty here on the path from describe, so the generic message is
            // set.
            if (holdKey.whyNone.empty())
                holdKey.whyNone = "This desktop offers no global shortcuts that Talvora can use. " + holdKeyRemedy();
            break;
        }
        // For example, unreadable devices and a refused portal give the group advice first, then
        // the refusal and the remedies.
        if (!holdKey.served() && !devicesProblem.empty()) holdKey.whyNone = devicesProblem + " " + holdKey.whyNone;
    }
}

void PortalEvdevBackends::describePaste(CapabilityBackend& paste) {
    // A paste that another back end already serves is kept as it is. Otherwise the RemoteDesktop
    // state names the portal or gives the reason.
    if (paste.served()) return;
    switch (stateOf(*remoteDesktop_)) {
    case PortalSessionState::active: paste = {"desktop keyboard (RemoteDesktop portal)", ""}; break;
    case PortalSessionState::idle:
        paste.whyNone = "The desktop's RemoteDesktop portal will be asked to let Talvora send keys.";
        break;
    case PortalSessionState::starting:
        paste.whyNone = "The desktop is asking whether Talvora may send keys: allow it in its dialog.";
        break;
    case PortalSessionState::refused:
    case PortalSessionState::closed:
        paste.whyNone = std::string("The desktop did not let Talvora send keys (its remote-control request was "
                                    "declined or ended): allow it when it is asked again (Check Again).") +
                        orX11;
        break;
    case PortalSessionState::failed:
    case PortalSessionState::unavailable:
        // A reason already given by the other back end is kept when the portal offers nothing.
        if (paste.whyNone.empty())
            paste.whyNone =
                std::string("This desktop offers no way for Talvora to send keys to native Wayland programs; the "
                            "text is left on the clipboard to paste by hand.") +
                orX11;
        break;
    }
}

} // namespace talvora
