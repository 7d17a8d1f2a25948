// The hold road from key down to the text in the target application: warm and cold capture,
// the whole-recording fallback with its pre-roll, Esc, the refusals, short presses during the
// start's waits, and smart rewrite with a voice action through a loopback chat service.

#include "ControllerFixture.h"

#include "base/Utf8Text.h"
#include "rewrite/FakeChatService.h"
#include "speech/CpuRecognitionModel.h"
#include "wavfile/WavFile.h"

#include <QDir>

namespace talvora::test {
namespace {

class Hold : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        front->front = FrontApplication{editorPid, 1, "editor"};
    }

    // Key up, the recognition, the 80 ms before pasting and the activation wait before it.
    void keyUpAndDeliver() {
        app->holdKeyUp();
        // Stored, or dropped as too short.
        ASSERT_TRUE(waitUntil([&] { return !rows().empty() || overlayText() == "Too short"; }));
        advance(0.3);
    }
};

TEST_F(Hold, PlainTranscriptIsStoredAndPastedIntoTheTarget) {
    auto model = loader.model(baselineRepo);
    startReady();
    int popupHides = 0;
    QObject::connect(app.get(), &AppState::hidePopupWindowRequested, [&] { ++popupHides; });
    speak(0.5); // before the key: the pre-roll
    dictate();
    EXPECT_EQ(popupHides, 1);
    EXPECT_EQ(overlayText(), "Listening...");
    speak(1.0);
    keyUpAndDeliver();

    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text, "hello world");
    EXPECT_EQ(all[0].rawText, "hello world");
    EXPECT_EQ(all[0].source, TranscriptItem::Source::push);
    EXPECT_EQ(all[0].model, "0.6B-8bit");
    EXPECT_FALSE(all[0].rewrittenText);
    ASSERT_TRUE(waitUntil([&] { return paste.pastes == 1; }));
    EXPECT_EQ(clipboardOwner.text_.toStdString(), "hello world");
    const AppNotice inserted = theNotice("Inserted");
    EXPECT_EQ(inserted.message, "hello world");
    EXPECT_TRUE(inserted.dictated);
    // The whole recording, pre-roll included, was recognised: 0.5 s and 1 s in 4096-sample blocks.
    EXPECT_EQ(model->lastSampleCount(), 2u * 4096 + 4u * 4096);
    EXPECT_EQ(overlayText(), "hello world");
    // Background listening keeps capture running.
    EXPECT_TRUE(app->audioCaptureManager().isCapturing());
}

TEST_F(Hold, PrerollIsPartOfTheWholeRecording) {
    auto model = loader.model(baselineRepo);
    startReady();
    speak(0.75);
    keyDown();
    speak(0.5);
    keyUpAndDeliver();
    // Both parts reached the recogniser: about 1.25 s of samples.
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(model->lastSampleCount(), 20480u);
}

TEST_F(Hold, EscSavesWithoutPasting) {
    startReady();
    keyDown();
    speak(0.5);
    app->escPressedDuringHold();
    keyUpAndDeliver();
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(paste.pastes, 0);
    EXPECT_EQ(overlayText(), "Saved (not inserted)");
    EXPECT_TRUE(noticed("Saved to History", "Esc pressed: transcript was not auto-inserted."));
    EXPECT_FALSE(noticed("Inserted"));
}

TEST_F(Hold, FillerOnlyTranscriptIsDropped) {
    loader.texts[baselineRepo] = " Um... ";
    startReady();
    keyDown();
    speak(0.5);
    keyUpAndDeliver();
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(paste.pastes, 0);
    EXPECT_EQ(overlayText(), "Too short");
}

TEST_F(Hold, ColdStartWithBackgroundOffStopsCaptureAfterDelivery) {
    startReady();
    app->setEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing(); })); // stopped on the audio worker
    const int opens = audio.opens();
    keyDown();
    EXPECT_EQ(audio.opens(), opens + 1); // the hold started capture itself
    EXPECT_TRUE(audio.streaming());
    speak(0.5);
    keyUpAndDeliver();
    ASSERT_TRUE(waitUntil([&] { return paste.pastes == 1; }));
    EXPECT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing(); }));
}

TEST_F(Hold, FailedColdStartShowsMicrophoneUnavailable) {
    startReady();
    app->setEnabled(false);
    audio.failOpens("Connection refused");
    app->holdKeyDown();
    // Told once the key is known to be held alone.
    ASSERT_TRUE(advanceUntil([&] { return overlayText() == "Microphone unavailable"; }));
    EXPECT_FALSE(app->isHolding());
    EXPECT_FALSE(app->audioCaptureManager().isCapturing());
}

// A release during the activation wait ends the hold: nothing records, and the next press works.
TEST_F(Hold, ReleaseDuringTheActivationWaitEndsTheHold) {
    startReady();
    app->holdKeyDown();
    app->holdKeyUp();
    advance(0.3);
    EXPECT_FALSE(app->isHolding());
    EXPECT_FALSE(app->audioCaptureManager().onHoldAudioChunk());
    keyDown();
    EXPECT_TRUE(app->isHolding());
}

// A release while capture cold-starts: once the start returns, the hold is abandoned and capture
// stops again (background listening is off), instead of recording with nobody to end it.
TEST_F(Hold, ReleaseDuringAColdStartEndsTheHold) {
    startReady();
    app->setEnabled(false);
    audio.holdOpens(true);
    app->holdKeyDown();
    advance(0.14);
    ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1; }));
    app->holdKeyUp();
    audio.holdOpens(false);
    ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 0 && !app->isStartingAudioCapture(); }));
    spinFor(0.1);
    EXPECT_FALSE(app->isHolding());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing(); }));
    EXPECT_FALSE(app->audioCaptureManager().onHoldAudioChunk());
}

TEST_F(Hold, KeyDownDuringARecordingIsIgnored) {
    startReady();
    dictate();
    const auto activations = front->activations;
    app->holdKeyDown();
    advance(0.14);
    // The recording goes on: no second activation of the target, no new hold.
    EXPECT_TRUE(app->isHolding());
    EXPECT_EQ(front->activations, activations);
    EXPECT_EQ(overlayText(), "Listening...");
    speak(0.5);
    keyUpAndDeliver();
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Hold, RefusalsShowTheirNoticeAndAskForSetup) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* noticeTitle;
        const char* noticeMessage;
        const char* overlayText;
        bool asksForSetup;
    };
    const Case cases[] = {
        {"hold to talk off", [&] { app->setHoldToTalkEnabled(false); }, "Hold-to-Talk Disabled",
         "Turn on Hold to Talk to speak.", "Hold to Talk is off", false},
        {"microphone and accessibility missing",
         [&] {
             *switches.mic = false;
             *switches.xtest = false;
             ASSERT_TRUE(refreshAndWait(*permissions));
         },
         "No Microphone",
         "The sound server (PulseAudio or PipeWire) lists no microphone. Connect one or start the sound server, "
         "then hold again.",
         "No microphone on the sound server", true},
        {"input monitoring missing",
         [&] {
             *switches.xinput = false;
             ASSERT_TRUE(refreshAndWait(*permissions));
         },
         "Key Monitoring Unavailable",
         "This display offers no XInput 2.2, so the hold key cannot be seen. Start Talvora in an X11 session.",
         "No key monitoring (XInput 2.2)", true},
        {"model missing",
         [&] {
             std::filesystem::remove_all(home.cache());
             app->checkConfiguredModels();
         },
         "Model Required", "0.6B-8bit is required for Push-to-Talk.", "Downloading baseline model...", true},
    };
    std::set<std::string> downloaded; // the models whose download a refusal started
    for (const auto& c : cases) {
        *switches.mic = *switches.xtest = *switches.xinput = true;
        ASSERT_TRUE(refreshAndWait(*permissions));
        PreferencesManager().save("holdToTalkEnabled", true);
        startReady();
        clearNotices();
        QObject::connect(app.get(), &AppState::downloadModelChanged, [&] {
            if (!app->downloadModel().empty()) downloaded.insert(app->downloadModel());
        });
        c.arrange();
        overlay->hide();
        advance(0.5);
        const size_t noticesBefore = notices().size();
        int setupRequests = 0;
        QObject::connect(app.get(), &AppState::talvoraOpenOnboarding, [&] { ++setupRequests; });
        app->holdKeyDown();
        advance(0.14);
        // It may yet be a chord: nothing shows until the key comes up alone.
        EXPECT_EQ(notices().size(), noticesBefore) << c.name;
        EXPECT_FALSE(overlay->bubbleVisible()) << c.name << ": " << overlayText();
        app->holdKeyUp();
        EXPECT_FALSE(app->isHolding()) << c.name;
        EXPECT_TRUE(noticed(c.noticeTitle, c.noticeMessage)) << c.name;
        EXPECT_EQ(overlayText(), c.overlayText) << c.name;
        EXPECT_EQ(setupRequests, c.asksForSetup ? 1 : 0) << c.name;
        app.reset();
    }
    EXPECT_EQ(downloaded, std::set<std::string>{"0.6B-8bit"});
}

// AltGr typing before setup is done or while hold to talk is off: a chord shows no refusal, a key
// held alone shows it once, whether it is still down or has come up.
TEST_F(Hold, ARefusalShowsOnlyForAKeyHeldAlone) {
    enum class Ending { chordAt0_05, chordAt0_5, heldPastTheFirstSecond, releasedAt0_3 };
    struct Case {
        const char* name;
        bool microphoneMissing; // else hold to talk is off
        Ending ending;
        bool shown;
    };
    const Case cases[] = {
        {"off, chord at 0.05 s", false, Ending::chordAt0_05, false},
        {"off, chord at 0.5 s", false, Ending::chordAt0_5, false},
        {"no microphone, chord at 0.05 s", true, Ending::chordAt0_05, false},
        {"no microphone, chord at 0.5 s", true, Ending::chordAt0_5, false},
        {"no microphone, held alone", true, Ending::heldPastTheFirstSecond, true},
        {"no microphone, released alone", true, Ending::releasedAt0_3, true},
        {"off, held alone", false, Ending::heldPastTheFirstSecond, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *switches.mic = true;
        ASSERT_TRUE(refreshAndWait(*permissions));
        PreferencesManager().save("holdToTalkEnabled", true);
        startReady();
        if (c.microphoneMissing) {
            *switches.mic = false;
            ASSERT_TRUE(refreshAndWait(*permissions));
        } else {
            app->setHoldToTalkEnabled(false);
        }
        spinFor(0.05);
        clearNotices();
        int setupRequests = 0;
        QObject::connect(app.get(), &AppState::talvoraOpenOnboarding, [&] { ++setupRequests; });
        app->holdKeyDown();
        switch (c.ending) {
        case Ending::chordAt0_05:
        case Ending::chordAt0_5:
            advance(c.ending == Ending::chordAt0_05 ? 0.05 : 0.5);
            app->holdKeyChorded();
            advance(1.5);
            app->holdKeyUp();
            break;
        case Ending::heldPastTheFirstSecond:
            advance(1.1);
            EXPECT_EQ(notices().size(), 1u); // while the key is still down
            app->holdKeyUp();
            break;
        case Ending::releasedAt0_3:
            advance(0.3);
            app->holdKeyUp();
            break;
        }
        spinFor(0.05);
        const std::string title = c.microphoneMissing ? "No Microphone" : "Hold-to-Talk Disabled";
        EXPECT_EQ(noticeCount(title), c.shown ? 1 : 0);
        EXPECT_EQ(notices().size(), c.shown ? 1u : 0u);
        EXPECT_EQ(overlay->bubbleVisible(), c.shown);
        if (c.shown)
            EXPECT_EQ(overlayText(), c.microphoneMissing ? "No microphone on the sound server" : "Hold to Talk is off");
        EXPECT_EQ(setupRequests, c.shown && c.microphoneMissing ? 1 : 0);
        EXPECT_FALSE(app->isHolding());
        app.reset();
    }
}

TEST_F(Hold, EngineNotReadyStartsLoading) {
    installModel();
    makeApp(false);
    app->holdKeyDown();
    app->holdKeyUp();
    EXPECT_TRUE(noticed("Engine Not Ready", "Still loading models."));
    EXPECT_NE(app->engineState(), EngineState::idle); // the refusal started the loading
    EXPECT_EQ(overlayText(), "Loading...");
}

TEST_F(Hold, SmartRewriteRunsTheActionAndPastesTheRewrite) {
    FakeChatService chat;
    chat.script({FakeChatService::chat("Hello, world! <switch_scene>Code</switch_scene>")});
    chatBaseURL = chat.baseURL();
    startReady();
    app->setSmartEditEnabled(true);
    keyDown();
    speak(0.5);
    app->holdKeyUp();
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
    advance(0.3);
    ASSERT_TRUE(waitUntil([&] { return paste.pastes == 1; }));
    auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text, "Hello, world!");
    EXPECT_EQ(all[0].rawText, "hello world");
    EXPECT_EQ(all[0].rewrittenText, "Hello, world!");
    EXPECT_EQ(clipboardOwner.text_.toStdString(), "Hello, world!");
    EXPECT_EQ(app->selectedSceneId(), "code");
    ASSERT_EQ(chat.requests().size(), 1u);
    EXPECT_NE(chat.requests()[0].body.indexOf("hello world"), -1);
}

TEST_F(Hold, SmartRewriteWithEscOnlySaves) {
    FakeChatService chat;
    chat.script({FakeChatService::chat("Hello, world!")});
    chatBaseURL = chat.baseURL();
    startReady();
    app->setSmartEditEnabled(true);
    keyDown();
    speak(0.5);
    app->escPressedDuringHold();
    app->holdKeyUp();
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
    advance(0.5);
    EXPECT_EQ(rows()[0].text, "Hello, world!");
    EXPECT_EQ(paste.pastes, 0);
    EXPECT_EQ(overlayText(), "Saved (not inserted)");
}

// A key chord (AltGr typing) while the previous transcript is being rewritten leaves the rewrite
// alone: it is pasted into its target, whether it comes back after the chord or while the key is
// still down, and its bubble shows again. A real hold at that moment would only have saved it.
TEST_F(Hold, AChordDuringARewriteLeavesItToPaste) {
    FakeChatService chat;
    HttpAnswer slow = FakeChatService::chat("Hello, world!");
    slow.trickleBytes = 10; // the answer takes about a second and a half
    slow.trickleMs = 100;
    chat.script({slow});
    chatBaseURL = chat.baseURL();
    startReady();
    app->setSmartEditEnabled(true);
    for (bool backWhileDown : {false, true}) {
        SCOPED_TRACE(backWhileDown ? "back while the key is down" : "back after the chord");
        const size_t before = rows().size();
        const int pastes = paste.pastes;
        keyDown();
        speak(0.5);
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return chat.requests().size() == before + 1; }, 10));
        keyDown(); // the hold key again, with a letter after it
        if (backWhileDown) {
            ASSERT_TRUE(waitUntil([&] { return rows().size() == before + 1; }, 10));
            advance(0.3);
            EXPECT_EQ(paste.pastes, pastes); // not while the key is down
        }
        app->holdKeyChorded();
        if (!backWhileDown) EXPECT_EQ(overlayText(), "hello world"); // "Rewriting..." again
        ASSERT_TRUE(waitUntil([&] { return rows().size() == before + 1; }, 10));
        advance(0.3);
        ASSERT_TRUE(waitUntil([&] { return paste.pastes == pastes + 1; }));
        EXPECT_EQ(clipboardOwner.text_.toStdString(), "Hello, world!");
        EXPECT_EQ(overlayText(), "Hello, world!");
        advance(1.5);
        EXPECT_EQ(rows().size(), before + 1); // the chord stored nothing
    }
}

TEST_F(Hold, InsertedNoticeHoldsTheFirst50Characters) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "語ab";
    loader.texts[baselineRepo] = text; // 120 characters
    startReady();
    keyDown();
    speak(0.5);
    keyUpAndDeliver();
    ASSERT_TRUE(waitUntil([&] { return paste.pastes == 1; }));
    std::string first50;
    for (int i = 0; i < 16; ++i) first50 += "語ab";
    first50 += "語a";
    EXPECT_EQ(theNotice("Inserted").message, first50);
}

TEST_F(Hold, FailedPasteLeavesTheTextOnTheClipboard) {
    paste.ok = false;
    startReady();
    keyDown();
    speak(0.5);
    keyUpAndDeliver();
    ASSERT_TRUE(waitNoticed("Copied to Clipboard", "Failed to simulate keyboard input"));
    EXPECT_TRUE(theNotice("Copied to Clipboard").isError);
    EXPECT_EQ(clipboardFallback, std::vector<std::string>{"hello world"});
    // The bubble says it was not pasted, not the transcript as after a paste.
    EXPECT_EQ(overlayText(), "Failed to simulate keyboard input");
    auto* bubble = overlay->bubbleWindow();
    ASSERT_TRUE(bubble);
    EXPECT_EQ(bubble->hintLabel()->text().toStdString(), "Copied to Clipboard");
}

} // namespace
} // namespace talvora::test

namespace talvora::test {
namespace {

// On the tiny real-format model: the live preview's final text is the transcript, so no second
// recognition runs, and it is what the engine gives for the same samples, the pre-roll included:
// part of the clip comes before the key (speech that began as the key went down), or none of it.
TEST_F(Hold, TinyModelPreviewBecomesTheTranscriptOfTheWholeRecording) {
    const auto modelDir = fixturesDir() / "asr-tiny" / "models" / "tiny-q8";
    ASSERT_TRUE(std::filesystem::exists(modelDir));
    auto tinyLoader = [modelDir](const std::string&) -> std::shared_ptr<RecognitionModel> {
        return CpuRecognitionModel::loadFolder(modelDir.string());
    };
    // The same model, counting its whole recognitions (the live preview drives it step by step).
    struct Counting : RecognitionModel {
        std::shared_ptr<RecognitionModel> model;
        std::atomic<int> whole{0};
        ASRResult recognize(const std::vector<float>& samples, int maxTokens, const std::string& field) override {
            ++whole;
            return model->recognize(samples, maxTokens, field);
        }
        StepwiseSpeechModel* stepwise() override { return model->stepwise(); }
    };
    installModel();
    const std::vector<float> clip =
        wav::readSpeechWav((fixturesDir() / "asr-tiny" / "audio" / "speech_3s.wav").string()).samples;
    ASREngine reference(tinyLoader);
    reference.loadModel("tiny").get();

    for (const size_t beforeKey : {size_t{0}, size_t{3 * 4096}}) {
        SCOPED_TRACE("samples before the key " + std::to_string(beforeKey));
        app.reset();
        AppStateServices s = services();
        auto counting = std::make_shared<Counting>();
        counting->model = tinyLoader("tiny");
        s.modelLoader = [counting](const std::string&) -> std::shared_ptr<RecognitionModel> { return counting; };
        app = std::make_unique<AppState>(*history, true, s);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }, 20));
        ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
        const size_t rowsBefore = rows().size();

        size_t fed = 0;
        for (; fed < beforeKey; fed += 4096)
            ASSERT_TRUE(audio.deliver(std::vector<float>(clip.begin() + fed, clip.begin() + fed + 4096)));
        keyDown();
        for (; fed + 4096 <= clip.size(); fed += 4096)
            ASSERT_TRUE(audio.deliver(std::vector<float>(clip.begin() + fed, clip.begin() + fed + 4096)));
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return rows().size() > rowsBefore; }, 60));
        EXPECT_EQ(counting->whole.load(), 0); // no second recognition

        const ASRResult whole =
            reference.transcribe(std::vector<float>(clip.begin(), clip.begin() + fed), "auto", {}, std::nullopt, 512)
                .get();
        const auto all = rows();
        ASSERT_EQ(all.size(), rowsBefore + 1);
        for (const auto& row : all) EXPECT_EQ(row.text, text::trimmed(whole.text)); // the same samples each time
        EXPECT_FALSE(all.front().text.empty());
    }
}

// While capture cold-starts the hold is not recording yet: a chord gives it up for good (the start
// that returns afterwards records nothing, and the next press is a hold of its own), and Esc is not
// taken (that hold's text is pasted as usual).
TEST_F(Hold, ChordOrEscWhileCaptureColdStarts) {
    const QString shots = QStringLiteral(TALVORA_BINARY_DIR "/artefacts/controller");
    QDir().mkpath(shots);
    auto screenshot = [&](const std::string& name) {
        if (auto* w = overlay->bubbleWindow()) w->grab().save(shots + "/" + QString::fromStdString(name) + ".png");
    };
    startReady();
    app->setEnabled(false);
    for (const bool chord : {true, false}) {
        SCOPED_TRACE(chord ? "chord" : "Esc");
        const size_t rowsBefore = rows().size();
        const int pastesBefore = paste.pastes;
        // Background listening is off: capture stops after each delivery, and each hold starts it.
        ASSERT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing(); }));
        audio.holdOpens(true);
        app->holdKeyDown();
        advance(0.14);
        ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1; }));
        if (chord)
            app->holdKeyChorded();
        else
            app->escPressedDuringHold();
        audio.holdOpens(false);
        ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 0 && !app->isStartingAudioCapture(); }));
        if (chord) {
            spinFor(0.1);
            EXPECT_FALSE(app->isHolding());
            EXPECT_FALSE(app->audioCaptureManager().onHoldAudioChunk());
            EXPECT_TRUE(waitUntil([&] { return !app->audioCaptureManager().isCapturing(); }));
            // Nothing of that key-down stays on screen, the start's return included.
            EXPECT_FALSE(overlay->bubbleVisible()) << overlayText();
            screenshot("cold-start-chord-given-up");
            app->holdKeyUp();
            keyDown();
        } else {
            advance(0.2); // held alone for a glance: its bubble shows
            ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
        }
        advance(0.85); // held alone: a dictation, shown
        EXPECT_EQ(overlayText(), "Listening...");
        screenshot(std::string("cold-start-") + (chord ? "chord" : "esc") + "-recording");
        speak(0.5);
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return rows().size() == rowsBefore + 1; }));
        ASSERT_TRUE(advanceUntil([&] { return paste.pastes == pastesBefore + 1; }, 5));
        EXPECT_EQ(rows().front().text, "hello world");
        EXPECT_TRUE(waitUntil([&] { return overlayText() == "hello world"; }));
        screenshot(std::string("cold-start-") + (chord ? "chord" : "esc") + "-delivered");
    }
}

} // namespace
} // namespace talvora::test
