// Nothing dictated is lost: one row per sequence a user meets while a hold records or is being
// delivered (a download, a model switch or a reload finishing meanwhile, an engine without a
// model, quitting, a key pressed with the hold key), each against the real controller and engine
// with a commanded speech model. Beside the table: a second hold right after the first, two
// downloads whose proving loads meet, and the log lines at info level.

#include "base/MainThread.h"
#include "controller/ControllerFixture.h"
#include "core/HistoryManager.h"
#include "models/FakeModelHub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

const std::string otherKey = "1.7B-8bit";
const std::string otherRepo = "mlx-community/Qwen3-ASR-1.7B-8bit";
const std::string thirdKey = "1.7B-4bit";
const std::string thirdRepo = "mlx-community/Qwen3-ASR-1.7B-4bit";
const std::string firstText = "spoken on the first model";
const std::string secondText = "spoken on the second model";

class HoldRoad : public ControllerTest {
public:
    // What the table's rows use.
    using ControllerTest::advance;
    using ControllerTest::advanceUntil;
    using ControllerTest::app;
    using ControllerTest::attempts;
    using ControllerTest::audio;
    using ControllerTest::cached;
    using ControllerTest::clipboardFallback;
    using ControllerTest::front;
    using ControllerTest::installModel;
    using ControllerTest::loader;
    using ControllerTest::noticed;
    using ControllerTest::notices;
    using ControllerTest::overlay;
    using ControllerTest::overlayText;
    using ControllerTest::rows;
    using ControllerTest::speak;
    using ControllerTest::theNotice;
    using ControllerTest::waitNoticed;
    std::unique_ptr<FakeModelHub> hub;
    std::shared_ptr<FakeRecognitionModel> first, second;

    void SetUp() override {
        ControllerTest::SetUp();
        front->front = FrontApplication{editorPid, 1, "editor"};
        first = loader.model(baselineRepo, firstText);
        second = loader.model(otherRepo, secondText);
        installModel();
    }

    void TearDown() override {
        first->release(); // a row that failed half-way leaves no recognition waiting
        ControllerTest::TearDown();
    }

    void serve(const std::string& repo) {
        hub = std::make_unique<FakeModelHub>(repo);
        hub->setFile("config.json", {QByteArray(100, 'c')});
        hub->setFile("model.safetensors", {QByteArray(3000, 'w')});
    }

    void start() {
        auto s = services();
        if (hub) s.modelHubBase = QUrl(hub->baseUrl());
        app = std::make_unique<AppState>(*history, true, s);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
        ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
    }

    // The whole recognitions count the samples of this level they are given (the last one's count
    // is kept).
    static constexpr float markLevel = 0.7f;
    std::atomic<size_t> markedHeard{0};
    void countMarkedSamples() {
        first->answerFromAudio([this](const std::vector<float>& samples) {
            markedHeard = static_cast<size_t>(std::count(samples.begin(), samples.end(), markLevel));
            return firstText;
        });
    }
    // The stream has received part of a block, then the server ends it: capture restarts on the
    // default source, and the recording goes on.
    void partOfABlockThenTheStreamEnds(AudioStreamEnd why) {
        ASSERT_TRUE(audio.receivePart(std::vector<float>(1000, markLevel)));
        ASSERT_TRUE(audio.endStream(why));
        ASSERT_TRUE(waitUntil([&] { return audio.streaming() && app->audioCaptureManager().isCapturing(); }));
    }

    bool engineHolds(const std::string& repo) {
        std::lock_guard lock(loader.mutex);
        return !loader.loads.empty() && loader.loads.back() == repo;
    }
};

enum class Ending {
    release,              // the key comes up and the text is delivered
    chord,                // another key goes down with the hold key (AltGr typing, a shortcut)
    quitWhileRecording,   // the application quits with the key still down
    quitWhileFinalizing,  // ... right after the key came up
    quitWhileRecognizing, // ... while the whole recording is being recognised
};

struct Row {
    const char* name;
    std::function<void(HoldRoad&)> before; // before the key goes down (may be empty)
    std::function<void(HoldRoad&)> during; // while the hold records
    Ending ending;
    std::function<void(HoldRoad&)> afterRelease; // the delivery's waits (release and chord only)
    std::string storedText;                      // the history row expected (empty: none)
    bool pasted;
    std::function<void(HoldRoad&)> check; // the row's own end state (may be empty)
    std::function<void(HoldRoad&)> keyGoesDown = nullptr; // in place of the plain key-down (may be empty)
    std::string storedModel = AppState::baselineModelKey; // the model the row names
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void nothing(HoldRoad&) {}

const Row rows[] = {
    {"DownloadFinishingMidHold", [](HoldRoad& t) { t.serve(otherRepo); },
     [](HoldRoad& t) {
         // The files arrive while the key is down; their proving load is still running when it
         // comes up.
         t.loader.hold(otherRepo);
         t.app->downloadModel(otherKey, false);
         ASSERT_TRUE(t.advanceUntil([&] { return t.loader.loadsOf(otherRepo) == 1; }));
     },
     Ending::release,
     [](HoldRoad& t) {
         ASSERT_TRUE(waitUntil([&] { return !t.rows().empty() || t.noticed("ASR Error"); }));
         t.loader.release(otherRepo);
     },
     firstText, true,
     [](HoldRoad& t) {
         ASSERT_TRUE(t.advanceUntil([&] {
             return t.noticed("Model Ready", "1.7B-8bit loaded.") && t.app->engineState() == EngineState::ready &&
                    t.engineHolds(baselineRepo);
         }));
         EXPECT_TRUE(t.cached(otherRepo));
         EXPECT_EQ(t.attempts(*t.hub, otherRepo), 1);
         EXPECT_EQ(t.app->asrModel(), AppState::baselineModelKey);
     }},
    {"ChosenModelDownloadedMidHold", [](HoldRoad& t) { t.serve(otherRepo); },
     [](HoldRoad& t) {
         // A choice of a model that is not installed: it is downloaded, proven and applied.
         t.app->setASRModel(otherKey);
         ASSERT_TRUE(t.advanceUntil([&] { return t.loader.loadsOf(otherRepo) == 1; }));
         spinFor(0.1);
     },
     Ending::release, nothing, firstText, true,
     [](HoldRoad& t) {
         ASSERT_TRUE(t.advanceUntil([&] {
             return t.app->asrModel() == otherKey && t.app->engineState() == EngineState::ready &&
                    t.engineHolds(otherRepo);
         }));
         EXPECT_TRUE(t.noticed("ASR Model Ready", "1.7B-8bit is now active."));
         EXPECT_EQ(t.attempts(*t.hub, otherRepo), 1);
     }},
    {"SwitchMidHold", [](HoldRoad& t) { t.installModel(otherRepo); },
     [](HoldRoad& t) {
         t.app->setASRModel(otherKey);
         spinFor(0.2);
         EXPECT_EQ(t.app->asrModel(), otherKey);
         EXPECT_EQ(t.loader.loadsOf(otherRepo), 0); // the reload waits for the hold to be delivered
     },
     Ending::release, nothing, firstText, true,
     [](HoldRoad& t) {
         // The new model is loaded once the hold's text is delivered.
         ASSERT_TRUE(waitUntil([&] { return t.app->engineState() == EngineState::ready && t.engineHolds(otherRepo); }));
         EXPECT_EQ(t.loader.loadsOf(otherRepo), 1);
     }},
    {"SwitchBetweenKeyDownAndReload", [](HoldRoad& t) { t.installModel(otherRepo); }, nothing, Ending::release, nothing,
     firstText, true,
     [](HoldRoad& t) {
         // The reload the choice asked for runs once the hold is delivered.
         ASSERT_TRUE(waitUntil([&] { return t.app->engineState() == EngineState::ready && t.engineHolds(otherRepo); }));
         EXPECT_EQ(t.app->asrModel(), otherKey);
     },
     [](HoldRoad& t) {
         // The user picks another installed model and presses the key before the reload that the
         // choice asks for has begun: the key-down is handled first.
         auto keyDown = QObject::connect(t.app.get(), &AppState::asrModelChanged,
                                         [&t] { postToMain([&t] { t.app->holdKeyDown(); }); });
         t.app->setASRModel(otherKey);
         ASSERT_TRUE(waitUntil([&] { return t.app->isKeyDown(); }));
         QObject::disconnect(keyDown);
         t.advance(0.24); // held alone for a glance: its bubble shows
         ASSERT_TRUE(waitUntil([&] { return t.app->isHolding(); }));
         EXPECT_EQ(t.loader.loadsOf(otherRepo), 0);
     }},
    {"ReinitializeMidHold", nullptr,
     [](HoldRoad& t) {
         t.app->reinitialize();
         spinFor(0.2);
     },
     Ending::release, nothing, firstText, true,
     [](HoldRoad& t) {
         ASSERT_TRUE(waitUntil([&] { return t.app->engineState() == EngineState::ready; }));
         EXPECT_EQ(t.loader.loadsOf(baselineRepo), 2);
         EXPECT_TRUE(waitUntil([&] { return t.app->audioCaptureManager().isCapturing(); })); // listening resumes
     }},
    // What the stream had received of its next block when it ended is part of the recording.
    {"SourceLostWithPartOfABlockReceived", [](HoldRoad& t) { t.countMarkedSamples(); },
     [](HoldRoad& t) { t.partOfABlockThenTheStreamEnds(AudioStreamEnd::sourceLost); }, Ending::release, nothing,
     firstText, true, [](HoldRoad& t) { EXPECT_EQ(t.markedHeard.load(), 1000u); }},
    {"ServerReconnectWithPartOfABlockReceived", [](HoldRoad& t) { t.countMarkedSamples(); },
     [](HoldRoad& t) { t.partOfABlockThenTheStreamEnds(AudioStreamEnd::serverLost); }, Ending::release, nothing,
     firstText, true, [](HoldRoad& t) { EXPECT_EQ(t.markedHeard.load(), 1000u); }},
    {"EngineWithoutAModelThenReady", nullptr, [](HoldRoad& t) { t.first->reportNotLoaded(true); }, Ending::release,
     [](HoldRoad& t) {
         ASSERT_TRUE(waitUntil([&] { return t.overlayText() == "Waiting for the speech model..."; }));
         t.advance(3.0, 0.1);
         EXPECT_TRUE(t.rows().empty());
         EXPECT_FALSE(t.noticed("ASR Error"));
         t.first->reportNotLoaded(false);
         t.advance(1.0, 0.1);
     },
     firstText, true,
     [](HoldRoad& t) {
         EXPECT_GT(t.first->recognitions(), 2); // tried again while it waited
         EXPECT_EQ(t.overlayText(), firstText);
         EXPECT_FALSE(t.noticed("ASR Error"));
     }},
    // The recording waits for the engine and lets go of the hold's model meanwhile: the user picks
    // another installed model, whose reload runs then and which recognises the recording.
    {"EngineWithoutAModelThenSwitched", [](HoldRoad& t) { t.installModel(otherRepo); },
     [](HoldRoad& t) { t.first->reportNotLoaded(true); }, Ending::release,
     [](HoldRoad& t) {
         ASSERT_TRUE(waitUntil([&] { return t.overlayText() == "Waiting for the speech model..."; }));
         t.app->setASRModel(otherKey);
         ASSERT_TRUE(waitUntil([&] { return t.app->engineState() == EngineState::ready && t.engineHolds(otherRepo); }));
         t.advance(1.0, 0.1);
     },
     secondText, true,
     [](HoldRoad& t) {
         EXPECT_EQ(t.second->recognitions(), 1);
         EXPECT_EQ(t.overlayText(), secondText);
     },
     nullptr, otherKey},
    {"EngineWithoutAModelGivesUpAfter30Seconds", nullptr, [](HoldRoad& t) { t.first->reportNotLoaded(true); },
     Ending::release,
     [](HoldRoad& t) {
         ASSERT_TRUE(waitUntil([&] { return t.overlayText() == "Waiting for the speech model..."; }));
         t.advance(29.0, 0.25);
         EXPECT_FALSE(t.noticed("ASR Error"));
         t.advance(1.5, 0.25);
         ASSERT_TRUE(t.waitNoticed("ASR Error", "ASR model not loaded"));
         EXPECT_TRUE(t.theNotice("ASR Error").isError);
         EXPECT_EQ(t.overlayText(), "ASR model not loaded");
     },
     "", false, nullptr},
    {"FailureThatIsNotTransientIsShownAtOnce", nullptr, [](HoldRoad& t) { t.first->failWith("decoder exploded"); },
     Ending::release,
     [](HoldRoad& t) {
         ASSERT_TRUE(t.waitNoticed("ASR Error", "decoder exploded"));
         EXPECT_TRUE(t.theNotice("ASR Error").isError);
         EXPECT_EQ(t.overlayText(), "decoder exploded");
     },
     "", false,
     [](HoldRoad& t) {
         EXPECT_EQ(t.first->recognitions(), 1);
         EXPECT_EQ(t.first->backgroundRecognitions(), 0); // a hold's own is never put behind others
     }},
    {"LastPreviewCycleFails", [](HoldRoad& t) { t.first->setPreviewText("spoken on"); },
     [](HoldRoad& t) {
         // A preview is up; every cycle from now on fails, the last one too.
         t.advance(1.0);
         t.speak(1.0);
         ASSERT_TRUE(waitUntil([&] { return t.overlayText() == "spoken on"; }));
         t.first->failPreviewCycles(1000);
     },
     Ending::release, nothing, firstText, true, [](HoldRoad& t) { EXPECT_GE(t.first->recognitions(), 1); }},
    {"LastPreviewCycleFailsWithoutAModelThenReady", [](HoldRoad& t) { t.first->setPreviewText("spoken on"); },
     [](HoldRoad& t) {
         t.advance(1.0);
         t.speak(1.0);
         ASSERT_TRUE(waitUntil([&] { return t.overlayText() == "spoken on"; }));
         t.first->failPreviewCycles(1000);
         t.first->reportNotLoaded(true);
     },
     Ending::release,
     [](HoldRoad& t) {
         ASSERT_TRUE(waitUntil([&] { return t.overlayText() == "Waiting for the speech model..."; }));
         t.advance(2.0, 0.1);
         EXPECT_TRUE(t.rows().empty());
         t.first->reportNotLoaded(false);
         t.advance(1.0, 0.1);
     },
     firstText, true, nullptr},
    // Typing with AltGr: the key is held past the activation wait, so the hold records for a moment.
    {"ChordWithinTheFirstSecond", [](HoldRoad& t) { t.first->setPreviewText("typed"); }, nothing, Ending::chord,
     nothing, "", false,
     [](HoldRoad& t) {
         EXPECT_FALSE(t.app->isHolding());
         EXPECT_FALSE(t.overlay->bubbleVisible());
         // No whole recognition: the preview that recognised from the key-down was cancelled.
         EXPECT_EQ(t.first->recognitions(), 0);
         EXPECT_TRUE(t.front->activations.empty());
         EXPECT_TRUE(t.notices().empty());
         EXPECT_TRUE(t.app->audioCaptureManager().isCapturing());
         EXPECT_FALSE(t.app->audioCaptureManager().onHoldAudioChunk());
     }},
    // A stray key after a second of dictation: kept as Esc keeps it.
    {"ChordAfterTheFirstSecond", nullptr, [](HoldRoad& t) { t.advance(1.1); }, Ending::chord, nothing, firstText, false,
     [](HoldRoad& t) {
         EXPECT_FALSE(t.app->isHolding());
         EXPECT_EQ(t.overlayText(), "Saved (not inserted)");
     }},
    {"QuitWhileRecording", nullptr, nothing, Ending::quitWhileRecording, nullptr, firstText, false, nullptr},
    {"QuitWhileFinalizing", nullptr, nothing, Ending::quitWhileFinalizing, nullptr, firstText, false, nullptr},
    {"QuitWhileRecognizing", [](HoldRoad& t) { t.first->stall(); }, nothing, Ending::quitWhileRecognizing, nullptr,
     firstText, false, nullptr},
};

class HoldRoadRow : public HoldRoad, public ::testing::WithParamInterface<Row> {};

TEST_P(HoldRoadRow, TheDictationIsKept) {
    const Row& row = GetParam();
    if (row.before) row.before(*this);
    start();
    speak(0.5); // the pre-roll
    if (row.keyGoesDown)
        row.keyGoesDown(*this);
    else
        keyDown();
    speak(0.5);
    row.during(*this);
    speak(0.5);

    switch (row.ending) {
    case Ending::release:
    case Ending::chord:
        if (row.ending == Ending::release)
            app->holdKeyUp();
        else
            app->holdKeyChorded();
        if (row.afterRelease) row.afterRelease(*this);
        if (!row.storedText.empty()) ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
        advance(0.3);
        if (row.pasted) ASSERT_TRUE(waitUntil([&] { return paste.pastes == 1; }));
        break;
    case Ending::quitWhileRecording: app->shutdown(); break;
    case Ending::quitWhileFinalizing:
        app->holdKeyUp();
        app->shutdown(); // the preview's last cycle has not come back yet
        break;
    case Ending::quitWhileRecognizing: {
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return first->stalledRecognitions() == 1; }));
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            first->release();
        });
        app->shutdown();
        releaser.join();
        break;
    }
    }

    auto stored = rows();
    if (row.storedText.empty()) {
        EXPECT_TRUE(stored.empty());
    } else {
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].text, row.storedText);
        EXPECT_EQ(stored[0].source, TranscriptItem::Source::push);
        EXPECT_EQ(stored[0].model, row.storedModel); // the model it was recognised on
    }
    if (row.ending != Ending::release && row.ending != Ending::chord) {
        EXPECT_EQ(app->asrEngine().state().kind, ASREngine::State::Kind::unloaded);
        // Saved without inserting: neither pasted (below) nor left on the clipboard, and no notice.
        EXPECT_TRUE(clipboardFallback.empty());
        EXPECT_FALSE(noticed("Inserted"));
    }
    if (row.check) row.check(*this);
    advance(0.5);
    EXPECT_EQ(paste.pastes, row.pasted ? 1 : 0);
    if (row.pasted) EXPECT_EQ(clipboardOwner.text_.toStdString(), row.storedText);
}

INSTANTIATE_TEST_SUITE_P(Sequences, HoldRoadRow, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A second hold within the pre-roll length of the first one's release: its text holds only what was
// said since, in both recognition paths (the preview coordinator's and the whole recording's).
TEST_F(HoldRoad, ASecondHoldSoonAfterTheFirstHasNoneOfItsWords) {
    // The speech model names the tones it hears, in order: 0.2 is "first", 0.4 "second".
    first->answerFromAudio([](const std::vector<float>& samples) {
        std::string text, last;
        for (size_t i = 0; i < samples.size(); i += 400) {
            const float a = std::fabs(samples[i]);
            const std::string word = a > 0.3f ? "second" : a > 0.1f ? "first" : "";
            if (!word.empty() && word != last) text += (text.empty() ? "" : " ") + word;
            last = word;
        }
        return text;
    });
    auto tone = [&](float level, double seconds) {
        std::vector<float> block(4096);
        for (size_t i = 0; i < block.size(); ++i) block[i] = level * ((i % 40) < 20 ? 1.f : -1.f);
        for (double t = 0; t < seconds; t += 4096.0 / 16000.0) ASSERT_TRUE(audio.deliver(block));
    };
    start();
    for (bool preview : {false, true}) {
        SCOPED_TRACE(preview ? "preview path" : "whole recording");
        const size_t before = rows().size();
        paste.pastes = 0;
        // The preview path: its cycles fail, so the coordinator recognises all it was given; the
        // other path: a model without a preview, whose hold recording is recognised whole.
        first->setPreviewText(preview ? std::optional<std::string>("unused") : std::nullopt);
        first->failPreviewCycles(preview ? 1000 : 0);
        tone(0.f, 1.0);
        keyDown();
        tone(0.2f, 1.0);
        // Which path recognises the whole recording shows while it runs: the hold's own says
        // "Transcribing...", the coordinator's leaves the hold's bubble as it was.
        first->stall();
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return first->stalledRecognitions() == 1; }, 10));
        if (preview) {
            EXPECT_GT(first->previewCycles(), 0);
            EXPECT_NE(overlayText(), "Transcribing...");
        } else {
            EXPECT_EQ(first->previewCycles(), 0);
            EXPECT_EQ(overlayText(), "Transcribing...");
        }
        first->release();
        ASSERT_TRUE(waitUntil([&] { return rows().size() == before + 1; }, 10));
        advance(0.3);
        ASSERT_TRUE(waitUntil([&] { return paste.pastes == 1; }));
        EXPECT_EQ(clipboardOwner.text_.toStdString(), "first");

        tone(0.f, 0.5); // then the key again, half a second after the release
        keyDown();
        tone(0.4f, 1.0);
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return rows().size() == before + 2; }, 10));
        advance(0.3);
        ASSERT_TRUE(waitUntil([&] { return paste.pastes == 2; }));
        EXPECT_EQ(rows().front().text, "second");
        EXPECT_EQ(clipboardOwner.text_.toStdString(), "second");
    }
}

// Quitting keeps what it cannot recognise within its bound: no row in this run, the samples in a
// file of the data folder that only the user can read; the next start recognises them, stores the
// row once and removes the file. Nothing is pasted in either run.
struct KeptRow {
    const char* name;
    std::function<void(HoldRoad&)> beforeRelease;
    std::function<void(HoldRoad&)> beforeQuit;
    std::function<void(HoldRoad&)> afterQuit;
};

const KeptRow keptRows[] = {
    {"WaitingForAReload", [](HoldRoad& t) { t.first->reportNotLoaded(true); },
     [](HoldRoad& t) {
         // The recording waits for a model; the reload it waits for is still loading when the user
         // quits.
         ASSERT_TRUE(waitUntil([&] { return t.overlayText() == "Waiting for the speech model..."; }));
         t.loader.hold(baselineRepo);
         t.app->reinitialize();
         ASSERT_TRUE(waitUntil([&] { return t.loader.loadsOf(baselineRepo) == 2; }));
         t.first->reportNotLoaded(false);
     },
     [](HoldRoad& t) { t.loader.release(baselineRepo); }},
    {"RecognisingPastTheBound", [](HoldRoad& t) { t.first->stall(); },
     [](HoldRoad& t) { ASSERT_TRUE(waitUntil([&] { return t.first->stalledRecognitions() == 1; })); },
     [](HoldRoad& t) {
         // Shutdown did not wait for the text past its bound.
         EXPECT_EQ(t.first->stalledRecognitions(), 1);
         // Its text comes after the recording was kept: this run stores no row of it.
         const int recognised = t.first->recognitions();
         t.first->release();
         ASSERT_TRUE(waitUntil([&] { return t.first->recognitions() == recognised + 1; }));
     }},
};

void PrintTo(const KeptRow& row, std::ostream* os) { *os << row.name; }

class QuitKeepsTheRecording : public HoldRoad, public ::testing::WithParamInterface<KeptRow> {
public:
    fs::path keptFolder() { return home.data() / "kept-recordings"; }
    std::vector<fs::path> keptFiles() {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(keptFolder(), ec), end; !ec && it != end; it.increment(ec))
            files.push_back(it->path());
        return files;
    }
};

TEST_P(QuitKeepsTheRecording, AndTheNextStartStoresItsRow) {
    const KeptRow& row = GetParam();
    start();
    speak(0.5);
    keyDown();
    speak(1.0);
    row.beforeRelease(*this);
    app->holdKeyUp();
    row.beforeQuit(*this);
    const auto began = std::chrono::steady_clock::now();
    app->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
    row.afterQuit(*this);
    spinFor(0.2);
    EXPECT_TRUE(rows().empty());
    auto files = keptFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".wav");
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(keptFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
    app.reset();

    // The next start.
    start();
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, firstText);
    EXPECT_EQ(stored[0].rawText, firstText);
    EXPECT_EQ(stored[0].source, TranscriptItem::Source::push);
    EXPECT_TRUE(waitUntil([&] { return keptFiles().empty(); }));
    ASSERT_TRUE(waitUntil([&] { return app->historyManager().recentHistory().size() == 1; }));
    advance(0.5);
    EXPECT_EQ(paste.pastes, 0);

    // And only once.
    app->shutdown();
    EXPECT_FALSE(app->shutdownLeftWorkRunning()); // nothing ran on past this quit
    app.reset();
    start();
    advance(0.5);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(paste.pastes, 0);
}

INSTANTIATE_TEST_SUITE_P(Sequences, QuitKeepsTheRecording, ::testing::ValuesIn(keptRows),
                         [](const ::testing::TestParamInfo<KeptRow>& info) { return std::string(info.param.name); });

// Quitting while a recording is recognised past the bound, a download's proving load runs and the
// audio worker waits for the sound server: all of them share one bound, and the quit tells that
// work was left running (the process then ends without destroying what that work may touch).
TEST_F(HoldRoad, QuitKeepsOneBoundWhateverStillRuns) {
    serve(otherRepo);
    start();
    struct Unblock { // also when the test fails half-way: the engine and the worker are joined
        HoldRoad& t;
        ~Unblock() {
            t.audio.holdOpens(false);
            t.first->release();
            t.loader.release(otherRepo);
        }
    } unblock{*this};
    speak(0.5);
    keyDown();
    speak(1.0);
    // The download's files arrive while the key is down; its proving load waits for the hold.
    loader.hold(otherRepo);
    app->downloadModel(otherKey, false);
    ASSERT_TRUE(advanceUntil([&] { return loader.loadsOf(otherRepo) == 1; }));
    first->stall();
    app->holdKeyUp();
    ASSERT_TRUE(waitUntil([&] { return first->stalledRecognitions() == 1; }, 10));
    audio.holdOpens(true);
    ASSERT_TRUE(audio.endStream(AudioStreamEnd::serverLost)); // the reconnection waits for the server
    ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1; }));

    const double bound = services().shutdownJoinSeconds;
    const auto began = std::chrono::steady_clock::now();
    app->shutdown();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(took, bound + 0.5);
    EXPECT_TRUE(app->shutdownLeftWorkRunning());
    EXPECT_TRUE(rows().empty()); // the recording is kept for the next start
}

// One hold, one language field: its live preview and its whole recording are recognised with the
// field taken as recording began, with at most 20 hotwords on either path.
struct PromptRow {
    const char* name;
    std::function<void(HoldRoad&)> before; // before the key goes down
    std::function<void(HoldRoad&)> during; // while the hold records
    std::string field;                     // every field the model is given
};

std::string hotwordList(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? ", h" : "h") + std::to_string(i);
    return list;
}

const PromptRow promptRows[] = {
    {"ManyHotwordsOnBothPaths",
     [](HoldRoad& t) {
         t.app->setHotwords(hotwordList(25));
         t.first->setPreviewText("spoken on");
     },
     [](HoldRoad& t) {
         // A preview is up; the last cycle fails, so the whole recording is recognised as well.
         ASSERT_TRUE(waitUntil([&] { return t.overlayText() == "spoken on"; }));
         t.first->failPreviewCycles(1000);
     },
     "Chinese and English\nhotwords " + hotwordList(20)},
    {"SettingsChangedDuringTheHold", [](HoldRoad& t) { t.app->setHotwords("alpha"); },
     [](HoldRoad& t) {
         t.app->setHotwords("beta");
         t.app->setLanguage(ASRLanguage::en);
     },
     "Chinese and English\nhotwords alpha"},
};

void PrintTo(const PromptRow& row, std::ostream* os) { *os << row.name; }

class OnePromptPerHold : public HoldRoad, public ::testing::WithParamInterface<PromptRow> {};

TEST_P(OnePromptPerHold, OnEveryPath) {
    const PromptRow& row = GetParam();
    start();
    row.before(*this);
    dictate();
    speak(1.0);
    row.during(*this);
    speak(0.5);
    app->holdKeyUp();
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
    EXPECT_EQ(rows()[0].text, firstText);
    const auto fields = first->fields();
    ASSERT_FALSE(fields.empty());
    EXPECT_FALSE(fields.back().preview); // the whole recording was recognised
    for (const auto& f : fields) {
        SCOPED_TRACE(f.preview ? "preview" : "whole recording");
        EXPECT_EQ(f.text, row.field);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, OnePromptPerHold, ::testing::ValuesIn(promptRows),
                         [](const ::testing::TestParamInfo<PromptRow>& info) { return std::string(info.param.name); });

// Two downloads end together: their proving loads take turns instead of cancelling each other,
// and both models end installed after one attempt each.
TEST_F(HoldRoad, TwoDownloadsWhoseProvingLoadsMeetBothEndInstalled) {
    serve(otherRepo);
    hub->serveAlso(thirdRepo);
    start();
    loader.hold(otherRepo);
    loader.hold(thirdRepo);
    app->downloadModel(otherKey, false);
    app->downloadModel(thirdKey, false);
    // Both transfers end; their records wait for the proving loads.
    auto loading = [&](const std::string& key) {
        auto task = app->downloadTask(key);
        return task && task->phase == "loading";
    };
    ASSERT_TRUE(advanceUntil([&] { return loading(otherKey) && loading(thirdKey); }));
    advance(0.5);
    loader.release(otherRepo);
    loader.release(thirdRepo);
    ASSERT_TRUE(advanceUntil([&] {
        return noticed("Model Ready", otherKey + " loaded.") && noticed("Model Ready", thirdKey + " loaded.") &&
               app->engineState() == EngineState::ready && !app->downloadActive();
    }));
    EXPECT_FALSE(noticed("Download Failed"));
    EXPECT_FALSE(app->downloadError());
    EXPECT_EQ(attempts(*hub, otherRepo), 1);
    EXPECT_EQ(attempts(*hub, thirdRepo), 1);
    EXPECT_TRUE(cached(otherRepo));
    EXPECT_TRUE(cached(thirdRepo));
    EXPECT_TRUE(app->modelLocalCache().at(otherKey));
    EXPECT_TRUE(app->modelLocalCache().at(thirdKey));
    ASSERT_TRUE(waitUntil([&] { return engineHolds(baselineRepo); }));
}

// A model switch that supersedes a download's proving load: the files are proven once more after
// the switch, not thrown away as a failed download.
TEST_F(HoldRoad, AProvingLoadSupersededByAModelSwitchIsProvenAgain) {
    serve(otherRepo);
    installModel(thirdRepo);
    start();
    loader.hold(otherRepo);
    app->downloadModel(otherKey, false);
    ASSERT_TRUE(advanceUntil([&] { return loader.loadsOf(otherRepo) == 1; }));
    app->setASRModel(thirdKey);
    ASSERT_TRUE(advanceUntil([&] { return loader.loadsOf(thirdRepo) >= 1; }));
    loader.release(otherRepo);
    ASSERT_TRUE(advanceUntil([&] {
        return noticed("Model Ready", otherKey + " loaded.") && app->engineState() == EngineState::ready &&
               engineHolds(thirdRepo) && !app->downloadActive();
    }));
    EXPECT_FALSE(noticed("Download Failed"));
    EXPECT_FALSE(app->downloadError());
    EXPECT_EQ(attempts(*hub, otherRepo), 1);
    EXPECT_EQ(loader.loadsOf(otherRepo), 2); // proven again after the switch
    EXPECT_TRUE(cached(otherRepo));
    EXPECT_EQ(app->asrModel(), thirdKey);
}

// At info level and above the log tells how long the dictated text was, never the text: the
// live preview's last text and the notice of the paste carry it at debug level only.
TEST_F(HoldRoad, LogLinesAboveDebugCarryNoDictatedText) {
    const std::string dictated = "violet umbrella sonata";
    first->succeedWith(dictated);
    first->setPreviewText(dictated);
    start();
    dictate();
    speak(1.5);
    ASSERT_TRUE(waitUntil([&] { return overlayText() == dictated; })); // the live preview
    app->holdKeyUp();
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 10));
    advance(0.3);
    ASSERT_TRUE(waitUntil([&] { return paste.pastes == 1; }));
    EXPECT_EQ(first->recognitions(), 0); // the live preview's text was the transcript
    EXPECT_EQ(clipboardOwner.text_.toStdString(), dictated);

    // The log is this test's subject: what of the dictation reaches it, and at which level.
    std::istringstream lines(logSinceStart());
    int aboveDebug = 0, debugWithText = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" [DEBUG] ") != std::string::npos) {
            debugWithText += line.find(dictated) != std::string::npos;
            continue;
        }
        ++aboveDebug;
        EXPECT_EQ(line.find(dictated), std::string::npos) << line;
    }
    EXPECT_GT(aboveDebug, 10);
    EXPECT_GE(debugWithText, 2);
    EXPECT_TRUE(logged("StreamingASR: final preview text length=22"));
    EXPECT_TRUE(logged("Notification: Inserted - (22 characters)"));
    // The notice itself holds the words, marked as dictated, for whoever shows it.
    const AppNotice inserted = theNotice("Inserted");
    EXPECT_EQ(inserted.message, dictated);
    EXPECT_TRUE(inserted.dictated);
}

} // namespace
} // namespace talvora::test
