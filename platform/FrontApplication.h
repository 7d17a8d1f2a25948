#pragma once
// The application in front (the window manager's active window) and its activation.

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace talvora {

// A window is judged by itself: many do not say which process they belong to (remote X clients,
// some Java, Motif and Xt programs set no _NET_WM_PID), so the pid is extra evidence, never the
// test of whose window it is.
struct FrontApplication {
    pid_t pid = 0; // 0: the window does not say
    unsigned long window = 0;
    std::string wmClass; // WM_CLASS class part, our stand-in for an application identifier
    bool ours = false;   // one of this process's own windows
    std::string title = {}; // the window's title where the desktop says it (Wayland toplevels)
    bool operator==(const FrontApplication&) const = default;
};

class FrontApplicationTracker {
public:
    virtual ~FrontApplicationTracker() = default;
    virtual std::optional<FrontApplication> frontmost() = 0;
    // The window as it is now; none once it no longer exists.
    virtual std::optional<FrontApplication> describeWindow(unsigned long /*window*/) { return std::nullopt; }
    // The most recently activated window other than this process's own, if any since start.
    virtual std::optional<FrontApplication> lastExternal() const = 0;
    // Asks the window manager to activate a window of the process; false when it has none.
    virtual bool activate(pid_t pid) = 0;
    // Asks the window manager to activate this very window; false when it is not a managed window.
    // Whether it became active shows in frontmost() once the window manager has acted.
    virtual bool activateWindow(unsigned long /*window*/) { return false; }
    // Whether the window is the active one and holds the keyboard focus, so keys reach it.
    virtual bool isFocused(unsigned long window) {
        auto front = frontmost();
        return window && front && front->window == window;
    }
    // Whether the desktop says which window is in front. Where it does not (a Wayland compositor
    // without a toplevel list), frontmost() is always none, nothing is raised, and a text goes to
    // whatever has the focus when it is ready.
    virtual bool seesFrontWindow() const { return true; }
    // Called on the main thread whenever another window becomes active (ours too).
    std::function<void(const FrontApplication&)> onActivated;
};

} // namespace talvora
