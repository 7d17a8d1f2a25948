/*
 * Gives the end-to-end fixtures their set-up and the screen helpers built on Xlib and the
 * front-application tracker. SetUp prepares a fresh AppSession with the tiny model, the default
 * preferences in prefs and a spoken WAV; startApp then writes prefs, starts the application and
 * waits for it to be ready, so a test can change prefs between the two. The window queries read
 * root and window properties (_NET_CLIENT_LIST, _NET_WM_PID, _NET_ACTIVE_WINDOW, _NET_WM_NAME) on
 * a connection the caller lends, or on one opened and closed for each call.
 */
#include "e2e/HoldDriver.h"

#include "support/Harness.h"

#include "platform/x11/X11FrontApplicationTracker.h"
#include "support/FrontAppWindows.h"

#include <QProcess>
#include <QStandardPaths>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>

namespace talvora::test {

namespace {

// A window property of 32-bit values (window ids, cardinals).
std::vector<unsigned long> longsOf(Display* d, Window w, const char* name, Atom type) {
    // Up to 4096 32-bit items are read. A failed read or a format other than 32 gives an empty
    // vector, and Xlib hands back format-32 data as an array of long, which is why it is copied as
    // unsigned long.
    std::vector<unsigned long> values;
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 32)
        values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data) XFree(data);
    return values;
}

// A window's _NET_WM_NAME.
std::string titleOf(Display* d, Window w) {
    std::string title;
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so at most 1024 × 4 = 4096 bytes of UTF8_STRING are
    // read; a window without _NET_WM_NAME gives an empty title.
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after, &data) == Success &&
        data)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return title;
}

// A connection of its own unless the caller lends one.
class Connection {
public:
    // Only a display that it opened itself is closed. If XOpenDisplay fails, get() returns null,
    // and every caller in this file checks for that.
    explicit Connection(Display* lent) : d_(lent ? lent : XOpenDisplay(nullptr)), owned_(!lent) {}
    ~Connection() {
        if (owned_ && d_) XCloseDisplay(d_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return d_; }

private:
    Display* d_;
    bool owned_;
};

} // namespace

void DictationEndToEnd::SetUp() {
    TALVORA_REQUIRE(x11);
    TALVORA_REQUIRE(pulse);
    session = std::make_unique<AppSession>();
    session->installTinyModel();
    // These preferences stay in memory until startApp writes them, so a test edits prefs before
    // calling startApp.
    prefs = {{"hasCompletedOnboarding", true}, {"enabled", false}, {"asrModel", "0.6B-8bit"}};
    auto wav = makeSpeech("Hello from the test microphone, this is a dictation check.", session->folders().root());
    ASSERT_TRUE(wav) << "espeak-ng speech could not be made";
    speech = *wav;
    ASSERT_TRUE(drainMicrophone());
    frontOut = QString::fromStdString((session->folders().root() / "front.txt").string());
}

void DictationEndToEnd::startApp(const QProcessEnvironment& extra) {
    session->setPreferences(prefs);
    ASSERT_TRUE(session->start(extra));
    ASSERT_TRUE(session->waitUntilReady()) << session->log();
}

void ClipboardDictationEndToEnd::SetUp() {
    DictationEndToEnd::SetUp();
    // Returns early when the base set-up skipped or failed, so the xclip check does not run on a
    // half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    if (QStandardPaths::findExecutable("xclip").isEmpty()) GTEST_SKIP() << "needs xclip (scripts/setup.sh)";
}

void ClipboardDictationEndToEnd::startAppAndFront() {
    startApp();
    // startApp's ASSERTs return only from startApp, so this check is what stops the front program
    // from being opened after a failed start.
    if (HasFatalFailure()) return;
    front = openFrontApp(frontOut, tracker);
    ASSERT_TRUE(front);
}

std::unique_ptr<FrontApp> openFrontApp(const QString& out, x11::X11FrontApplicationTracker& tracker, int pasteDelayMs) {
    auto app = startFrontApp(out, pasteDelayMs);
    if (!app) return nullptr;
    const pid_t pid = pid_t(app->pid);
    const bool inFront = waitUntil(
        [&] {
            auto front = tracker.frontmost();
            // frontmost is read before activate in each try, so a try succeeds only once an
            // earlier activation has taken effect. The tries go on for up to 10 s.
            return tracker.activate(pid) && front && front->pid == pid;
        },
        10);
    if (!inFront) return nullptr;
    spinFor(0.4);
    return app;
}

QByteArray clipboardTarget(const QString& target) {
    QProcess p;
    p.start("xclip", {"-selection", "clipboard", "-t", target, "-o"});
    // When xclip does not start, a marker text is returned instead of clipboard bytes. A timeout
    // is not reported: whatever was read so far is returned.
    if (!p.waitForStarted(5000)) return "<xclip did not start>";
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10);
    return p.readAllStandardOutput();
}

SideBySide openSideBySide(const QString& firstOut, const QString& secondOut, x11::X11FrontApplicationTracker& tracker,
                          int firstPasteDelayMs) {
    SideBySide pair;
    auto second = startFrontApp(secondOut);
    std::vector<unsigned long> secondWindows;
    // The second program starts first and must show exactly one window within 10 s. The first one
    // is opened after it, so the first ends up in front.
    if (!second || !waitUntil([&] { return (secondWindows = windowsOf(pid_t(second->pid))).size() == 1; }, 10))
        return pair;
    auto first = openFrontApp(firstOut, tracker, firstPasteDelayMs); // in front, beside the second one
    if (!first) return pair;
    const unsigned long firstWindow = windowsOf(pid_t(first->pid)).front(), secondWindow = secondWindows.front();
    // The two windows are placed 620 pixels apart, so a click in either one reaches that one.
    moveWindow(firstWindow, 40, 80);
    moveWindow(secondWindow, 660, 80);
    spinFor(0.5);
    const bool firstInFront = waitUntil(
        [&] {
            return tracker.activateWindow(firstWindow) && tracker.frontmost() &&
                   tracker.frontmost()->window == firstWindow;
        },
        10);
    // On any failure the pair comes back with null members, and programs already started are
    // destroyed with their local unique_ptrs.
    if (!firstInFront) return pair;
    spinFor(0.4);
    pair.first = std::move(first);
    pair.second = std::move(second);
    pair.firstWindow = firstWindow;
    pair.secondWindow = secondWindow;
    return pair;
}

QString asTyped(QString text) {
    // Order matters: "\r\n" is replaced first so it becomes one "\n", not two; "a\r\nb\rc" gives
    // "a\nb\nc".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

std::vector<ShownWindow> shownWindowsOf(pid_t pid, Display* display) {
    std::vector<ShownWindow> shown;
    Connection c(display);
    Display* d = c.get();
    if (!d) return shown;
    const Window root = DefaultRootWindow(d);
    const auto managed = longsOf(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
    // The whole window tree is walked from the root with a stack, not only the managed list, so
    // windows the window manager does not list are found too.
    std::vector<Window> pending{root};
    while (!pending.empty()) {
        const Window w = pending.back();
        pending.pop_back();
        Window parent, rootReturn, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, w, &rootReturn, &parent, &children, &count)) {
            pending.insert(pending.end(), children, children + count);
            if (children) XFree(children);
        }
        const auto owner = longsOf(d, w, "_NET_WM_PID", XA_CARDINAL);
        XWindowAttributes attrs;
        // A window counts when its _NET_WM_PID matches and it is viewable; its children have
        // already been queued, so the walk goes on below it either way.
        if (owner.empty() || pid_t(owner.front()) != pid || !XGetWindowAttributes(d, w, &attrs) ||
            attrs.map_state != IsViewable)
            continue;
        int x = 0, y = 0;
        Window child;
        // The frame is the window's own size placed at its root-relative origin; managed says
        // whether its id is in _NET_CLIENT_LIST.
        XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
        shown.push_back({w, QRect(x, y, attrs.width, attrs.height), titleOf(d, w),
                         std::find(managed.begin(), managed.end(), w) != managed.end()});
    }
    return shown;
}

std::optional<ShownWindow> shownWindow(pid_t pid, const std::function<bool(const ShownWindow&)>& which,
                                       Display* display) {
    // Returns the first match in the tree walk's order.
    for (const auto& w : shownWindowsOf(pid, display))
        if (which(w)) return w;
    return std::nullopt;
}

bool bubbleShown(pid_t pid, Display* display) {
    // The bubble is recognised only by its exact title, "Talvora overlay".
    return shownWindow(pid, [](const ShownWindow& w) { return w.title == "Talvora overlay"; }, display).has_value();
}

unsigned long activeWindow() {
    Connection c(nullptr);
    // Returns 0 when the display cannot be opened or the property is missing.
    if (!c.get()) return 0;
    const auto active = longsOf(c.get(), DefaultRootWindow(c.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active.empty() ? 0 : active.front();
}

QPoint middleOf(unsigned long window) {
    QPoint at;
    Connection c(nullptr);
    Display* d = c.get();
    if (!d) return at;
    XWindowAttributes attrs;
    Window child;
    int x = 0, y = 0;
    // A 600×400 window yields the root coordinates of its point (300, 200). A display that cannot
    // be opened gives a null QPoint, (0, 0).
    if (XGetWindowAttributes(d, window, &attrs) &&
        XTranslateCoordinates(d, window, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2, &x, &y, &child))
        at = QPoint(x, y);
    return at;
}

void moveWindow(unsigned long window, int x, int y) {
    Connection c(nullptr);
    if (!c.get()) return;
    XMoveWindow(c.get(), window, x, y);
    // XSync sends the request before the connection closes. The final place is up to the window
    // manager, which is why openSideBySide spins afterwards.
    XSync(c.get(), False);
}

} // namespace talvora::test
