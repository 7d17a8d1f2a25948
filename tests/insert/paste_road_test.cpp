// The paste road on fakes of its parts and a manual clock: which window gets the chord, what the
// target reads, when the user's clipboard comes back, the user's window around the pastes, quit.
#include "base/Clock.h"
#include "output/insert/PasteChordChoice.h"
#include "output/insert/PasteRoad.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

using namespace talvora;

namespace {

const ClipboardSnapshot userClip = {{"text/plain", "secret"}, {"text/html", "<b>secret</b>"}};

struct FakeOwner;

// Reads answer at once, or when the test says (a slow owner: an image, a spreadsheet range). A
// restore takes the selection from our owner, as on X.
struct FakeStore : ClipboardStore {
    FakeOwner* owner = nullptr;
    ClipboardSnapshot current;
    bool readWhole = true; // false: a bound cut the read short, `current` is what was read
    bool slow = false;
    std::vector<std::function<void()>> readsOnTheirWay;
    int restores = 0;
    bool ours = false; // we serve `current` (restored it)
    ClipboardRead snapshot() override { return {current, readWhole}; }
    std::optional<ClipboardSnapshot> release() override {
        if (!std::exchange(ours, false)) return std::nullopt;
        return current;
    }
    void read(std::function<void(ClipboardRead)> done) override {
        if (!slow) return done(snapshot());
        readsOnTheirWay.push_back([this, done] { done(snapshot()); });
    }
    void finishReads() {
        auto reads = std::move(readsOnTheirWay);
        readsOnTheirWay.clear();
        for (auto& r : reads) r();
    }
    void restore(const ClipboardSnapshot& s) override;
};

struct FakeOwner : ClipboardOwner {
    bool owning = false;
    bool canOwn = true;
    QByteArray served;
    std::vector<QByteArray> readBy; // what each read got
    std::function<void()> onOwn;
    int handOffs = 0;
    bool own(const QByteArray& t) override {
        if (!canOwn) return false;
        served = t;
        contents.reset();
        owning = true;
        if (onOwn) onOwn();
        return true;
    }
    bool owns() const override { return owning; }
    QByteArray text() const override { return served; }
    // Windows of one client share the id's upper bits, as on X.
    bool requestorBelongsTo(unsigned long requestor, unsigned long window) const override {
        return requestor >> 16 == window >> 16;
    }
    bool handOff(double) override { return owning && ++handOffs; }
    // The clipboard manager's windows (managerReads below).
    bool isClipboardManager(unsigned long requestor) const override { return requestor >> 16 == 0x7; }
    // An owner that serves whole contents, as ours on X; without it the store restores them.
    bool servesContents = false;
    std::optional<ClipboardSnapshot> contents;
    bool ownContents(const ClipboardSnapshot& snapshot) override {
        if (!servesContents) return false;
        contents = snapshot;
        served.clear();
        for (const auto& [format, bytes] : snapshot)
            if (format == "text/plain") served = bytes;
        owning = true;
        return true;
    }
    void request(unsigned long requestor) {
        readBy.push_back(owning ? served : QByteArray("<not ours>"));
        onTextRequested(requestor);
    }
    void takenByOther() {
        owning = false;
        onLost();
    }
};

void FakeStore::restore(const ClipboardSnapshot& s) {
    current = s;
    ++restores;
    ours = true;
    if (owner && owner->owning) owner->takenByOther();
}

struct FakeKeys : PasteKeystroke {
    bool ok = true;
    bool free = true;
    std::vector<PasteChord> chords;
    std::function<void()> onSend;
    bool sendPaste(PasteChord chord) override {
        chords.push_back(chord);
        if (onSend) onSend();
        return ok;
    }
    bool keyboardFree() override { return free; }
};

// The window manager: activating a window makes it active unless it is stubborn; the road hears
// of each activation as it would from the tracker.
struct FakeTracker : FrontApplicationTracker {
    std::optional<FrontApplication> active;
    std::vector<FrontApplication> windows;
    std::set<unsigned long> stubborn;
    std::vector<unsigned long> activations;
    std::function<void(const FrontApplication&)> seen;
    bool sees = true;
    bool seesFrontWindow() const override { return sees; }
    std::optional<FrontApplication> frontmost() override { return sees ? active : std::nullopt; }
    std::optional<FrontApplication> lastExternal() const override { return active; }
    bool activate(pid_t) override { return false; }
    bool activateWindow(unsigned long w) override {
        activations.push_back(w);
        for (const auto& app : windows)
            if (app.window == w) {
                if (!stubborn.count(w)) userGoesTo(app);
                return true;
            }
        return false;
    }
    void userGoesTo(const FrontApplication& app) {
        active = app;
        if (seen) seen(app);
    }
};

const FrontApplication editor{100, 0x10001, "Kate"}, terminal{200, 0x20001, "Lxterminal"},
    browser{300, 0x30001, "firefox"}, xterm{400, 0x40001, "XTerm"};
// A read by the target's client (another window of it), and by a clipboard manager.
constexpr unsigned long editorReads = 0x1000a, terminalReads = 0x2000a, managerReads = 0x70001;

struct Rig {
    FakeStore store, primaryStore;
    FakeOwner owner, primaryOwner;
    FakeKeys keys;
    ManualClock clock;
    FakeTracker tracker;
    PasteRoad road{store, owner, keys, clock, &tracker, {&primaryStore, &primaryOwner}};
    std::vector<std::string> outcomes;

    Rig() {
        store.current = userClip;
        store.owner = &owner;
        primaryStore.owner = &primaryOwner;
        primaryStore.current = {{"text/plain", "selected words"}};
        tracker.windows = {editor, terminal, browser, xterm};
        tracker.active = browser;
        tracker.seen = [this](const FrontApplication& app) { road.windowActivated(app); };
    }
    void paste(const std::string& text, const std::optional<FrontApplication>& target, PasteRoad::Place place = 0,
               double delay = 0) {
        road.paste(
            text, target,
            [this, text](InsertionResult r) {
                outcomes.push_back(text + (r.isSuccess() ? "|ok" : "|" + r.error()->description()));
            },
            place, delay);
    }
    // The target reads whatever it is served as soon as the chord is sent.
    void targetReadsAtOnce(unsigned long requestor) {
        keys.onSend = [this, requestor] { pendingRead = requestor; }; // on the next step
    }
    void step(double seconds = PasteRoad::focusCheckSeconds) {
        clock.advance(seconds);
        if (pendingRead) owner.request(std::exchange(pendingRead, 0));
    }
    void run(double seconds) {
        for (double t = 0; t < seconds; t += PasteRoad::focusCheckSeconds) step();
    }
    unsigned long pendingRead = 0;
};

} // namespace

TEST(PasteRoadTest, TheTargetsReadIsThePasteAndTheUsersClipboardComesBackAfterIt) {
    Rig r;
    r.tracker.active = editor;
    r.paste("hello", editor);
    EXPECT_TRUE(r.outcomes.empty()); // never within the call
    r.run(0.05);
    ASSERT_EQ(r.keys.chords, std::vector<PasteChord>{PasteChord::ctrlV});
    EXPECT_EQ(r.owner.served, "hello");
    r.run(3.0); // a slow target: no read yet, no outcome, nothing restored
    EXPECT_TRUE(r.outcomes.empty());
    r.owner.request(managerReads); // a clipboard manager reads every new selection at once: not the paste
    r.run(0.5);
    EXPECT_TRUE(r.outcomes.empty());
    EXPECT_EQ(r.store.restores, 0);
    r.owner.request(editorReads);
    EXPECT_EQ(r.outcomes, std::vector<std::string>{"hello|ok"});
    r.clock.advance(0.3);
    r.owner.request(editorReads); // asks again: the grace time starts over
    r.clock.advance(0.3);
    EXPECT_EQ(r.store.restores, 0);
    r.clock.advance(0.06);
    EXPECT_EQ(r.store.restores, 1);
    EXPECT_EQ(r.store.current, userClip); // every format, in order
    EXPECT_FALSE(r.road.restorePending());
    EXPECT_FALSE(r.road.underWay());
}

// The chord goes only to the target confirmed in front an instant before, and only while no other
// client holds the keyboard; otherwise nothing is typed and the text stays on the clipboard.
TEST(PasteRoadTest, TheChordGoesOnlyToTheTargetInFrontAnInstantBefore) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> meanwhile; // set up before the paste
        std::optional<FrontApplication> target;
        std::string outcome;
        std::optional<unsigned long> frontAfter; // the window in front once the road is done
    } cases[] = {
        {"the user clicks elsewhere while the clipboard is read",
         [](Rig& r) {
             r.store.slow = true;
             r.tracker.active = editor;
         },
         editor, "words|ok", browser.window},
        {"the user clicks elsewhere as the clipboard is taken",
         [](Rig& r) { r.owner.onOwn = [&r] { r.tracker.userGoesTo(browser); }; }, editor,
         "words|No text field is focused", browser.window},
        {"a screen locker holds the keyboard", [](Rig& r) { r.keys.free = false; }, editor,
         "words|Another program holds the keyboard (a locked screen or an open menu)", browser.window},
        {"the target never comes up", [](Rig& r) { r.tracker.stubborn = {editor.window}; }, editor,
         "words|No text field is focused", browser.window},
        {"no target and an empty desktop", [](Rig& r) { r.tracker.active.reset(); }, std::nullopt,
         "words|No text field is focused", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.meanwhile(r);
        r.targetReadsAtOnce(editorReads);
        r.paste("words", c.target);
        r.step();
        if (r.store.slow) {
            EXPECT_TRUE(r.keys.chords.empty());
            r.tracker.userGoesTo(browser); // the click, while the read is on its way
            r.store.finishReads();
        }
        r.run(PasteRoad::activationWaitSeconds + 1.0);
        ASSERT_EQ(r.outcomes, std::vector<std::string>{c.outcome});
        const bool pasted = c.outcome == "words|ok";
        EXPECT_EQ(r.keys.chords.size(), pasted ? 1u : 0u);
        // Not pasted: the text waits on the clipboard, the user's contents do not come over it.
        EXPECT_EQ(r.owner.served, "words");
        EXPECT_EQ(r.store.restores, pasted ? 1 : 0);
        EXPECT_EQ(r.tracker.active ? std::optional(r.tracker.active->window) : std::nullopt, c.frontAfter);
    }
}

// Two texts chosen 0.1 s apart, a target that reads 0.5 s after each chord: each read gets its own
// text, never the other's and never the user's contents; the second paste takes the clipboard only
// once the first one is done.
TEST(PasteRoadTest, ASlowTargetReadsItsOwnTextWhenTwoAreChosenCloseTogether) {
    Rig r;
    r.tracker.active = editor;
    std::vector<std::unique_ptr<Timer>> reads;
    r.keys.onSend = [&] { reads.push_back(r.clock.singleShot(0.5, [&r] { r.owner.request(editorReads); })); };
    r.paste("one", editor);
    r.clock.advance(0.1);
    r.paste("two", editor);
    r.run(3.0);
    EXPECT_EQ(r.owner.readBy, (std::vector<QByteArray>{"one", "two"}));
    EXPECT_EQ(r.outcomes, (std::vector<std::string>{"one|ok", "two|ok"}));
    EXPECT_EQ(r.store.current, userClip);
}

// A busy window that reads 6 s after the chord has pasted: the next paste does not take the
// clipboard meanwhile, each window reads its own text, and the user's contents come back after the
// last.
TEST(PasteRoadTest, ALateReadCountsAndThePasteBehindWaitsForIt) {
    Rig r;
    r.tracker.active = editor;
    r.paste("one", editor);
    r.paste("two", terminal);
    r.run(6.0);
    EXPECT_TRUE(r.outcomes.empty());
    EXPECT_EQ(r.keys.chords.size(), 1u);
    r.owner.request(editorReads);
    EXPECT_EQ(r.outcomes, std::vector<std::string>{"one|ok"});
    r.run(0.5);
    ASSERT_EQ(r.keys.chords.size(), 2u);
    r.owner.request(terminalReads);
    r.run(0.5);
    EXPECT_EQ(r.owner.readBy, (std::vector<QByteArray>{"one", "two"}));
    EXPECT_EQ(r.outcomes, (std::vector<std::string>{"one|ok", "two|ok"}));
    EXPECT_EQ(r.store.current, userClip);
}

// A target that never reads keeps nothing of the user's: a late read gets the text, the caller
// hears that it was not taken once the wait is over, and the next paste goes ahead then.
TEST(PasteRoadTest, ATargetThatNeverReadsLeavesTheTextOnTheClipboard) {
    Rig r;
    r.tracker.active = editor;
    r.paste("unread", editor);
    r.paste("next", terminal);
    r.run(PasteRoad::targetReadSeconds - 0.1);
    EXPECT_TRUE(r.outcomes.empty());
    EXPECT_EQ(r.keys.chords.size(), 1u); // the second waits for the first target's read
    r.run(0.2);
    EXPECT_EQ(r.outcomes, std::vector<std::string>{"unread|The focused element is not editable"});
    EXPECT_EQ(r.store.restores, 0);
    EXPECT_EQ(r.keys.chords.size(), 2u);
    r.owner.request(terminalReads);
    r.run(0.5);
    EXPECT_EQ(r.outcomes.back(), "next|ok");
    // What the second paste gives back is the first text, which the user was told is on the clipboard.
    EXPECT_EQ(r.store.current, (ClipboardSnapshot{{"text/plain", "unread"}}));
}

// A program whose clipboard runs on a connection of its own reads from a window of another
// client: its read right after the chord counts as the paste, though the user's contents come back
// only once the wait for the target's own read is over (a clipboard history's read looks the same).
// The clipboard manager's read never counts, nor an unknown client's long after the chord.
TEST(PasteRoadTest, AReadRightAfterTheChordCountsWhenItsReaderCannotBeToldApart) {
    constexpr unsigned long secondConnection = 0x50001;
    enum class Back { soon, afterTheWait, never };
    struct Case {
        const char* name;
        unsigned long reader;
        double afterChord;
        bool pasted;
        Back back;
    } cases[] = {
        {"the target's own client, late", editorReads, 3.0, true, Back::soon},
        {"another connection, right after the chord", secondConnection, 0.1, true, Back::afterTheWait},
        {"the clipboard manager, right after the chord", managerReads, 0.1, false, Back::never},
        {"another connection, long after the chord", secondConnection, 3.0, false, Back::never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.tracker.active = editor;
        r.paste("words", editor);
        r.step();
        ASSERT_EQ(r.keys.chords.size(), 1u);
        r.run(c.afterChord);
        r.owner.request(c.reader);
        r.run(0.5);
        EXPECT_EQ(r.outcomes, c.pasted ? std::vector<std::string>{"words|ok"} : std::vector<std::string>{});
        EXPECT_EQ(r.store.restores, c.back == Back::soon ? 1 : 0);
        r.run(PasteRoad::targetReadSeconds);
        EXPECT_EQ(r.store.restores, c.back == Back::never ? 0 : 1);
        EXPECT_EQ(r.outcomes.size(), 1u);
    }
}

// Texts take their places as their holds are released: one ready first waits for the place ahead
// of it (a longer hold still being recognised), at most orderWaitSeconds; a place given up lets it
// go at once.
TEST(PasteRoadTest, TextsArePastedInTheOrderOfTheirPlaces) {
    struct Case {
        const char* name;
        std::function<void(Rig&, PasteRoad::Place first)> meanwhile;
        std::vector<QByteArray> reads;
    } cases[] = {
        {"the first is ready 0.2 s later",
         [](Rig& r, PasteRoad::Place first) { r.paste("long", editor, first, 0.08); },
         {"long", "short"}},
        {"the first gives way", [](Rig& r, PasteRoad::Place first) { r.road.vacate(first); }, {"short"}},
        {"the first is later than the bound",
         [](Rig& r, PasteRoad::Place first) {
             r.run(PasteRoad::orderWaitSeconds);
             EXPECT_EQ(r.owner.readBy, std::vector<QByteArray>{"short"});
             r.paste("long", editor, first);
         },
         {"short", "long"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.tracker.active = editor;
        r.targetReadsAtOnce(editorReads);
        const PasteRoad::Place first = r.road.reserve();
        const PasteRoad::Place second = r.road.reserve();
        r.paste("short", editor, second, 0.08);
        r.run(0.2);
        EXPECT_TRUE(r.keys.chords.empty());
        c.meanwhile(r, first);
        r.run(1.0);
        EXPECT_EQ(r.owner.readBy, c.reads);
        EXPECT_EQ(r.store.current, userClip);
        EXPECT_FALSE(r.road.underWay());
    }
}

TEST(PasteRoadTest, WhatComesBackAndWhatStays) {
    {
        // Someone else takes the clipboard: theirs wins over the restore.
        Rig r;
        r.tracker.active = editor;
        r.targetReadsAtOnce(editorReads);
        r.paste("x", editor);
        r.run(0.05);
        r.owner.takenByOther();
        r.run(10);
        EXPECT_EQ(r.store.restores, 0);
        EXPECT_FALSE(r.road.underWay());
    }
    {
        // An empty clipboard: the transcript stays on it.
        Rig r;
        r.store.current.clear();
        r.tracker.active = editor;
        r.targetReadsAtOnce(editorReads);
        r.paste("", editor);
        r.run(1);
        EXPECT_EQ(r.outcomes, std::vector<std::string>{"|ok"});
        EXPECT_EQ(r.store.restores, 0);
        EXPECT_TRUE(r.owner.owns());
    }
    {
        // The keystroke cannot be made: the text stays.
        Rig r;
        r.tracker.active = editor;
        r.keys.ok = false;
        r.paste("kept", editor);
        r.run(10);
        EXPECT_EQ(r.outcomes, std::vector<std::string>{"kept|Failed to simulate keyboard input"});
        EXPECT_EQ(r.store.restores, 0);
        EXPECT_EQ(r.owner.served, "kept");
    }
    EXPECT_EQ(InsertionError::unknown("boom").description(), "boom");
}

// At quit a clipboard manager gets what the store serves for us (the user's contents given back)
// through our owner, which takes it over from the store; nothing when another client has the
// clipboard, or when our owner serves a text only.
TEST(PasteRoadTest, AtQuitOurOwnerTakesOverWhatTheStoreServesForTheHandOff) {
    for (bool otherTookIt : {false, true}) {
        SCOPED_TRACE(otherTookIt);
        Rig r;
        r.owner.servesContents = true;
        r.tracker.active = editor;
        r.targetReadsAtOnce(editorReads);
        r.paste("words", editor);
        r.run(1);
        ASSERT_EQ(r.store.restores, 1);
        if (otherTookIt) r.store.ours = false;
        r.road.quit();
        EXPECT_EQ(r.road.handOff(1.0), !otherTookIt);
        EXPECT_EQ(r.owner.handOffs, otherTookIt ? 0 : 1);
        EXPECT_EQ(r.owner.contents, otherTookIt ? std::nullopt : std::optional<ClipboardSnapshot>(userClip));
        EXPECT_EQ(r.store.ours, false) << "the store gave them up";
    }
    Rig q; // an owner that serves a text only
    q.tracker.active = editor;
    q.targetReadsAtOnce(editorReads);
    q.paste("words", editor);
    q.run(1);
    EXPECT_FALSE(q.road.handOff(1.0));
}

// A read that a bound cut short is not an empty clipboard: what was read comes back, and the caller
// hears what could not.
TEST(PasteRoadTest, AClipboardReadInPartGivesBackWhatWasReadAndSaysSo) {
    using Loss = PasteRoad::ContentsLoss;
    struct Case {
        const char* name;
        ClipboardSnapshot read;
        bool whole;
        ClipboardSnapshot after; // on the clipboard once the restore has run
        std::optional<Loss> said;
    } cases[] = {
        {"read whole", userClip, true, userClip, std::nullopt},
        {"nothing read", {}, false, {}, Loss::whole},
        {"text read, image cut off", {{"text/plain", "secret"}}, false, {{"text/plain", "secret"}}, Loss::part},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.store.current = c.read;
        r.store.readWhole = c.whole;
        r.tracker.active = editor;
        r.targetReadsAtOnce(editorReads);
        std::vector<Loss> said;
        r.road.onContentsNotKept = [&](Loss loss) { said.push_back(loss); };
        r.paste("dictated", editor);
        r.run(1.0);
        EXPECT_FALSE(r.road.restorePending());
        EXPECT_EQ(r.store.restores, c.after.empty() ? 0 : 1);
        if (c.after.empty())
            EXPECT_EQ(r.owner.served, "dictated");
        else
            EXPECT_EQ(r.store.current, c.after);
        EXPECT_EQ(said, c.said ? std::vector<Loss>{*c.said} : std::vector<Loss>{});
    }
}

TEST(PasteRoadTest, EachWindowGetsTheChordOfItsClassAndXtermItsPrimary) {
    Rig r;
    r.paste("one", editor);
    r.run(0.05);
    r.owner.request(editorReads);
    r.paste("two", terminal);
    r.run(0.5);
    r.owner.request(terminalReads);
    r.paste("three", xterm);
    r.run(0.5);
    EXPECT_EQ(r.primaryOwner.served, "three");
    r.primaryOwner.request(managerReads); // another client's read of PRIMARY does not count
    r.primaryOwner.request(0x40007);      // xterm's own read is the paste
    r.run(0.5);
    EXPECT_EQ(r.outcomes, (std::vector<std::string>{"one|ok", "two|ok", "three|ok"}));
    EXPECT_EQ(r.keys.chords,
              (std::vector<PasteChord>{PasteChord::ctrlV, PasteChord::ctrlShiftV, PasteChord::shiftInsert}));
    // Each text asked for after the last one was read: the user's window comes back after each.
    EXPECT_EQ(r.tracker.activations, (std::vector<unsigned long>{editor.window, browser.window, terminal.window,
                                                                 browser.window, xterm.window, browser.window}));
    EXPECT_EQ(r.store.current, userClip);
    EXPECT_EQ(r.primaryStore.current, (ClipboardSnapshot{{"text/plain", "selected words"}}));

    // Without a PRIMARY to take, an xterm gets nothing: Ctrl+V would reach its shell.
    Rig noPrimary;
    PasteRoad road{noPrimary.store, noPrimary.owner, noPrimary.keys, noPrimary.clock, &noPrimary.tracker};
    std::optional<InsertionResult> result;
    road.paste("kept", xterm, [&](InsertionResult res) { result = res; });
    noPrimary.run(1);
    ASSERT_TRUE(result && !result->isSuccess());
    EXPECT_EQ(result->error()->kind(), InsertionError::Kind::clipboardFailed);
    EXPECT_TRUE(noPrimary.keys.chords.empty());
    EXPECT_EQ(noPrimary.owner.served, "kept");

    // A window whose class nobody told: Shift+Insert with the text on both selections, so a toolkit's
    // read of the clipboard pastes as a terminal's of PRIMARY does; with no PRIMARY to take, Ctrl+V.
    const FrontApplication unnamed{500, 0x50001, ""};
    Rig u;
    u.tracker.windows.push_back(unnamed);
    u.paste("four", unnamed);
    u.run(0.5);
    EXPECT_EQ(u.owner.served, "four");
    EXPECT_EQ(u.primaryOwner.served, "four");
    u.owner.request(0x50007);
    u.run(0.5);
    EXPECT_EQ(u.outcomes, (std::vector<std::string>{"four|ok"}));
    EXPECT_EQ(u.keys.chords, (std::vector<PasteChord>{PasteChord::shiftInsert}));
    EXPECT_EQ(u.store.current, userClip);
    Rig bare;
    bare.tracker.windows.push_back(unnamed);
    PasteRoad noPrimaryRoad{bare.store, bare.owner, bare.keys, bare.clock, &bare.tracker};
    noPrimaryRoad.paste("five", unnamed, [](InsertionResult) {});
    bare.run(0.5);
    EXPECT_EQ(bare.keys.chords, (std::vector<PasteChord>{PasteChord::ctrlV}));

    struct Case {
        const char* wmClass;
        PasteChord chord;
    };
    for (Case c :
         {Case{"Lxterminal", PasteChord::ctrlShiftV}, Case{"gnome-terminal-server", PasteChord::ctrlShiftV},
          Case{"XFCE4-TERMINAL", PasteChord::ctrlShiftV}, Case{"kitty", PasteChord::ctrlShiftV},
          Case{"com.mitchellh.ghostty", PasteChord::ctrlShiftV}, Case{"org.gnome.Ptyxis", PasteChord::ctrlShiftV},
          Case{"foot", PasteChord::ctrlShiftV}, Case{"footclient", PasteChord::ctrlShiftV},
          Case{"yakuake", PasteChord::ctrlShiftV}, Case{"com.raggesilver.BlackBox", PasteChord::ctrlShiftV},
          Case{"tabby", PasteChord::ctrlShiftV}, Case{"Hyper", PasteChord::ctrlShiftV},
          Case{"Termite", PasteChord::ctrlShiftV}, Case{"contour", PasteChord::ctrlShiftV},
          // Wayland application ids of the common terminals.
          Case{"org.gnome.Terminal", PasteChord::ctrlShiftV}, Case{"com.gexperts.Tilix", PasteChord::ctrlShiftV},
          Case{"org.kde.yakuake", PasteChord::ctrlShiftV}, Case{"org.gnome.Console", PasteChord::ctrlShiftV},
          Case{"XTerm", PasteChord::shiftInsert}, Case{"URxvt", PasteChord::shiftInsert},
          Case{"terminal-notes", PasteChord::ctrlV}, Case{"", PasteChord::shiftInsert}})
        EXPECT_EQ(pasteChordForWindowClass(c.wmClass), c.chord) << c.wmClass;
}

// The user's window while pastes run: a window the user goes to comes back after them, the pasted
// window clicked back into stays, an empty desktop is nobody's window, and a hold's raise queued
// behind the pastes is dropped once its key is up.
TEST(PasteRoadTest, TheFrontIsWhereTheUserLastPutIt) {
    struct Case {
        const char* name;
        std::optional<FrontApplication> before; // in front as the paste starts
        std::optional<FrontApplication> userGoesTo;
        std::optional<FrontApplication> whileRaised; // the user's front, seen by a key-down meanwhile
        std::optional<unsigned long> after;
    } cases[] = {
        {"the user stays", browser, std::nullopt, browser, browser.window},
        {"the user goes to the terminal", browser, terminal, terminal, terminal.window},
        {"the user clicks back into the pasted window", browser, editor, editor, editor.window},
        {"an empty desktop", std::nullopt, std::nullopt, std::nullopt, editor.window},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.tracker.active = c.before;
        r.paste("words", editor);
        r.run(0.05);
        ASSERT_EQ(r.keys.chords.size(), 1u);
        if (c.userGoesTo) {
            if (c.userGoesTo == editor) r.tracker.userGoesTo(browser);
            r.tracker.userGoesTo(*c.userGoesTo);
        }
        EXPECT_EQ(r.road.usersFront(r.tracker.frontmost()), c.whileRaised);
        r.owner.request(editorReads);
        r.run(0.5);
        EXPECT_EQ(r.tracker.active ? std::optional(r.tracker.active->window) : std::nullopt, c.after);
    }

    // Raises queued behind the pastes: only the one whose hold still wants it.
    for (bool keyStillDown : {true, false}) {
        Rig r;
        r.tracker.active = editor;
        r.paste("words", editor);
        r.run(0.05);
        r.road.raiseAfterPastes(terminal, [&] { return keyStillDown; });
        EXPECT_EQ(r.tracker.active, editor);
        r.owner.request(editorReads);
        r.run(0.5);
        EXPECT_EQ(r.tracker.active, keyStillDown ? terminal : editor) << keyStillDown;
    }
}

// Where the desktop never says which window is in front (a Wayland compositor without a toplevel
// list), a text goes to the focus as it is: the chord of toolkits and terminals alike with the text on
// both selections, nothing raised before or after, and the user's contents back after the read.
TEST(PasteRoadTest, WithoutAWindowInFrontTheTextGoesToTheFocusAndNothingIsRaised) {
    Rig r;
    r.tracker.sees = false;
    r.paste("to the focus", std::nullopt);
    r.run(0.05);
    ASSERT_EQ(r.keys.chords, std::vector<PasteChord>{PasteChord::shiftInsert});
    EXPECT_EQ(r.owner.served, "to the focus");
    EXPECT_EQ(r.primaryOwner.served, "to the focus");
    r.primaryOwner.request(0x90001); // whoever has the focus reads it
    r.run(0.5);
    EXPECT_EQ(r.outcomes, std::vector<std::string>{"to the focus|ok"});
    EXPECT_EQ(r.store.current, userClip);
    EXPECT_TRUE(r.tracker.activations.empty());
    EXPECT_FALSE(r.road.underWay());
}

// Quit with two pastes queued behind one that waits for its window: no chord is sent after it
// began, the newest text is left on the clipboard, and the count says how many were not pasted.
TEST(PasteRoadTest, QuitSendsNoChordAndLeavesTheNewestTextOnTheClipboard) {
    Rig r;
    r.tracker.stubborn = {editor.window}; // slow to come up
    r.paste("one", editor);
    r.paste("two", terminal);
    r.paste("three", terminal);
    r.run(0.3);
    ASSERT_TRUE(r.road.waitingForFocus());
    r.tracker.stubborn.clear();
    EXPECT_EQ(r.road.quit(), 3u);
    r.tracker.active = editor; // it comes up during the quit
    r.run(PasteRoad::activationWaitSeconds + 1);
    EXPECT_TRUE(r.keys.chords.empty());
    EXPECT_EQ(r.owner.served, "three");
    EXPECT_EQ(r.store.restores, 0);
    EXPECT_TRUE(r.road.handOff(1.0));
    EXPECT_EQ(r.owner.handOffs, 1);
    r.paste("four", editor); // nothing starts any more
    r.run(1);
    EXPECT_TRUE(r.keys.chords.empty());

    // A target that read its text gets the user's contents back at once; one that has yet to
    // read keeps its text.
    for (bool read : {true, false}) {
        Rig q;
        q.tracker.active = editor;
        q.paste("words", editor);
        q.run(0.05);
        if (read) q.owner.request(editorReads);
        EXPECT_EQ(q.road.quit(), 0u);
        EXPECT_EQ(q.store.restores, read ? 1 : 0) << read;
        q.run(10);
        EXPECT_EQ(q.store.restores, read ? 1 : 0) << read;
        if (!read) {
            EXPECT_EQ(q.owner.served, "words");
        }
    }
}

// From the moment the quit begins no chord is sent: not for a text in its delay, nor one waiting
// for the focus, nor one handed over while the quit waits; each is counted and the newest is left
// on the clipboard.
TEST(PasteRoadTest, NoChordOnceTheQuitBegins) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> before, during;
        std::string left;
    } cases[] = {
        {"a text in its delay", [](Rig& r) { r.paste("delayed", editor, 0, 0.08); }, [](Rig&) {}, "delayed"},
        {"a text waiting for the focus",
         [](Rig& r) {
             r.tracker.active = browser;
             r.tracker.stubborn = {editor.window};
             r.paste("focusing", editor);
             r.run(0.3);
             ASSERT_TRUE(r.road.waitingForFocus());
             r.tracker.stubborn.clear();
         },
         [](Rig& r) { r.tracker.userGoesTo(editor); }, "focusing"},
        {"a text chosen during the quit", [](Rig& r) { r.road.reserve(); },
         [](Rig& r) { r.paste("chosen", editor, 1, 0.08); }, "chosen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.tracker.active = editor;
        r.targetReadsAtOnce(editorReads);
        c.before(r);
        r.step(0.02);
        r.road.beginQuit();
        c.during(r);
        r.run(PasteRoad::activationWaitSeconds + 1);
        EXPECT_TRUE(r.keys.chords.empty());
        EXPECT_EQ(r.owner.served, QByteArray::fromStdString(c.left));
        EXPECT_EQ(r.store.restores, 0);
        EXPECT_EQ(r.road.quit(), 1u);
        EXPECT_EQ(r.outcomes.size(), 1u);
    }
}

// Every pasted text is free of control characters but tab and line feed.
TEST(PasteRoadTest, PastedTextCarriesNoControlCharacters) {
    Rig r;
    r.tracker.active = editor;
    r.paste("ok\x1b[201~\r\nnext\x7f\tline\u009b", editor);
    r.run(0.05);
    EXPECT_EQ(r.owner.served, "ok[201~\nnext\tline");
}
