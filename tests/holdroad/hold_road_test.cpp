// The hold's road on its own: what a key-down shows and when, what a chord leaves, what waits for
// a hold's bubble, the raise a hold queues behind the pastes, and a key that types characters.

#include "holdroad/HoldRoadFakes.h"

#include "base/Clock.h"
#include "output/overlay/OverlayManager.h"
#include "output/overlay/OverlayWindows.h"
#include "support/Harness.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace talvora::test {
namespace {

class HoldRoadTest : public ::testing::Test {
protected:
    ManualClock clock;
    OverlayManager overlay{clock};
    FakeHoldPorts ports;
    HoldRoad road{HoldRoad::Ports{ports, ports, ports, ports, ports}, overlay, clock};

    void SetUp() override {
        ports.road = &road;
        overlay.previewHintText = "Release Right Alt to Insert";
    }

    void advance(double seconds) {
        for (double t = 0; t < seconds - 1e-9; t += 0.02) {
            clock.advance(std::min(0.02, seconds - t));
            spinFor(0.002);
        }
        spinFor(0.01);
    }
    // The words and the hint line the bubble shows; empty while it is hidden.
    std::string shown() {
        spinFor(0.01);
        if (!overlay.bubbleVisible() || overlay.isHiding()) return {};
        return overlay.bubbleWindow()->textLabel()->text().replace(QChar('\n'), QChar(' ')).toStdString();
    }
    std::string hint() { return overlay.bubbleWindow()->hintLabel()->text().toStdString(); }
};

TEST_F(HoldRoadTest, AKeyHeldAloneShowsListeningWithinAGlanceWithoutRaisingItsWindow) {
    road.keyDown();
    advance(0.1);
    EXPECT_EQ(shown(), "");
    EXPECT_FALSE(ports.holding);
    advance(0.15); // 0.25 s after the key went down
    EXPECT_EQ(shown(), "Listening...");
    EXPECT_TRUE(ports.holding); // the tray shows recording with the bubble
    EXPECT_TRUE(ports.queuedRaises.empty());
    EXPECT_TRUE(ports.raised.empty());
    advance(0.8); // past the first second: a dictation, its window comes up
    ASSERT_EQ(ports.queuedRaises.size(), 1u);
    EXPECT_EQ(ports.queuedRaises[0].target.window, 0x400001u);
    EXPECT_EQ(ports.rewriteSettledAsDictation, 1);
    road.keyUp();
    advance(0.2);
    EXPECT_EQ(ports.rows, std::vector<std::string>{"hello world"});
    EXPECT_EQ(ports.pasted, std::vector<std::string>{"hello world"});
    EXPECT_EQ(shown(), "hello world");
}

// A chord before the first second is typing: nothing is stored, pasted or raised, and a bubble that
// showed goes; after it, what was said is saved and not pasted.
TEST_F(HoldRoadTest, AChordCancelsTheHoldAsItComes) {
    struct Case {
        double at;
        bool bubbleSeen;
        bool kept;
    };
    for (const Case c : {Case{0.05, false, false}, Case{0.5, true, false}, Case{1.3, true, true}}) {
        SCOPED_TRACE(c.at);
        ports.rows.clear();
        ports.pasted.clear();
        ports.queuedRaises.clear();
        ports.holdingTurnedOn = 0;
        road.keyDown();
        advance(c.at);
        EXPECT_EQ(ports.holdingTurnedOn, c.bubbleSeen ? 1 : 0);
        road.chorded();
        advance(0.05);
        EXPECT_FALSE(ports.holding);
        EXPECT_FALSE(ports.collecting);
        EXPECT_EQ(shown(), c.kept ? "Saved (not inserted)" : "");
        road.keyUp();
        advance(1.5);
        EXPECT_EQ(ports.rows.size(), c.kept ? 1u : 0u);
        EXPECT_TRUE(ports.pasted.empty());
        EXPECT_EQ(ports.queuedRaises.size(), c.kept ? 1u : 0u);
        advance(1.5);
    }
}

TEST_F(HoldRoadTest, ARaiseQueuedBehindThePastesIsWantedOnlyWhileItsKeyIsDown) {
    road.keyDown();
    advance(1.1);
    ASSERT_EQ(ports.queuedRaises.size(), 1u);
    EXPECT_TRUE(ports.queuedRaises[0].stillWanted());
    road.keyUp();
    EXPECT_FALSE(ports.queuedRaises[0].stillWanted());
    advance(0.3);
    // A newer key-down does not make the released hold's raise wanted again.
    road.keyDown();
    advance(0.3);
    EXPECT_FALSE(ports.queuedRaises[0].stillWanted());
    road.chorded();
}

// Outcomes of earlier texts wait for the bubble of a hold that records, and each shows once it lets
// go; a rewrite's progress never covers it.
TEST_F(HoldRoadTest, OutcomesDuringANewerHoldShowOnceItsBubbleAllows) {
    road.keyDown();
    advance(0.3);
    ASSERT_EQ(shown(), "Listening...");
    overlay.show("Rewriting...", OverlayKind::preview, false, false, std::nullopt);
    overlay.show("No text field is focused", OverlayKind::error, true, false, std::string("Copied to Clipboard"));
    overlay.show("ASR Error", OverlayKind::error, true, false, std::nullopt);
    overlay.hide();
    advance(1.5);
    EXPECT_EQ(shown(), "Listening...");
    EXPECT_EQ(hint(), "Release Right Alt to Insert"); // the overlay's own preview hint, not a caller's tip
    road.keyUp();
    advance(0.05);
    EXPECT_EQ(shown(), "No text field is focused");
    EXPECT_EQ(hint(), "Copied to Clipboard");
    advance(OverlayManager::autoHideSeconds + 0.05);
    EXPECT_EQ(shown(), "ASR Error");
    advance(OverlayManager::autoHideSeconds);
    EXPECT_EQ(shown(), "hello world"); // this hold's own text comes after them
    advance(OverlayManager::autoHideSeconds + OverlayManager::fadeOutSeconds + 0.1);
    EXPECT_EQ(shown(), "");
}

TEST_F(HoldRoadTest, ADiscardedHoldGivesTheBubbleToWhatWaited) {
    road.keyDown();
    advance(0.3);
    overlay.show("Saved (not inserted)", OverlayKind::final, true, false, std::string("Transcript"));
    road.chorded();
    advance(0.05);
    EXPECT_EQ(shown(), "Saved (not inserted)");
    advance(OverlayManager::autoHideSeconds + OverlayManager::fadeOutSeconds + 0.1);
    EXPECT_EQ(shown(), "");
}

// With capture stopped, the bubble shows at the glance that the microphone is starting while the
// sound server still opens the stream, and "Listening..." once it records; how the start ends
// decides what follows, and a cold start slower than the hold says that nothing was recorded.
TEST_F(HoldRoadTest, AColdStartShowsTheMicrophoneStartingUntilItRecords) {
    enum class End { streamRuns, keyUpFirst, startFails };
    for (End end : {End::streamRuns, End::keyUpFirst, End::startFails}) {
        SCOPED_TRACE(int(end));
        ports.running = false;
        ports.rows.clear();
        ports.notices.clear();
        road.keyDown();
        EXPECT_EQ(ports.capturedStarts, 1);
        ports.capturedStarts = 0;
        advance(0.25);
        EXPECT_EQ(shown(), "Starting microphone...");
        EXPECT_TRUE(ports.holding);
        EXPECT_FALSE(ports.collecting);
        switch (end) {
        case End::streamRuns:
            ports.captureStarted();
            advance(0.05);
            EXPECT_TRUE(ports.collecting);
            EXPECT_EQ(shown(), "Listening...");
            road.keyUp();
            advance(0.2);
            EXPECT_EQ(ports.rows, std::vector<std::string>{"hello world"});
            EXPECT_EQ(shown(), "hello world");
            break;
        case End::keyUpFirst:
            road.keyUp();
            advance(0.05);
            EXPECT_EQ(shown(), "Nothing recorded");
            EXPECT_EQ(ports.notices, std::vector<std::string>{"Nothing Recorded"});
            EXPECT_FALSE(ports.holding);
            ports.captureStarted();
            advance(0.3);
            EXPECT_FALSE(ports.collecting);
            EXPECT_TRUE(ports.rows.empty());
            break;
        case End::startFails:
            ports.captureStarted("no such source");
            advance(0.05);
            EXPECT_EQ(shown(), "");
            EXPECT_FALSE(ports.holding);
            advance(1.0); // told once the key is known to be held alone
            EXPECT_EQ(shown(), "Microphone unavailable");
            road.keyUp();
            advance(0.3);
            EXPECT_TRUE(ports.rows.empty());
            break;
        }
        advance(OverlayManager::autoHideSeconds + OverlayManager::fadeOutSeconds + 0.1);
    }
}

// Where the hold key types characters, a key-down with capture stopped opens the microphone only
// once the key has been held alone for a glance, and a slow AltGr typist's character shows no bubble.
TEST_F(HoldRoadTest, AKeyThatTypesCharactersOpensNoMicrophoneForAChord) {
    ports.running = false;
    ports.typesCharacters = true;
    for (double after : {0.08, 0.08, 0.08, 0.08, 0.22}) { // five AltGr characters
        road.keyDown();
        advance(after);
        EXPECT_EQ(shown(), "");
        road.chorded();
        road.keyUp();
        advance(0.1);
    }
    EXPECT_EQ(ports.capturedStarts, 0);
    EXPECT_EQ(ports.holdingTurnedOn, 0);
    EXPECT_FALSE(road.needsCapture());

    road.keyDown();
    advance(0.2);
    EXPECT_FALSE(road.needsCapture());
    advance(0.08);
    EXPECT_TRUE(road.needsCapture());
    EXPECT_EQ(ports.capturedStarts, 1);
    EXPECT_EQ(shown(), "Starting microphone..."); // while the stream opens
    ports.captureStarted();
    advance(0.05);
    EXPECT_EQ(shown(), "Listening...");
    road.keyUp();
    advance(0.3);
    EXPECT_EQ(ports.rows, std::vector<std::string>{"hello world"});
}

// Each hold takes its place among the pastes as its key comes up: a long hold's text recognised
// after the short one released 0.2 s later still goes in its own, earlier place.
TEST_F(HoldRoadTest, EachTextIsPastedInThePlaceItsReleaseTook) {
    ports.answerLater = true;
    road.keyDown();
    advance(3.0);
    ports.recognised = "the long one";
    road.keyUp();
    advance(0.02);
    road.keyDown();
    advance(0.18);
    road.keyUp();
    advance(0.05);
    ASSERT_EQ(ports.places, (std::vector<PastePlace>{1, 2}));
    ASSERT_EQ(ports.unanswered.size(), 2u);
    ports.answer(1, "short");
    ports.answer(0, "the long one");
    advance(0.1);
    EXPECT_EQ(ports.pasted, (std::vector<std::string>{"short", "the long one"}));
    EXPECT_EQ(ports.pastedPlaces, (std::vector<PastePlace>{2, 1}));
    EXPECT_TRUE(ports.vacated.empty());

    // A hold whose text is not pasted gives its place up.
    ports.answerLater = false;
    ports.recognised = "um";
    road.keyDown();
    advance(1.2);
    road.keyUp();
    advance(0.1);
    EXPECT_EQ(ports.vacated, std::vector<PastePlace>{3});
}

// A text chosen while the application quits is still handed to the pastes (which leave it on the
// clipboard), besides its history row.
TEST_F(HoldRoadTest, ATextChosenDuringTheQuitGoesToThePastes) {
    ports.answerLater = true;
    road.keyDown();
    advance(1.5);
    road.keyUp();
    advance(0.05);
    ports.isQuitting = true;
    road.quit();
    ports.answer(0, "last words");
    advance(0.05);
    EXPECT_EQ(ports.rows, std::vector<std::string>{"last words"});
    EXPECT_EQ(ports.pasted, std::vector<std::string>{"last words"});
    EXPECT_EQ(ports.pastedPlaces, std::vector<PastePlace>{1});
}

TEST_F(HoldRoadTest, AKeyThatTypesNothingStartsTheMicrophoneAtTheKeyDown) {
    ports.running = false;
    road.keyDown();
    EXPECT_TRUE(road.needsCapture());
    EXPECT_EQ(ports.capturedStarts, 1);
    road.chorded();
    road.keyUp();
}

} // namespace
} // namespace talvora::test
