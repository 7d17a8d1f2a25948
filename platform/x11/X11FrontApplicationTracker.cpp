/*
 * Follows which top-level window is active by watching the root window's _NET_ACTIVE_WINDOW
 * property on a private connection, and describes each window by its _NET_WM_PID, WM_CLASS and
 * whether it belongs to this process. ensureConnection opens the connection lazily, interns the
 * atoms and starts event delivery, and every public method goes through it first. onEvent runs on
 * the main thread for each root property change, remembers the last window seen and the last
 * foreign application, then calls onActivated. Activation requests go to the window manager as
 * _NET_ACTIVE_WINDOW client messages, only for windows in _NET_CLIENT_LIST.
 */
#include "platform/x11/X11FrontApplicationTracker.h"

#include "platform/x11/X11Connection.h"

#include <QGuiApplication>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <unistd.h>
#include <vector>

namespace talvora::x11 {

namespace {
// Reads up to 4096 items of a 32-bit property of the given type. Xlib hands such items back as C
// longs, hence the unsigned long view. The result is empty when the property is missing, has
// another format, or the request fails.
std::vector<unsigned long> windowList(Display* d, Window w, Atom property, Atom type) {
    std::vector<unsigned long> out;
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}
} // namespace

X11FrontApplicationTracker::X11FrontApplicationTracker() { ensureConnection(); }
X11FrontApplicationTracker::~X11FrontApplicationTracker() = default;

// conn_ is created once and never replaced, so a display that failed to open keeps every later
// call returning false.
bool X11FrontApplicationTracker::ensureConnection() {
    if (conn_) return conn_->isOpen();
    conn_ = std::make_unique<X11Connection>();
    if (!conn_->isOpen()) return false;
    Display* d = conn_->display();
    netActive_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    netPid_ = XInternAtom(d, "_NET_WM_PID", False);
    netClients_ = XInternAtom(d, "_NET_CLIENT_LIST", False);
    XSelectInput(d, conn_->rootWindow(), PropertyChangeMask);
    conn_->setEventHandler([this](XEvent& ev) { onEvent(ev); });
    conn_->startEventDelivery();
    // Seeds lastExternal_ with the window already in front, so it is known before the first change
    // of the active window.
    if (auto app = frontmost(); app && !app->ours) lastExternal_ = app;
    return true;
}

unsigned long X11FrontApplicationTracker::activeWindow() {
    auto list = windowList(conn_->display(), conn_->rootWindow(), netActive_, XA_WINDOW);
    // 0 when no window manager sets the property or nothing is active.
    return list.empty() ? 0 : list.front();
}

std::optional<FrontApplication> X11FrontApplicationTracker::describe(unsigned long window) {
    if (!window) return std::nullopt;
    Display* d = conn_->display();
    FrontApplication app;
    app.window = window;
    // Without _NET_WM_PID the pid keeps its default value.
    auto pid = windowList(d, window, netPid_, XA_CARDINAL);
    if (!pid.empty()) app.pid = static_cast<pid_t>(pid.front());
    XClassHint hint = {};
    // XGetClassHint returns zero on failure. On success both strings are Xlib-allocated and freed,
    // although only the class is kept.
    if (XGetClassHint(d, window, &hint)) {
        if (hint.res_class) app.wmClass = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    app.ours = ownWindow(window, app.pid);
    return app;
}

unsigned long X11FrontApplicationTracker::clientLeader(unsigned long window) {
    if (!clientLeader_) clientLeader_ = XInternAtom(conn_->display(), "WM_CLIENT_LEADER", False);
    auto leader = windowList(conn_->display(), window, clientLeader_, XA_WINDOW);
    return leader.empty() ? 0 : leader.front();
}

bool X11FrontApplicationTracker::ownWindow(unsigned long window, pid_t pid) {
    // Our windows are Qt's, on this display: the window itself, or another window of the same
    // client (Qt gives all of a connection's windows one client leader).
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
        QGuiApplication::platformName() == QLatin1String("xcb")) {
        for (QWindow* w : QGuiApplication::allWindows()) {
            if (!w->handle()) continue; // never make a native window just to compare
            const unsigned long id = static_cast<unsigned long>(w->winId());
            if (id == window) return true;
            // The client leader is looked up from the first Qt window that has a native handle,
            // then cached for the life of the tracker.
            if (!ownLeader_) ownLeader_ = clientLeader(id);
        }
        if (ownLeader_ && clientLeader(window) == ownLeader_) return true;
    }
    // Also covers windows of this process that are not Qt's, or a platform other than xcb.
    return pid != 0 && pid == getpid();
}

std::optional<FrontApplication> X11FrontApplicationTracker::describeWindow(unsigned long window) {
    if (!ensureConnection() || !window) return std::nullopt;
    // Only a window the window manager still manages counts: a closed one is gone from its list.
    const auto clients = windowList(conn_->display(), conn_->rootWindow(), netClients_, XA_WINDOW);
    // For example, a window that was active and has since closed is missing from the list, so it
    // gives nullopt rather than a stale description.
    if (std::find(clients.begin(), clients.end(), window) == clients.end()) return std::nullopt;
    return describe(window);
}

std::optional<FrontApplication> X11FrontApplicationTracker::frontmost() {
    if (!ensureConnection()) return std::nullopt;
    auto app = describe(activeWindow());
    conn_->schedulePump();
    return app;
}

void X11FrontApplicationTracker::onEvent(XEvent& ev) {
    // Only a change of the active-window property matters. A notify that leaves the same window
    // active is ignored below.
    if (ev.type != PropertyNotify || ev.xproperty.atom != netActive_) return;
    unsigned long window = activeWindow();
    if (!window || window == lastActive_) return;
    lastActive_ = window;
    auto app = describe(window);
    if (!app) return;
    // lastExternal_ skips our own windows, but onActivated is told about every activation.
    if (!app->ours) lastExternal_ = app;
    if (onActivated) onActivated(*app);
}

bool X11FrontApplicationTracker::activate(pid_t pid) {
    if (!ensureConnection() || pid <= 0) return false;
    Display* d = conn_->display();
    Window target = 0;
    // The client list is in mapping order; the newest window of the process wins.
    for (unsigned long w : windowList(d, conn_->rootWindow(), netClients_, XA_WINDOW)) {
        auto p = windowList(d, w, netPid_, XA_CARDINAL);
        if (!p.empty() && static_cast<pid_t>(p.front()) == pid) target = w;
    }
    return target && activateWindow(target);
}

bool X11FrontApplicationTracker::isFocused(unsigned long window) {
    if (!ensureConnection() || !window || activeWindow() != window) return false;
    Display* d = conn_->display();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // Up from the focus window to the root: the target itself or one of its children.
    for (int depth = 0; focus && focus != PointerRoot && depth < 64; ++depth) {
        if (focus == window) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, focus, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        // Reaching the root without meeting the target means focus lies in another window.
        if (focus == root) return false;
        focus = parent;
    }
    return false;
}

bool X11FrontApplicationTracker::activateWindow(unsigned long target) {
    if (!ensureConnection() || !target) return false;
    Display* d = conn_->display();
    const auto clients = windowList(d, conn_->rootWindow(), netClients_, XA_WINDOW);
    if (std::find(clients.begin(), clients.end(), target) == clients.end()) return false;
    XEvent msg = {};
    msg.xclient.type = ClientMessage;
    msg.xclient.window = target;
    msg.xclient.message_type = netActive_;
    msg.xclient.format = 32;
    msg.xclient.data.l[0] = 2; // source indication: pager
    // The server time of the last event this connection saw, or 0 when it has seen none.
    msg.xclient.data.l[1] = long(conn_->lastServerTime());
    msg.xclient.data.l[2] = long(activeWindow());
    // The message goes to the root with the substructure masks, which is where the window manager
    // listens for it.
    XSendEvent(d, conn_->rootWindow(), False, SubstructureRedirectMask | SubstructureNotifyMask, &msg);
    XFlush(d);
    conn_->schedulePump();
    return true;
}

} // namespace talvora::x11
