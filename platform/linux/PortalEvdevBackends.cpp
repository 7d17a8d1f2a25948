#include "platform/linux/PortalEvdevBackends.h"

#include "platform/evdev/EvdevKeyEventSource.h"
#include "platform/portal/GlobalShortcutsSession.h"
#include "platform/portal/PortalKeyEventSource.h"
#include "platform/portal/PortalPasteKeystroke.h"
#include "platform/portal/RemoteDesktopSession.h"

#include "base/UserFolders.h"

#include <cstdio>
#include <filesystem>

namespace talvora {

using portal::PortalSessionState;
namespace fs = std::filesystem;

namespace {

const char* const orX11 = " Or log in to an X11 (Xorg) session.";

std::string holdKeyRemedy() {
    return std::string("Bind a key in the compositor's configuration to \"talvora hold down\" and \"talvora hold "
                       "up\", or turn on reading the keyboard devices (Permissions).") +
           orX11;
}

} // namespace

QString remoteDesktopTokenFile() {
    // The grant lets whoever holds it type into the session: its folder is checked as the other
    // private folders are, and made (or kept) 0700.
    const UserFolder folder = findUserFolder(UserFolderKind::state, "Talvora");
    if (!folder) {
        std::fprintf(stderr, "talvora: the remote-desktop grant is not remembered: %s\n", folder.refusal.c_str());
        return {};
    }
    std::error_code ec;
    fs::create_directories(folder.path, ec);
    fs::permissions(folder.path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return {};
    return QString::fromStdString((folder.path / "remote-desktop-token").string());
}

PortalEvdevBackends::PortalEvdevBackends(QDBusConnection bus, std::string inputFolder, QString tokenFile)
    : bus_(std::move(bus)), inputFolder_(std::move(inputFolder)),
      shortcuts_(std::make_shared<portal::GlobalShortcutsSession>(bus_)),
      remoteDesktop_(std::make_shared<portal::RemoteDesktopSession>(bus_, std::move(tokenFile))) {}

PortalEvdevBackends::~PortalEvdevBackends() = default;

std::unique_ptr<KeyEventSource> PortalEvdevBackends::keyEventSource() {
    if (keyboardDevices_) {
        auto devices = std::make_unique<evdev::EvdevKeyEventSource>(inputFolder_);
        if (devices->canListen()) return devices;
    }
    if (shortcuts_->available()) return std::make_unique<portal::PortalKeyEventSource>(shortcuts_);
    return nullptr;
}

std::unique_ptr<PasteKeystroke> PortalEvdevBackends::pasteKeystroke() {
    if (!remoteDesktop_->available()) return nullptr;
    remoteDesktop_->start(); // asked now, so the desktop's dialog is answered before the first paste
    return std::make_unique<portal::PortalPasteKeystroke>(remoteDesktop_);
}

void PortalEvdevBackends::requestAccess() {
    for (auto state : {PortalSessionState::refused, PortalSessionState::closed, PortalSessionState::failed}) {
        if (!keyboardDevices_ && shortcuts_->state() == state) shortcuts_->start();
        if (remoteDesktop_->state() == state) remoteDesktop_->start();
    }
}

void PortalEvdevBackends::describe(SessionBackends& b) {
    std::string devicesProblem;
    if (keyboardDevices_) {
        const evdev::KeyboardAccess access = evdev::EvdevKeyEventSource(inputFolder_).probe();
        if (access.keyboards > 0) {
            b.holdKey = {"keyboard devices (evdev)", ""};
        } else if (access.unreadable > 0) {
            devicesProblem = "The keyboard devices in /dev/input cannot be read: join the \"input\" group (sudo "
                             "usermod -aG input $USER) and log in again. Be aware that this group lets every program "
                             "of yours read every key you type.";
        } else {
            devicesProblem = "No keyboard device is found in /dev/input.";
        }
    }
    if (!b.holdKey.served()) {
        switch (shortcuts_->available() ? shortcuts_->state() : PortalSessionState::unavailable) {
        case PortalSessionState::active: {
            std::string name = "desktop shortcut (GlobalShortcuts portal)";
            if (!shortcuts_->triggerDescription().isEmpty())
                name += ", bound to " + shortcuts_->triggerDescription().toStdString();
            b.holdKey = {name, ""};
            break;
        }
        case PortalSessionState::idle:
            b.holdKey.whyNone = "The desktop's GlobalShortcuts portal will be asked for a hold shortcut.";
            break;
        case PortalSessionState::starting:
            b.holdKey.whyNone = "The desktop is asking which key to bind as the hold key: choose one in its dialog.";
            break;
        case PortalSessionState::refused:
            b.holdKey.whyNone = "The desktop's request for a hold shortcut was declined: allow it when it is asked "
                                "again (Check Again). " +
                                holdKeyRemedy();
            break;
        case PortalSessionState::closed:
            b.holdKey.whyNone =
                "The desktop ended the hold shortcut's session: Check Again asks for it anew. " + holdKeyRemedy();
            break;
        case PortalSessionState::failed:
        case PortalSessionState::unavailable:
            if (b.holdKey.whyNone.empty())
                b.holdKey.whyNone = "This desktop offers no global shortcuts that Talvora can use. " + holdKeyRemedy();
            break;
        }
        if (!b.holdKey.served() && !devicesProblem.empty())
            b.holdKey.whyNone = devicesProblem + " " + b.holdKey.whyNone;
    }
    if (b.paste.served()) return;
    switch (remoteDesktop_->available() ? remoteDesktop_->state() : PortalSessionState::unavailable) {
    case PortalSessionState::active: b.paste = {"desktop keyboard (RemoteDesktop portal)", ""}; break;
    case PortalSessionState::idle:
        b.paste.whyNone = "The desktop's RemoteDesktop portal will be asked to let Talvora send keys.";
        break;
    case PortalSessionState::starting:
        b.paste.whyNone = "The desktop is asking whether Talvora may send keys: allow it in its dialog.";
        break;
    case PortalSessionState::refused:
    case PortalSessionState::closed:
        b.paste.whyNone = std::string("The desktop did not let Talvora send keys (its remote-control request was "
                                      "declined or ended): allow it when it is asked again (Check Again).") +
                          orX11;
        break;
    case PortalSessionState::failed:
    case PortalSessionState::unavailable:
        if (b.paste.whyNone.empty())
            b.paste.whyNone =
                std::string("This desktop offers no way for Talvora to send keys to native Wayland programs; the "
                            "text is left on the clipboard to paste by hand.") +
                orX11;
        break;
    }
}

} // namespace talvora
