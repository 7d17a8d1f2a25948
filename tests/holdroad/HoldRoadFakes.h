#pragma once
// The hold road's ports as fakes that record what the road asked: a microphone that starts when
// told to, a model that answers a set text, a desktop with one window in front, pastes that
// succeed at once, and an outlet that keeps the rows and the published fields.

#include "app/HoldRoad.h"
#include "app/KeptRecognition.h"
#include "speech/ASREngine.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvora::test {

struct FakeHoldPorts : HoldCapture, HoldRecognition, HoldWindows, HoldPastes, HoldOutlet {
    // ---- capture
    const HoldRoad* road = nullptr;
    bool running = true;          // capture runs settled
    bool typesCharacters = false; // the hold key is AltGr on this layout
    int capturedStarts = 0;       // updates that found the road needing capture while it did not run
    bool collecting = false;
    std::vector<std::function<void(const std::string&)>> settledWaits;
    bool runsSettled() const override { return running; }
    void update() override {
        if (road && road->needsCapture() && !running) ++capturedStarts;
    }
    void whenSettled(std::function<void(const std::string&)> done) override { settledWaits.push_back(std::move(done)); }
    // The capture start asked for has run; with an error, it failed and nothing captures.
    void captureStarted(const std::string& error = {}) {
        running = error.empty();
        auto waits = std::move(settledWaits);
        settledWaits.clear();
        for (auto& w : waits) w(error);
    }
    bool isCapturing() const override { return running; }
    std::vector<float> beginHold(std::function<void(const std::vector<float>&)>) override {
        collecting = true;
        return std::vector<float>(1600, 0.1f);
    }
    std::vector<float> endHold() override {
        const bool was = collecting;
        collecting = false;
        return was ? std::vector<float>(16000, 0.1f) : std::vector<float>();
    }
    bool holdKeyTypesCharacters() const override { return typesCharacters; }

    // ---- recognition
    std::string recognised = "hello world";
    PushEnvironmentReadiness readiness() const override { return PushEnvironmentReadiness::ready; }
    std::string servedModel() const override { return "0.6B-8bit"; }
    std::shared_ptr<void> beginModelUse() override { return nullptr; }
    RecognitionPrompt prompt() const override { return {"auto", {}, std::nullopt}; }
    std::shared_ptr<StreamingASRCoordinator> makePreview(const RecognitionPrompt&) override { return nullptr; }
    std::shared_ptr<KeptRecognition> track(std::vector<float> samples, RecognitionPrompt prompt,
                                           std::string asrModel) override {
        auto r = std::make_shared<KeptRecognition>();
        r->samples = std::move(samples);
        r->prompt = std::move(prompt);
        r->asrModel = std::move(asrModel);
        return r;
    }
    void untrack(const std::shared_ptr<KeptRecognition>&) override {}
    // With answerLater, recognitions wait until the test answers them.
    bool answerLater = false;
    std::vector<std::shared_ptr<KeptRecognition>> unanswered;
    void recognize(std::shared_ptr<KeptRecognition> recording) override {
        if (answerLater) {
            unanswered.push_back(std::move(recording));
            return;
        }
        ASRResult r;
        r.text = recognised;
        recording->recognised(r);
    }
    void answer(size_t which, const std::string& text) {
        ASRResult r;
        r.text = text;
        unanswered.at(which)->recognised(r);
    }
    std::string modelOf(const ASRResult&) const override { return "0.6B-8bit"; }
    bool refuseForFailedModel() override { return false; }
    void refuseForMissingModel() override {}
    void loadIfEligible() override {}

    // ---- windows
    std::optional<FrontApplication> front = FrontApplication{4242, 0x400001, "Editor", false};
    std::vector<unsigned long> raised;
    std::optional<FrontApplication> frontmost() const override { return front; }
    bool isOwn(const FrontApplication& app) const override { return app.ours; }
    std::optional<FrontApplication> lastOtherWindow() const override { return std::nullopt; }
    void raise(const FrontApplication& target) override { raised.push_back(target.window); }
    void hidePopup() override {}
    void openSetup() override {}

    // ---- pastes
    struct QueuedRaise {
        FrontApplication target;
        std::function<bool()> stillWanted;
    };
    std::vector<QueuedRaise> queuedRaises; // behind pastes under way: none ends by itself here
    std::vector<std::string> pasted;
    std::optional<FrontApplication> usersWindowWhilePasting(const FrontApplication&) const override {
        return std::nullopt;
    }
    // The places taken, in order, and the place each text was pasted in (the paste road keeps
    // the order of the places; here every text is pasted as it comes).
    std::vector<PastePlace> places, vacated, pastedPlaces;
    PastePlace reservePlace() override {
        places.push_back(PastePlace(places.size() + 1));
        return places.back();
    }
    void vacate(PastePlace place) override { vacated.push_back(place); }
    void paste(const std::string& text, const std::optional<FrontApplication>&, std::function<void(bool)> then,
               PastePlace place, double) override {
        pasted.push_back(text);
        pastedPlaces.push_back(place);
        then(true);
    }
    void raiseAfterPastes(const FrontApplication& target, std::function<bool()> stillWanted) override {
        queuedRaises.push_back({target, std::move(stillWanted)});
    }

    // ---- outlet
    std::vector<std::string> rows;
    std::vector<std::string> notices;
    bool keyDown = false, holding = false;
    int holdingTurnedOn = 0;
    int rewriteSettledAsDictation = 0, rewriteAbandoned = 0;
    bool holdToTalkEnabled() const override { return true; }
    bool isQuitting = false;
    bool quitting() const override { return isQuitting; }
    std::string holdKeysHint() const override { return "R⌥"; }
    std::string holdEndHint(const std::string& action) const override { return "Release Right Alt to " + action; }
    void notify(const std::string& title, const std::string&, bool) override { notices.push_back(title); }
    void notifyDictation(const std::string& title, const std::string&) override { notices.push_back(title); }
    void rewriteHoldBegins() override {}
    void rewriteHoldSettled(bool dictates) override { ++(dictates ? rewriteSettledAsDictation : rewriteAbandoned); }
    bool rewrite(const std::string&, const std::optional<FrontApplication>&, const std::string&, bool) override {
        return false;
    }
    bool store(const std::string& transcript, const std::string&) override {
        rows.push_back(transcript);
        return true;
    }
    void transcribed() override {}
    void refreshHistory() override {}
    void keepUnsaved(const std::string&) override {}
    void holdStateChanged(bool down, bool isHolding) override {
        keyDown = down;
        if (isHolding && !holding) ++holdingTurnedOn;
        holding = isHolding;
    }
    void previewChanged(const std::string&) override {}
};

} // namespace talvora::test
