/*
 * Drives ASREngine through a scripted model that records every window of samples and every
 * language field it is handed. A recording shorter than 8000 samples reaches the model not at all;
 * longer ones are cut into windows of at most 720000 samples that start 640000 apart, and the
 * window results are joined into one. The Engine helper builds the engine with a loader that
 * returns the scripted model or throws for bad/model; load, unload, borrow and transcribe each
 * return a future. Other tests use loaders that block on a promise to stop a load midway, then
 * check the engine's state, superseded loads failing as cancelled, keeps delaying an install,
 * foreground recognition beside a background one, and what the log receives.
 */
#include "core/AppLogger.h"
#include "speech/ASREngine.h"
#include "speech/LanguagePrompt.h"
#include "support/Harness.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <thread>

using namespace talvora;

namespace {

// Records every window it is asked to recognise and answers with a scripted text.
struct ScriptedModel : RecognitionModel {
    // Guards the records, because a background and a foreground recognition can call recognize on
    // one model from different threads.
    std::mutex m;
    std::vector<std::vector<float>> windows;
    std::vector<std::string> prompts;
    std::vector<std::string> texts; // per window, cycling; default "w<i>"
    // Past the end of this list, every window reports English.
    std::vector<std::optional<std::string>> languages;
    ASRResult recognize(const std::vector<float>& samples, int, const std::string& field) override {
        std::lock_guard lock(m);
        // The index counts every call to this model, since it is taken before the push; it picks
        // the scripted text and the default name w<i>.
        size_t i = windows.size();
        windows.push_back(samples);
        prompts.push_back(field);
        ASRResult r;
        r.text = i < texts.size() ? texts[i] : "w" + std::to_string(i);
        r.language = i < languages.size() ? languages[i] : std::optional<std::string>("English");
        r.promptTokens = 10;
        r.generationTokens = 3;
        r.totalTime = 0.5;
        // Grows with each window (0.1, 0.2, 0.3), so a joined result can show that it keeps the
        // maximum and not a sum.
        r.peakMemoryGB = 0.1 * (i + 1);
        return r;
    }
};

struct Engine {
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    ASREngine engine{[this](const std::string& id) -> std::shared_ptr<RecognitionModel> {
        if (id == "bad/model") throw std::runtime_error("Model invalid: bad/model");
        return model;
    }};
    // get() rethrows a load failure in the test.
    void load() { engine.loadModel("owner/model").get(); }
    ASRResult run(std::vector<float> audio, std::string language = "auto", std::vector<std::string> hot = {},
                  std::optional<std::string> scene = std::nullopt) {
        // Blocks on the future, so any recognition error is thrown here.
        return engine.transcribe(std::move(audio), language, hot, scene, 512).get();
    }
};

// Turns a failed future into its message; a success gives an empty string.
std::string errorOf(std::future<ASRResult> f) {
    try {
        f.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(ASREngine, NotReadyAndEmptyAudio) {
    Engine e;
    // With no model loaded even empty audio reports not loaded, so that check comes before the
    // empty-buffer one.
    EXPECT_EQ(errorOf(e.engine.transcribe({}, "auto", {}, {}, 512)), "ASR model not loaded");
    EXPECT_THROW(e.engine.loadModel("bad/model").get(), std::runtime_error);
    // A throwing loader leaves the state at error, carrying the loader's exact message.
    EXPECT_EQ(e.engine.state().kind, ASREngine::State::Kind::error);
    EXPECT_EQ(e.engine.state().message, "Model invalid: bad/model");
    EXPECT_EQ(errorOf(e.engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512)), "ASR model not loaded");
    e.load();
    EXPECT_EQ(e.engine.state().kind, ASREngine::State::Kind::ready);
    // Only once a model is ready does an empty buffer get its own error.
    EXPECT_EQ(errorOf(e.engine.transcribe({}, "auto", {}, {}, 512)), "Audio buffer is empty");
    e.engine.unloadModel().get();
    EXPECT_EQ(errorOf(e.engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512)), "ASR model not loaded");
}

TEST(ASREngine, WindowsOfLongRecordings) {
    struct Case {
        size_t n;
        std::vector<std::pair<size_t, size_t>> windows;
    } cases[] = {
        {7999, {}},
        {8000, {{0, 8000}}},
        {720000, {{0, 720000}}},
        {720001, {{0, 720000}, {640000, 720001}}},
        {2000000, {{0, 720000}, {640000, 1360000}, {1280000, 2000000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        Engine e;
        e.load();
        std::vector<float> audio(c.n);
        // Every sample holds its own index, so a window's first sample gives its start offset.
        for (size_t i = 0; i < c.n; ++i) audio[i] = static_cast<float>(i);
        ASRResult r = e.run(audio);
        ASSERT_EQ(e.model->windows.size(), c.windows.size());
        for (size_t w = 0; w < c.windows.size(); ++w) {
            EXPECT_EQ(e.model->windows[w].size(), c.windows[w].second - c.windows[w].first);
            EXPECT_EQ(e.model->windows[w].front(), static_cast<float>(c.windows[w].first));
        }
        // Below 8000 samples the model is never called and the text is empty.
        if (c.windows.empty()) {
            EXPECT_EQ(r.text, "");
        }
    }
}

TEST(ASREngine, JoinedResultOfWindows) {
    Engine e;
    e.load();
    // The second text is blank once trimmed and is dropped; the first is trimmed.
    e.model->texts = {" first \n", "  ", "third"};
    e.model->languages = {std::string("Chinese"), std::string("English"), std::nullopt};
    ASRResult r = e.run(std::vector<float>(2000000));
    EXPECT_EQ(r.text, "first third");
    EXPECT_EQ(r.language, "English"); // the last window that reports one
    // Tokens and time are summed over the three windows (3×10, 3×3, 3×0.5), while peak memory is
    // the largest, 0.3 from the third window.
    EXPECT_EQ(r.promptTokens, 30);
    EXPECT_EQ(r.generationTokens, 9);
    EXPECT_DOUBLE_EQ(r.totalTime, 1.5);
    EXPECT_DOUBLE_EQ(r.peakMemoryGB, 0.3);

    // Windows of CJK text meet without a blank; Latin ones with one.
    struct Seam {
        std::vector<std::string> texts;
        std::string joined;
    } seams[] = {
        {{"你好", "世界", "。"}, "你好世界。"},
        {{"ok", "世界", "fine"}, "ok世界fine"},
        {{"one", " two ", "three"}, "one two three"},
    };
    // In these cases a blank joins two windows only when both ends are Latin: ok meets 世界 and 世界
    // meets fine with none.
    for (const auto& c : seams) {
        SCOPED_TRACE(c.joined);
        Engine cjk;
        cjk.load();
        cjk.model->texts = c.texts;
        EXPECT_EQ(cjk.run(std::vector<float>(2000000)).text, c.joined);
    }

    // One window: the text is returned as the model gave it.
    Engine one;
    one.load();
    one.model->texts = {" as is "};
    // With one window no trimming is done.
    EXPECT_EQ(one.run(std::vector<float>(9000)).text, " as is ");
}

TEST(ASREngine, NonFiniteSamplesAreCleaned) {
    Engine e;
    e.load();
    std::vector<float> audio(9000, 0.25f);
    // NaN of either sign and infinity all become 0; finite samples pass unchanged.
    audio[1] = std::numeric_limits<float>::quiet_NaN();
    audio[5] = -std::numeric_limits<float>::quiet_NaN();
    audio[7] = std::numeric_limits<float>::infinity();
    e.run(audio);
    ASSERT_EQ(e.model->windows.size(), 1u);
    const auto& w = e.model->windows[0];
    EXPECT_EQ(w[1], 0.0f);
    EXPECT_EQ(w[5], 0.0f);
    EXPECT_EQ(w[7], 0.0f);
    EXPECT_EQ(w[2], 0.25f);
}

TEST(ASREngine, LanguageFieldFromLanguageContextAndHotwords) {
    struct Case {
        std::string language;
        std::vector<std::string> hot;
        std::optional<std::string> scene;
        std::string field;
    } cases[] = {
        {"auto", {}, std::nullopt, "Chinese and English"},
        {"ZH", {}, std::nullopt, "Chinese"},
        {"eNgLiSh", {}, std::string(""), "English"},
        {"Japanese", {" ", "\n"}, std::nullopt, "Japanese"},
        {"en",
         {" Kubernetes ", "gRPC", "Kubernetes", "grpc"},
         std::string("Programming talk"),
         "English\nProgramming talk\nhotwords Kubernetes, gRPC, grpc"},
    };
    // auto maps to Chinese and English, codes and names match in any case, an empty scene and
    // blank hotwords are left out, and hotwords are trimmed with exact repeats dropped while case
    // variants stay; scene and hotwords follow the language, each on its own line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        Engine e;
        e.load();
        e.run(std::vector<float>(9000), c.language, c.hot, c.scene);
        ASSERT_EQ(e.model->prompts.size(), 1u);
        EXPECT_EQ(e.model->prompts[0], c.field);
    }
    // The whole recording gets the field the preview gets: the first 20 hotwords, with 20 all of them.
    for (int count : {20, 25}) {
        SCOPED_TRACE(count);
        std::vector<std::string> many;
        std::string listed;
        for (int i = 0; i < count; ++i) {
            many.push_back("h" + std::to_string(i));
            // listed stops at h19 whatever the count, so 25 hotwords give the same field as 20.
            if (i < 20) listed += (i ? ", h" : "h") + std::to_string(i);
        }
        Engine e;
        e.load();
        e.run(std::vector<float>(9000), "en", many, std::nullopt);
        ASSERT_EQ(e.model->prompts.size(), 1u);
        EXPECT_EQ(e.model->prompts[0], "English\nhotwords " + listed);
        // makeLanguagePrompt produces the same field, so previews and the full recording are asked
        // identically.
        EXPECT_EQ(e.model->prompts[0], makeLanguagePrompt("English", many, std::nullopt));
    }
}

TEST(ASREngine, RecognitionAskedDuringALoadFindsItLoading) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto model = std::make_shared<ScriptedModel>();
    // The loader blocks on the gate, keeping the load in progress until release.
    ASREngine engine([&](const std::string&) -> std::shared_ptr<RecognitionModel> {
        gate.wait();
        return model;
    });
    auto loading = engine.loadModel("owner/model");
    // The engine's executor is free while the loader works.
    EXPECT_EQ(errorOf(engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512)), "ASR model not loaded");
    // A load still in progress reports loading, not ready.
    EXPECT_EQ(engine.state().kind, ASREngine::State::Kind::loading);
    release.set_value();
    loading.get();
    EXPECT_EQ(engine.state().kind, ASREngine::State::Kind::ready);
}

TEST(ASREngine, ABorrowedModelOutlivesAnUnload) {
    Engine e;
    e.load();
    std::weak_ptr<ScriptedModel> weak = e.model;
    // The borrowed pointer keeps the model alive: after the test drops its own pointer and the
    // engine unloads, borrowed is the last owner.
    auto borrowed = e.engine.borrowModel().get();
    e.model.reset();
    e.engine.unloadModel().get();
    EXPECT_FALSE(weak.expired());
    // w0 shows this is the first recognition on the model.
    EXPECT_EQ(borrowed->recognize(std::vector<float>(10), 1, "x").text, "w0");
    borrowed.reset();
    EXPECT_TRUE(weak.expired());
    // With nothing installed, borrowing fails with ASRError.
    EXPECT_THROW(e.engine.borrowModel().get(), ASRError);
}

TEST(ASREngine, TheLatestLoadWinsAndSupersededLoadsFailAsCancelled) {
    // Each case: a slow load of model A, then (while it runs) the step that supersedes it.
    struct Case {
        const char* name;
        bool newerLoad; // else an unload
        ASREngine::State::Kind finalState;
    } cases[] = {
        {"a newer load", true, ASREngine::State::Kind::ready},
        {"an unload", false, ASREngine::State::Kind::unloaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        auto gate = release.get_future().share();
        auto slow = std::make_shared<ScriptedModel>(), fast = std::make_shared<ScriptedModel>();
        slow->texts = {"slow"};
        fast->texts = {"fast"};
        ASREngine engine([&](const std::string& id) -> std::shared_ptr<RecognitionModel> {
            if (id == "owner/slow") {
                gate.wait();
                return slow;
            }
            return fast;
        });
        auto first = engine.loadModel("owner/slow");
        // Either call replaces the slow load before its loader returns.
        auto second = c.newerLoad ? engine.loadModel("owner/fast") : engine.unloadModel();
        second.get();
        // The superseded load is answered at once, while its loader still reads its files: a quit
        // that unloads waits for nothing it threw away.
        const bool answeredAtOnce = first.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        EXPECT_TRUE(answeredAtOnce);
        // The slow loader's thread is still blocked on the gate and is counted.
        EXPECT_EQ(engine.loaderThreadCount(), 1u);
        // The slow loader may now return; what it returns is discarded.
        release.set_value();
        try {
            first.get();
            ADD_FAILURE() << "the superseded load reported success";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.kind(), ASRError::Kind::loadCancelled);
        }
        EXPECT_EQ(engine.state().kind, c.finalState);
        if (c.newerLoad)
            EXPECT_EQ(engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512).get().text, "fast");
        else
            EXPECT_EQ(errorOf(engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512)),
                      "ASR model not loaded");
        // Finished loaders are joined, not kept.
        for (int i = 0; i < 500 && engine.loaderThreadCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(engine.loaderThreadCount(), 0u);
    }
}

TEST(ASREngine, LoadsAGivenFolderThatTheCacheDoesNotCountAsInstalled) {
    // Points the XDG folders at a temporary root, so the cache holds only the folder copied below.
    test::ScopedXdgHome home;
    // A fresh download: the model's files, no completion marker yet.
    const auto folder = home.cache() / "Talvora" / "models" / "owner_tiny";
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::copy(test::fixturesDir() / "asr-tiny" / "models" / "tiny-q8", folder,
                          std::filesystem::copy_options::recursive);
    ASREngine engine;
    // Loading by id looks in the cache, which does not count the copy as installed without its
    // marker; passing the folder loads it directly.
    EXPECT_THROW(engine.loadModel("owner/tiny").get(), std::runtime_error);
    EXPECT_EQ(engine.state().message, "Model not found in the local cache: owner/tiny");
    engine.loadModel("owner/tiny", folder).get();
    EXPECT_EQ(engine.state().kind, ASREngine::State::Kind::ready);
    EXPECT_NO_THROW(engine.transcribe(std::vector<float>(16000, 0.01f), "en", {}, {}, 4).get());

    // A load that fails leaves the installed model serving.
    EXPECT_THROW(engine.loadModel("owner/tiny", home.root() / "missing").get(), std::runtime_error);
    EXPECT_EQ(engine.state().kind, ASREngine::State::Kind::ready);
    EXPECT_NO_THROW(engine.transcribe(std::vector<float>(16000, 0.01f), "en", {}, {}, 4).get());
    engine.unloadModel().get();
    EXPECT_THROW(engine.loadModel("owner/tiny", home.root() / "missing").get(), std::runtime_error);
    EXPECT_EQ(engine.state().kind, ASREngine::State::Kind::error);
}

TEST(ASREngine, TranscriptsReachTheLogAtDebugLevelOnly) {
    Engine e;
    e.load();
    e.model->texts = {"my private words"};
    // Flushed first so that the size below covers everything already written; reading then starts
    // past it, or from the start if the size could not be read.
    AppLogger::shared().flush();
    const auto logFile = AppLogger::shared().logURL();
    std::error_code ec;
    const auto before = std::filesystem::file_size(logFile, ec);
    e.run(std::vector<float>(9000));
    AppLogger::shared().flush();
    std::ifstream in(logFile);
    in.seekg(ec ? 0 : static_cast<std::streamoff>(before));
    int withWords = 0, lengthAtInfo = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("private words") != std::string::npos) {
            ++withWords;
            EXPECT_NE(line.find("[DEBUG]"), std::string::npos) << line;
        }
        // textLength=16 is the length of my private words, logged once at info level.
        if (line.find("[INFO]") != std::string::npos && line.find("textLength=16") != std::string::npos) ++lengthAtInfo;
    }
    EXPECT_EQ(lengthAtInfo, 1);
    // The words may appear only in a debug line, and not at all when debug logging is off.
    EXPECT_LE(withWords, 1);
}

// A use that keeps the installed model (a hold) is recognised on it to the end: a load that
// finishes meanwhile waits, and installs once the last keep is gone. With no model installed
// there is nothing to keep, and a load installs at once.
TEST(ASREngine, ALoadThatFinishesWhileTheModelIsKeptWaitsForTheKeepToEnd) {
    auto a = std::make_shared<ScriptedModel>(), b = std::make_shared<ScriptedModel>();
    a->texts = {"a", "a", "a"};
    b->texts = {"b"};
    ASREngine engine([&](const std::string& id) -> std::shared_ptr<RecognitionModel> {
        if (id == "owner/a") return a;
        return b;
    });
    engine.loadModel("owner/a").get();
    auto keep = engine.keepModel();
    auto loading = engine.loadModel("owner/b");
    // After 300 ms the load has still not installed, because a keep is alive.
    EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(engine.state().kind, ASREngine::State::Kind::ready);
    // A keep does not stop recognition; it still runs on a.
    EXPECT_EQ(engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512).get().text, "a");
    auto secondKeep = engine.keepModel();
    keep.reset();
    // One keep remains, so the load keeps waiting.
    EXPECT_EQ(loading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    secondKeep.reset();
    loading.get();
    EXPECT_EQ(engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512).get().text, "b");

    engine.unloadModel().get();
    auto keepOfNothing = engine.keepModel();
    // With nothing installed there is nothing to keep, so this load installs at once.
    ASSERT_EQ(engine.loadModel("owner/a").wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512).get().text, "a");
}

// A load waiting for a keep to end is superseded like any other: by a newer load or an unload.
TEST(ASREngine, ALoadWaitingForAKeepIsSupersededByANewerOne) {
    auto a = std::make_shared<ScriptedModel>(), b = std::make_shared<ScriptedModel>();
    a->texts = {"a"};
    b->texts = {"b"};
    ASREngine engine([&](const std::string& id) -> std::shared_ptr<RecognitionModel> {
        if (id == "owner/a") return a;
        return b;
    });
    engine.loadModel("owner/a").get();
    auto keep = engine.keepModel();
    auto waiting = engine.loadModel("owner/b");
    // The newer load replaces the waiting one, which fails as cancelled while the keep is still
    // alive.
    auto newer = engine.loadModel("owner/a");
    try {
        waiting.get();
        ADD_FAILURE() << "the superseded load reported success";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::loadCancelled);
    }
    keep.reset();
    // The newer load installs only after the keep ends.
    newer.get();
    EXPECT_EQ(engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512).get().text, "a");
}

// A background segment's recognition runs beside a hold's: the hold's is answered while the
// segment's is still under way, and the segment's keeps its model, so a load finishing meanwhile
// installs only once it is done. Asked for with no model, it fails as a hold's does.
TEST(ASREngine, AHoldsRecognitionIsAnsweredWhileABackgroundOneRuns) {
    // recognizeInBackground announces its start and waits for release, then goes through recognize
    // so the window is still recorded.
    struct Blocking : ScriptedModel {
        std::promise<void> started, release;
        std::shared_future<void> released = release.get_future().share();
        ASRResult recognizeInBackground(const std::vector<float>& samples, int tokens,
                                        const std::string& field) override {
            started.set_value();
            released.wait();
            ASRResult r = recognize(samples, tokens, field);
            r.text = "segment";
            return r;
        }
    };
    auto blocking = std::make_shared<Blocking>();
    auto other = std::make_shared<ScriptedModel>();
    ASREngine engine([&](const std::string& id) -> std::shared_ptr<RecognitionModel> {
        if (id == "owner/other") return other;
        return blocking;
    });
    // A background recognition with no model fails exactly as a foreground one does.
    EXPECT_EQ(errorOf(engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512, RecognitionPriority::background)),
              "ASR model not loaded");
    engine.loadModel("owner/model").get();
    auto segment = engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512, RecognitionPriority::background);
    // Proceeds only once the background recognition is inside the model.
    blocking->started.get_future().wait();
    auto hold = engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512);
    // The 20 s bound stops a failure from hanging the test; on failure the segment is released so
    // the engine can finish.
    const bool answered = hold.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the hold waited for the segment";
    if (!answered) {
        blocking->release.set_value();
        return;
    }
    // modelRepoId carries the id the model was loaded under.
    EXPECT_EQ(hold.get().modelRepoId, "owner/model");
    auto load = engine.loadModel("owner/other");
    // The running segment keeps its model, so the new load cannot install before it ends.
    EXPECT_EQ(load.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "a load installed beside the running segment";
    blocking->release.set_value();
    const ASRResult r = segment.get();
    EXPECT_EQ(r.text, "segment");
    EXPECT_EQ(r.modelRepoId, "owner/model");
    // With the segment done, the load installs, and later recognitions use the other model.
    load.get();
    EXPECT_EQ(engine.transcribe(std::vector<float>(9000), "auto", {}, {}, 512).get().modelRepoId, "owner/other");
}
