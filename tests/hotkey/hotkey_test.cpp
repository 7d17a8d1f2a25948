// The hold-key monitor: its combination logic and heartbeat on a fake key source with a manual
// clock, then the real XInput2 monitor driven by XTest keys on the harness's X server.
#include "base/Clock.h"
#include "output/hotkey/HoldKey.h"
#include "output/hotkey/HotkeyManager.h"
#include "platform/x11/X11KeyEventSource.h"
#include "platform/x11/X11PasteKeystroke.h"
#include "support/FakeKeyEventSource.h"
#include "support/Harness.h"
#include "support/ScopedLayout.h"
#include "support/X11TestTools.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <map>

using namespace talvora;
using talvora::test::waitUntil;

namespace {

constexpr unsigned kAltR = 108, kAltL = 64, kSuperL = 133, kEsc = 9, kA = 38, kQ = 24;

// The fake key source with this suite's keymap.
struct FakeKeys : test::FakeKeyEventSource {
    FakeKeys() { keycodes = {{XK_Alt_R, kAltR}, {XK_Alt_L, kAltL}, {XK_Super_L, kSuperL}, {XK_Escape, kEsc}}; }
};

struct Counts {
    int start = 0, stop = 0, esc = 0, denied = 0, chord = 0;
};

void wire(HotkeyManager& m, Counts& c) {
    m.onHoldStart = [&c] { ++c.start; };
    m.onHoldStop = [&c] { ++c.stop; };
    m.onEscPressedDuringHold = [&c] { ++c.esc; };
    m.onPermissionDenied = [&c] { ++c.denied; };
    m.onChordDuringHold = [&c] { ++c.chord; };
}

void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

TEST(HoldKeyTest, RawValuesGlyphsAndStoredSets) {
    EXPECT_EQ(allHoldKeys.size(), 7u);
    for (HoldKey k : allHoldKeys) EXPECT_EQ(holdKeyFromRawValue(rawValue(k)), k);
    EXPECT_FALSE(holdKeyFromRawValue("RightOption"));
    EXPECT_FALSE(holdKeyFromRawValue(""));
    EXPECT_EQ(glyph(HoldKey::rightOption), "R⌥");
    EXPECT_EQ(glyph(HoldKey::leftCommand), "⌘");
    EXPECT_FALSE(isObservable(HoldKey::fn));
    EXPECT_TRUE(isObservable(HoldKey::leftControl));
    EXPECT_EQ(encodeHoldKeys({HoldKey::leftCommand, HoldKey::rightOption}), R"(["rightOption","leftCommand"])");
    EXPECT_EQ(decodeHoldKeys(R"(["fn","bogus","leftOption"])"), (std::set<HoldKey>{HoldKey::fn, HoldKey::leftOption}));
    EXPECT_FALSE(decodeHoldKeys("{\"a\":1}"));
    EXPECT_FALSE(decodeHoldKeys("[1]"));
}

TEST(HotkeyLogicTest, OtherKeysAndTheLeftTwinGiveNoHold) {
    FakeKeys keys;
    ManualClock clock;
    HotkeyManager m(keys, clock);
    Counts c;
    wire(m, c);
    ASSERT_TRUE(m.start());
    keys.press(kAltL);
    keys.release(kAltL);
    keys.press(kA);
    keys.press(kEsc);
    settle();
    EXPECT_EQ(c.start + c.stop + c.esc, 0);
}

TEST(HotkeyLogicTest, CombinationEndsWhenTheLastHoldKeyGoesUp) {
    FakeKeys keys;
    ManualClock clock;
    HotkeyManager m(keys, clock);
    m.setHoldKeys({HoldKey::rightOption, HoldKey::leftCommand});
    Counts c;
    wire(m, c);
    ASSERT_TRUE(m.start());
    keys.press(kAltR);
    settle();
    EXPECT_EQ(c.start, 1);
    keys.press(kSuperL); // a second hold key: no second start
    keys.release(kAltR); // the command key is still down
    settle();
    EXPECT_EQ(c.start, 1);
    EXPECT_EQ(c.stop, 0);
    EXPECT_TRUE(m.isHeld());
    keys.release(kSuperL);
    settle();
    EXPECT_EQ(c.stop, 1);
    EXPECT_FALSE(m.heartbeatRunning());
    clock.advance(1.0); // no late heartbeat stop
    EXPECT_EQ(c.stop, 1);
}

TEST(HotkeyLogicTest, EscDuringHoldOnlyAndPerKeyDown) {
    FakeKeys keys;
    ManualClock clock;
    HotkeyManager m(keys, clock);
    Counts c;
    wire(m, c);
    ASSERT_TRUE(m.start());
    keys.press(kAltR);
    keys.press(kEsc);
    keys.release(kEsc);
    keys.press(kEsc);
    settle();
    EXPECT_EQ(c.esc, 2);
    EXPECT_TRUE(m.isHeld());
    EXPECT_EQ(c.stop, 0);
}

// Another key pressed with the hold key (AltGr typing "@", a right-Alt shortcut) ends the hold as a
// chord: no stop follows, and the keys still down start nothing until a hold key is pressed afresh.
TEST(HotkeyLogicTest, AnotherKeyWithTheHoldKeyMakesAChord) {
    FakeKeys keys;
    ManualClock clock;
    HotkeyManager m(keys, clock);
    m.setHoldKeys({HoldKey::rightOption, HoldKey::leftCommand});
    Counts c;
    wire(m, c);
    ASSERT_TRUE(m.start());

    keys.press(kA); // down before the hold: neither it nor its repeat is a chord
    keys.press(kAltR);
    keys.press(kA);
    keys.release(kA);
    keys.press(kEsc); // Esc is no chord either
    keys.release(kEsc);
    settle();
    EXPECT_EQ(c.start, 1);
    EXPECT_EQ(c.chord, 0);
    EXPECT_EQ(c.esc, 1);

    keys.press(kQ);
    settle();
    EXPECT_EQ(c.chord, 1);
    EXPECT_FALSE(m.isHeld());
    EXPECT_FALSE(m.heartbeatRunning());
    keys.press(kSuperL); // the other hold key while right Alt is still down: still the chord
    keys.release(kQ);
    keys.release(kAltR);
    keys.release(kSuperL);
    settle();
    clock.advance(1.0);
    EXPECT_EQ(c.start, 1);
    EXPECT_EQ(c.stop, 0);
    EXPECT_EQ(c.chord, 1);

    keys.press(kAltR); // a fresh press is a hold again
    keys.release(kAltR);
    settle();
    EXPECT_EQ(c.start, 2);
    EXPECT_EQ(c.stop, 1);
    EXPECT_EQ(c.chord, 1);
}

TEST(HotkeyLogicTest, HeartbeatEndsAMissedReleaseExactlyOnce) {
    FakeKeys keys;
    ManualClock clock;
    HotkeyManager m(keys, clock);
    Counts c;
    wire(m, c);
    ASSERT_TRUE(m.start());
    keys.press(kAltR);
    settle();
    clock.advance(0.3); // still down: nothing
    EXPECT_EQ(c.stop, 0);
    keys.releaseSilently(kAltR);
    clock.advance(0.29);
    EXPECT_EQ(c.stop, 0);
    clock.advance(0.01); // next tick: within 0.3 s of the release
    EXPECT_EQ(c.stop, 1);
    EXPECT_FALSE(m.isHeld());
    EXPECT_FALSE(m.heartbeatRunning());
    keys.release(kAltR); // the late release event changes nothing
    settle();
    clock.advance(1.0);
    EXPECT_EQ(c.stop, 1);
    keys.press(kAltR); // the next hold starts normally
    settle();
    EXPECT_EQ(c.start, 2);
}

TEST(HotkeyLogicTest, StartWithoutAccessAsksEveryTime) {
    FakeKeys keys;
    keys.listen = false;
    ManualClock clock;
    HotkeyManager m(keys, clock);
    Counts c;
    wire(m, c);
    EXPECT_FALSE(m.start());
    EXPECT_FALSE(m.start());
    EXPECT_EQ(keys.requests, 2);
    EXPECT_EQ(c.denied, 2);
    keys.listen = true;
    EXPECT_TRUE(m.start());
    EXPECT_TRUE(m.start());
    EXPECT_EQ(c.denied, 2);
}

// --- the real monitor on the harness's X server -------------------------------------------------

TEST(HotkeyX11Test, HoldsChordsAndEscFromXTest) {
    TALVORA_REQUIRE(x11);
    x11::X11KeyEventSource source;
    ASSERT_TRUE(source.canListen());
    HotkeyManager m(source, Clock::system());
    m.setHoldKeys({HoldKey::rightOption, HoldKey::leftCommand});
    Counts c;
    wire(m, c);
    ASSERT_TRUE(m.start());

    ASSERT_TRUE(talvora::test::xkey({"hold:Alt_L:50"})); // not a hold key
    ASSERT_TRUE(talvora::test::xkey({"down:Alt_R", "sleep:150"}));
    ASSERT_TRUE(waitUntil([&] { return c.start == 1; }));
    ASSERT_TRUE(talvora::test::xkey({"tap:Escape", "down:Super_L", "up:Alt_R"}));
    ASSERT_TRUE(waitUntil([&] { return c.esc == 1; }));
    talvora::test::spinFor(0.2);
    EXPECT_EQ(c.stop, 0);
    EXPECT_EQ(c.start, 1);
    ASSERT_TRUE(talvora::test::xkey({"up:Super_L"}));
    ASSERT_TRUE(waitUntil([&] { return c.stop == 1; }));
    // press, hold 300 ms, release
    ASSERT_TRUE(talvora::test::xkey({"hold:Alt_R:300"}));
    ASSERT_TRUE(waitUntil([&] { return c.stop == 2; }));
    EXPECT_EQ(c.start, 2);
    // Right Alt with a letter, held past the activation wait: a chord, no stop.
    ASSERT_TRUE(talvora::test::xkey({"down:Alt_R", "sleep:200", "tap:q", "sleep:100", "up:Alt_R"}));
    ASSERT_TRUE(waitUntil([&] { return c.chord == 1; }));
    talvora::test::spinFor(0.4);
    EXPECT_EQ(c.start, 3);
    EXPECT_EQ(c.stop, 2);
    EXPECT_FALSE(m.isHeld());
}

TEST(HotkeyX11Test, HeartbeatReadsTheRealKeyState) {
    TALVORA_REQUIRE(x11);
    x11::X11KeyEventSource source;
    ManualClock clock;
    HotkeyManager m(source, clock);
    Counts c;
    wire(m, c);
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(talvora::test::xkey({"down:Alt_R"}));
    ASSERT_TRUE(waitUntil([&] { return c.start == 1; }));
    clock.advance(0.3); // the server says it is down
    EXPECT_EQ(c.stop, 0);
    source.setDiscardEventsForTesting(true);
    ASSERT_TRUE(talvora::test::xkey({"up:Alt_R"}));
    talvora::test::spinFor(0.2);
    source.setDiscardEventsForTesting(false);
    EXPECT_EQ(c.stop, 0); // the release was missed
    clock.advance(0.3);
    EXPECT_EQ(c.stop, 1);
    EXPECT_FALSE(m.isHeld());
}

// Whether the server has the key down now, as every client sees it.
bool serverKeyDown(unsigned keycode) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    XCloseDisplay(d);
    return keys[keycode / 8] & (1 << (keycode % 8));
}

TEST(HotkeyX11Test, OurPasteChordIsNeverTheUsersHold) {
    TALVORA_REQUIRE(x11);
    x11::X11KeyEventSource source;
    HotkeyManager m(source, Clock::system());
    m.setHoldKeys({HoldKey::leftControl, HoldKey::rightOption});
    Counts c;
    wire(m, c);
    ASSERT_TRUE(m.start());
    x11::X11PasteKeystroke keys;
    ASSERT_TRUE(keys.sendPaste(PasteChord::ctrlV));
    ASSERT_TRUE(keys.sendPaste(PasteChord::ctrlShiftV));
    ASSERT_TRUE(keys.sendPaste(PasteChord::shiftInsert));
    talvora::test::spinFor(0.4);
    EXPECT_EQ(c.start, 0);
    EXPECT_EQ(c.stop, 0);

    // During the user's hold the chord lifts the held key and leaves it up, so that no key stays
    // down once the user lets go; the hold goes on until the user's own release.
    const unsigned altR = source.keycodesForKeysym(XK_Alt_R).at(0);
    ASSERT_TRUE(talvora::test::xkey({"down:Alt_R"}));
    ASSERT_TRUE(waitUntil([&] { return c.start == 1; }));
    ASSERT_TRUE(keys.sendPaste(PasteChord::ctrlV));
    talvora::test::spinFor(0.8); // past the heartbeat
    EXPECT_EQ(c.start, 1);
    EXPECT_EQ(c.stop, 0);
    EXPECT_TRUE(m.isHeld());
    EXPECT_TRUE(source.pressedKeycodes().count(altR));
    EXPECT_FALSE(serverKeyDown(altR)); // the chord went out alone
    ASSERT_TRUE(talvora::test::xkey({"up:Alt_R"}));
    ASSERT_TRUE(waitUntil([&] { return c.stop == 1; }));
    EXPECT_FALSE(serverKeyDown(altR));
    EXPECT_FALSE(source.pressedKeycodes().count(altR));

    // The user's own Control still holds.
    ASSERT_TRUE(talvora::test::xkey({"hold:Control_L:150"}));
    ASSERT_TRUE(waitUntil([&] { return c.stop == 2; }));
    EXPECT_EQ(c.start, 2);
}

// The keymap changes under a running monitor (setxkbmap as the user switches layouts): which key
// codes carry a key symbol, and so whether the hold key types characters, follow the new layout.
TEST(HotkeyX11Test, TheKeymapFollowsALayoutChange) {
    TALVORA_REQUIRE(x11);
    if (QStandardPaths::findExecutable("setxkbmap").isEmpty()) GTEST_SKIP() << "needs setxkbmap";
    x11::X11KeyEventSource source;
    HotkeyManager m(source, Clock::system());
    m.setHoldKeys({HoldKey::rightOption});
    ASSERT_TRUE(m.start());
    test::ScopedLayout us("us");
    ASSERT_TRUE(us.ok()) << "setxkbmap us failed";
    talvora::test::spinFor(0.3);
    const std::vector<unsigned> altR = source.keycodesForKeysym(XK_Alt_R);
    ASSERT_FALSE(altR.empty());
    EXPECT_FALSE(m.holdKeyTypesCharacters()); // read once under "us": the cache is filled

    {
        test::ScopedLayout german("de");
        ASSERT_TRUE(german.ok()) << "setxkbmap de failed";
        ASSERT_TRUE(waitUntil([&] { return m.holdKeyTypesCharacters(); }, 3.0))
            << "right Alt does not carry ISO_Level3_Shift under de";
        const std::vector<unsigned> level3 = source.keycodesForKeysym(XK_ISO_Level3_Shift);
        EXPECT_NE(std::find(level3.begin(), level3.end(), altR.front()), level3.end());
    }
    // Back on "us": right Alt is a plain modifier again.
    ASSERT_TRUE(waitUntil([&] { return !m.holdKeyTypesCharacters(); }, 3.0));
}
