#pragma once
// KeyEventSource on the desktop's GlobalShortcuts: the bound shortcut's Activated and Deactivated are
// the press and release of one key. Every hold key stands for that key here (the desktop chose the
// key, not our keymap), and nothing else is ever seen, Escape included.

#include "platform/KeyEventSource.h"

#include <memory>

namespace talvora::portal {

class GlobalShortcutsSession;

class PortalKeyEventSource : public KeyEventSource {
public:
    // Stands for the shortcut in the events; above every X key code (8-255).
    static constexpr unsigned shortcutKeycode = 0x10000;

    explicit PortalKeyEventSource(std::shared_ptr<GlobalShortcutsSession> session);
    ~PortalKeyEventSource() override;

    bool canListen() override;
    void requestListenAccess() override;
    bool install(std::function<void(const RawKeyEvent&)> handler) override;
    void remove() override;
    std::vector<unsigned> keycodesForKeysym(unsigned long keysym) override;
    std::set<unsigned> pressedKeycodes() override;
    // The trigger the desktop bound, by its own name (none known yet: no name).
    std::optional<BoundHoldKey> boundHoldKey() const override;

private:
    std::shared_ptr<GlobalShortcutsSession> session_;
    std::shared_ptr<std::function<void(const RawKeyEvent&)>> handler_;
};

} // namespace talvora::portal
