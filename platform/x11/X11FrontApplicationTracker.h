#pragma once
// FrontApplicationTracker on EWMH: _NET_ACTIVE_WINDOW of the root (PropertyNotify for changes),
// _NET_WM_PID and WM_CLASS of that window; activation by a _NET_ACTIVE_WINDOW client message with
// source indication 2 (a pager: the request comes on the user's behalf). Whether a window is one of
// this process's own is judged by the window: it is, or shares the client leader of, a window Qt
// made for us; a _NET_WM_PID of our own counts as well.

#include "platform/FrontApplication.h"

#include <memory>

union _XEvent;

namespace talvora::x11 {

class X11Connection;

class X11FrontApplicationTracker : public FrontApplicationTracker {
public:
    X11FrontApplicationTracker();
    ~X11FrontApplicationTracker() override;

    std::optional<FrontApplication> frontmost() override;
    std::optional<FrontApplication> describeWindow(unsigned long window) override;
    std::optional<FrontApplication> lastExternal() const override { return lastExternal_; }
    bool activate(pid_t pid) override;
    bool activateWindow(unsigned long window) override;
    // The active window, and the input focus on it or inside it (the window manager moves the
    // two in separate requests).
    bool isFocused(unsigned long window) override;

private:
    bool ensureConnection();
    void onEvent(::_XEvent& ev);
    std::optional<FrontApplication> describe(unsigned long window);
    bool ownWindow(unsigned long window, pid_t pid);
    unsigned long clientLeader(unsigned long window);
    unsigned long activeWindow();

    std::unique_ptr<X11Connection> conn_;
    unsigned long netActive_ = 0, netPid_ = 0, netClients_ = 0, clientLeader_ = 0;
    std::optional<FrontApplication> lastExternal_;
    unsigned long lastActive_ = 0;
    unsigned long ownLeader_ = 0; // the client leader of Qt's windows in this process
};

} // namespace talvora::x11
