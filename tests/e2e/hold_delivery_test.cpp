// The moment a dictated text arrives, with the built application on the harness: the user clicks
// into another window as the key comes up, or another client (a screen locker, an open menu) holds
// the keyboard. The text never lands anywhere the user did not say it for: it goes to the window
// confirmed in front an instant before, or it stays on the clipboard and the user is told.
#include "e2e/AppSession.h"
#include "e2e/HoldDriver.h"

#include "platform/x11/X11FrontApplicationTracker.h"
#include "support/FakeX11ClipboardOwner.h"
#include "support/FrontAppWindows.h"
#include "support/XTestInput.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

using namespace talvora::test;

namespace {

// Another client holding the keyboard, as a screen locker or an open menu does: every key event
// goes to it, and it counts the presses it was given.
class KeyboardGrab {
public:
    KeyboardGrab() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        grabbed_ = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync,
                                 CurrentTime) == GrabSuccess;
        XSync(display_, False);
    }
    ~KeyboardGrab() {
        release();
        if (display_) XCloseDisplay(display_);
    }
    KeyboardGrab(const KeyboardGrab&) = delete;
    KeyboardGrab& operator=(const KeyboardGrab&) = delete;

    bool ok() const { return grabbed_; }
    void release() {
        if (!grabbed_) return;
        XUngrabKeyboard(display_, CurrentTime);
        XSync(display_, False);
        grabbed_ = false;
    }
    int presses() {
        while (display_ && XPending(display_) > 0) {
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type == KeyPress) ++presses_;
        }
        return presses_;
    }

private:
    Display* display_;
    bool grabbed_ = false;
    int presses_ = 0;
};

} // namespace

class HoldDeliveryEndToEnd : public DictationEndToEnd {
protected:
    void SetUp() override {
        DictationEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(startApp());
    }
    std::string clipboardText() const { return QGuiApplication::clipboard()->text().toStdString(); }
};

// The user's clipboard holds a picture whose owner is slow to hand it over; right after the
// release the user clicks into the other program beside the one the text was said for, and goes
// on clicking there while the text arrives. That program gets nothing typed: the text is in the
// window it was said for, or on the clipboard with the notice that says so.
TEST_F(HoldDeliveryEndToEnd, AClickIntoAnotherWindowAsTheTextArrivesTypesNothingThere) {
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    const QString otherOut = QString::fromStdString((session->folders().root() / "other.txt").string());
    auto pair = openSideBySide(frontOut, otherOut, tracker);
    ASSERT_TRUE(pair.first && pair.second);
    front = std::move(pair.first);
    const unsigned long clicked = pair.secondWindow;
    FakeX11ClipboardOwner picture({{"image/png", QByteArray(16384, 'p'), 1500}, {"UTF8_STRING", "a caption"}});
    ASSERT_TRUE(picture.owning());

    ASSERT_TRUE(holdAndSpeak(speech));
    const QPoint inClicked = middleOf(clicked);
    auto arrived = [&] {
        return !readFile(frontOut).isEmpty() || !readFile(otherOut).isEmpty() ||
               session->countInLog("Notification: Copied to Clipboard") > 0;
    };
    QElapsedTimer since;
    since.start();
    while (!arrived() && since.elapsed() < 90000) {
        pointer.click(inClicked);
        spinFor(0.05);
    }
    AppSession::screenshot(testName() + "-1-after-the-clicks");
    ASSERT_TRUE(arrived()) << session->log();
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 10)) << session->log();
    const std::string text = session->history().front().text;
    ASSERT_FALSE(text.empty());
    spinFor(1.0); // a chord on its way

    EXPECT_EQ(readFile(otherOut).toStdString(), "") << "the text went into the window clicked to";
    if (readFile(frontOut).isEmpty()) {
        EXPECT_EQ(clipboardText(), text);
        EXPECT_GE(session->countInLog("Notification: Copied to Clipboard"), 1) << session->log();
    } else {
        EXPECT_EQ(readFile(frontOut), asTyped(QString::fromStdString(text)));
        EXPECT_EQ(session->countInLog("Notification: Copied to Clipboard"), 0);
    }
    EXPECT_TRUE(session->terminate());
}

// A client takes the keyboard as the text arrives (a screen locker comes up, a menu opens): no
// chord reaches it or the program in front, the text stays on the clipboard with the notice, and
// the success notice with the user's words never shows. Nothing is typed once the keyboard is free
// again either.
TEST_F(HoldDeliveryEndToEnd, AKeyboardGrabWhileTheTextArrivesTypesNoChordAndLeavesTheText) {
    front = openFrontApp(frontOut, tracker);
    ASSERT_TRUE(front);
    QGuiApplication::clipboard()->setText(QStringLiteral("the user's clipboard"));
    spinFor(0.2);

    ASSERT_TRUE(holdAndSpeak(speech));
    KeyboardGrab grab;
    ASSERT_TRUE(grab.ok());
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 90)) << session->log();
    const std::string text = session->history().front().text;
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(session->waitForLog("Notification: Copied to Clipboard", 20)) << session->log();
    AppSession::screenshot(testName() + "-1-while-the-keyboard-is-held");
    spinFor(0.5);
    EXPECT_EQ(grab.presses(), 0) << "keys were typed into the client holding the keyboard";
    EXPECT_EQ(readFile(frontOut).toStdString(), "");
    EXPECT_EQ(clipboardText(), text);
    EXPECT_EQ(session->countInLog("Notification: Inserted"), 0);

    grab.release();
    spinFor(1.0);
    EXPECT_EQ(readFile(frontOut).toStdString(), "");
    EXPECT_EQ(clipboardText(), text);
    EXPECT_TRUE(session->terminate());
}
