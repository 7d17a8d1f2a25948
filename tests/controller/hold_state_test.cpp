// The hold's steps on their own: which step each event leads to from each step, and that an event
// out of order (a late activation wait, a capture start after a chord, a preview after delivery)
// is refused without touching the hold.

#include "app/Hold.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace talvora::test {
namespace {

using Step = Hold::Step;

// Walks a hold along the road of a dictation up to `step`; `released` lets the key up after it.
std::unique_ptr<Hold> holdAt(Step step, int* changes = nullptr, bool released = false) {
    auto hold = std::make_unique<Hold>([changes] {
        if (changes) ++*changes;
    });
    const Step road[] = {Step::activating, Step::startingCapture, Step::recording, Step::finalizing,
                         Step::delivering, Step::done};
    for (Step next : road) {
        if (hold->step() == step) break;
        switch (next) {
        case Step::activating:
            hold->activate(FrontApplication{4242, 7, "editor"}, "0.6B-8bit", std::make_shared<int>(1));
            break;
        case Step::startingCapture: hold->startCapture(); break;
        case Step::recording: hold->record(RecognitionPrompt{"en", {}, std::nullopt}, nullptr); break;
        case Step::finalizing: hold->stop(); break;
        case Step::delivering: hold->deliver(); break;
        case Step::done: hold->finish(); break;
        default: break;
        }
    }
    EXPECT_EQ(hold->step(), step);
    if (released) hold->releaseKey();
    return hold;
}

struct Case {
    const char* name;
    Step from;
    bool released; // the key came up before the event
    std::function<bool(Hold&)> event;
    std::optional<Step> to; // none: refused
};

bool record(Hold& h) { return h.record(RecognitionPrompt{}, nullptr); }
bool activate(Hold& h) { return h.activate(std::nullopt, "0.6B-8bit", nullptr); }

TEST(HoldSteps, EachEventLeadsOnOrIsRefused) {
    const Case cases[] = {
        // The road of a dictation.
        {"activate", Step::idle, false, activate, Step::activating},
        {"refuse", Step::idle, false, [](Hold& h) { return h.refuse(); }, Step::done},
        {"cold start", Step::activating, false, [](Hold& h) { return h.startCapture(); }, Step::startingCapture},
        {"warm start", Step::activating, false, record, Step::recording},
        {"capture runs", Step::startingCapture, false, record, Step::recording},
        {"release stops", Step::recording, true, [](Hold& h) { return h.stop(); }, Step::finalizing},
        {"final text", Step::finalizing, true, [](Hold& h) { return h.deliver(); }, Step::delivering},
        {"delivered", Step::delivering, true, [](Hold& h) { return h.finish(); }, Step::done},
        // Given up on the way.
        {"release while activating", Step::activating, true, [](Hold& h) { return h.drop(); }, Step::done},
        {"chord while capture starts", Step::startingCapture, false, [](Hold& h) { return h.drop(); }, Step::done},
        {"chord in the first second", Step::recording, false, [](Hold& h) { return h.drop(); }, Step::done},
        // Out of order.
        {"activation wait after the release", Step::activating, true, [](Hold& h) { return h.startCapture(); },
         std::nullopt},
        {"warm start after the release", Step::activating, true, record, std::nullopt},
        {"late wait after a dropped start", Step::done, true, record, std::nullopt},
        {"capture start after a chord discard", Step::done, true, record, std::nullopt},
        {"a second drop", Step::done, true, [](Hold& h) { return h.drop(); }, std::nullopt},
        {"preview after delivery", Step::delivering, true, [](Hold& h) { return h.showPreview("late"); },
         std::nullopt},
        {"preview once finalizing", Step::finalizing, true, [](Hold& h) { return h.showPreview("late"); },
         std::nullopt},
        {"Esc while capture starts", Step::startingCapture, false, [](Hold& h) { return h.markNotInserted(); },
         std::nullopt},
        {"Esc after the release", Step::finalizing, true, [](Hold& h) { return h.markNotInserted(); },
         std::nullopt},
        {"stop before recording", Step::activating, true, [](Hold& h) { return h.stop(); }, std::nullopt},
        {"deliver twice", Step::delivering, true, [](Hold& h) { return h.deliver(); }, std::nullopt},
        {"discard once finalizing", Step::finalizing, true, [](Hold& h) { return h.drop(); }, std::nullopt},
        {"refuse a started hold", Step::activating, false, [](Hold& h) { return h.refuse(); }, std::nullopt},
        {"activate twice", Step::activating, false, activate, std::nullopt},
        {"finish before delivery", Step::recording, false, [](Hold& h) { return h.finish(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        int changes = 0;
        auto hold = holdAt(c.from, &changes, c.released);
        const std::string previewBefore = hold->lastPreview();
        const bool insertsBefore = hold->insertsText();
        changes = 0;
        const bool taken = c.event(*hold);
        EXPECT_EQ(taken, c.to.has_value()) << c.name;
        EXPECT_EQ(stepName(hold->step()), stepName(c.to.value_or(c.from))) << c.name;
        if (!c.to) {
            // Refused: nothing of the hold changed, and nobody is told.
            EXPECT_EQ(changes, 0) << c.name;
            EXPECT_EQ(hold->lastPreview(), previewBefore) << c.name;
            EXPECT_EQ(hold->insertsText(), insertsBefore) << c.name;
        } else {
            EXPECT_EQ(changes, 1) << c.name;
        }
    }
}

// Only a hold that is being started for a key that is down is still wanted by the start's waits;
// only a started hold up to its recording needs capture.
TEST(HoldSteps, StillWantedAndInProgress) {
    struct Row {
        Step step;
        bool released;
        bool wanted;
        bool inProgress;
    };
    const Row rows[] = {
        {Step::idle, false, false, false},           {Step::activating, false, true, true},
        {Step::activating, true, false, true},       {Step::startingCapture, false, true, true},
        {Step::startingCapture, true, false, true},  {Step::recording, false, false, true},
        {Step::finalizing, true, false, false},      {Step::delivering, true, false, false},
        {Step::done, true, false, false},
    };
    for (const Row& r : rows) {
        auto hold = holdAt(r.step, nullptr, r.released);
        EXPECT_EQ(hold->stillWanted(), r.wanted) << stepName(r.step) << " released=" << r.released;
        EXPECT_EQ(hold->inProgress(), r.inProgress) << stepName(r.step) << " released=" << r.released;
    }
}

// Esc and the first second belong to the recording; a chord ends the hold (instead of discarding
// it) only once its first second has passed; the text of an Esc hold is not pasted.
TEST(HoldSteps, FlagsOfTheRecording) {
    auto hold = holdAt(Step::recording);
    EXPECT_FALSE(hold->chordEndsIt());
    EXPECT_TRUE(hold->keepPastFirstSecond());
    EXPECT_FALSE(hold->keepPastFirstSecond()); // once
    EXPECT_TRUE(hold->chordEndsIt());
    EXPECT_TRUE(hold->insertsText());
    EXPECT_TRUE(hold->markNotInserted());
    EXPECT_TRUE(hold->showPreview("hello"));
    ASSERT_TRUE(hold->stop());
    EXPECT_FALSE(hold->chordEndsIt());
    EXPECT_FALSE(hold->insertsText());
    EXPECT_EQ(hold->lastPreview(), "hello");
    ASSERT_EQ(hold->target()->pid, 4242);
    EXPECT_EQ(hold->asrModel(), "0.6B-8bit");
    EXPECT_EQ(hold->prompt().language, "en");

    // Whether the key-down dictates is settled once.
    EXPECT_TRUE(hold->settle());
    EXPECT_FALSE(hold->settle());
}

// The engine's lease on the model: held from the start, let go when the hold is done on any road
// (a lease that stayed with a dropped hold would keep a reload waiting), or handed on at the stop.
TEST(HoldSteps, TheModelLeaseEndsWithTheHold) {
    for (bool recorded : {false, true}) {
        auto lease = std::make_shared<int>(1);
        std::weak_ptr<int> watch = lease;
        Hold hold;
        ASSERT_TRUE(hold.activate(std::nullopt, "0.6B-8bit", std::move(lease)));
        if (recorded) {
            ASSERT_TRUE(hold.record(RecognitionPrompt{}, nullptr));
        }
        EXPECT_FALSE(watch.expired());
        ASSERT_TRUE(hold.drop());
        EXPECT_TRUE(watch.expired()) << "recorded=" << recorded;
    }
    auto hold = holdAt(Step::recording);
    std::shared_ptr<void> handedOn = hold->takeModelUse();
    EXPECT_TRUE(handedOn);
    EXPECT_FALSE(hold->modelUse());
}

} // namespace
} // namespace talvora::test
