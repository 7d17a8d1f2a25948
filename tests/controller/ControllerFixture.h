#pragma once
// The controller on fakes: a manual clock, an in-memory sound server, secret store, clipboard,
// paste keystroke and front application, a speech model that answers with a set text, and a
// temporary home (settings, model cache, history database).

#include "app/AppState.h"
#include "base/Clock.h"
#include "core/AppLogger.h"
#include "core/KeychainHelper.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "core/PreferencesManager.h"
#include "output/hotkey/HotkeyManager.h"
#include "output/insert/TextInserter.h"
#include "output/overlay/OverlayManager.h"
#include "output/overlay/OverlayWindows.h"
#include "platform/ClipboardAccess.h"
#include "platform/FrontApplication.h"
#include "platform/PowerSourceReader.h"
#include "platform/ShellCommandRunner.h"
#include "speech/ASREngine.h"
#include "speech/AudioCaptureManager.h"
#include "speech/ModelManager.h"
#include "speech/RecognitionModel.h"
#include "controller/ControllerAudioBackend.h"
#include "support/Harness.h"

#include <QLabel>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace talvora::test {

class MemorySecretStore : public SecretStore {
public:
    std::map<std::string, std::string> items;
    SecretResult store(const std::string& s, const std::string& a, const std::string& v) override {
        items[s + "/" + a] = v;
        return {};
    }
    SecretLookup lookup(const std::string& s, const std::string& a) override {
        auto it = items.find(s + "/" + a);
        if (it == items.end())
            return {SecretStatus::notFound, std::nullopt, ""};
        return {SecretStatus::ok, it->second, ""};
    }
    SecretResult remove(const std::string& s, const std::string& a) override {
        items.erase(s + "/" + a);
        return {};
    }
};

// Answers every recognition with the text set for its repository.
class FakeModel : public RecognitionModel {
public:
    explicit FakeModel(std::string text) : text_(std::move(text)) {}
    ASRResult recognize(const std::vector<float>& samples, int, const std::string&) override {
        ++calls;
        lastSamples = samples.size();
        ASRResult r;
        r.text = text_;
        return r;
    }
    std::atomic<int> calls{0};
    std::atomic<size_t> lastSamples{0};

private:
    std::string text_;
};

// Loads FakeModels; a repository can fail a number of times, or wait until released.
class FakeLoader {
public:
    std::map<std::string, std::string> texts; // repo -> recognised text
    std::map<std::string, int> failuresLeft;
    std::string failureText = "connection reset by peer";
    std::set<std::string> held;

    RecognitionModelLoader loader() {
        return [this](const std::string& repo) -> std::shared_ptr<RecognitionModel> {
            {
                std::unique_lock lock(mutex);
                loads.push_back(repo);
                cv.wait(lock, [&] { return !held.count(repo); });
                if (failuresLeft[repo] > 0) {
                    --failuresLeft[repo];
                    throw std::runtime_error(failureText);
                }
            }
            auto it = texts.find(repo);
            return std::make_shared<FakeModel>(it == texts.end() ? "hello world" : it->second);
        };
    }
    void hold(const std::string& repo) {
        std::lock_guard lock(mutex);
        held.insert(repo);
    }
    void release(const std::string& repo) {
        std::lock_guard lock(mutex);
        held.erase(repo);
        cv.notify_all();
    }
    int loadCount() {
        std::lock_guard lock(mutex);
        return static_cast<int>(loads.size());
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> loads;
};

class FakeClipboardStore : public ClipboardStore {
public:
    ClipboardSnapshot contents{{"text/plain", "user text"}};
    ClipboardSnapshot snapshot() override { return contents; }
    void restore(const ClipboardSnapshot& s) override {
        contents = s;
        ++restores;
    }
    int restores = 0;
};

class FakeClipboardOwner : public ClipboardOwner {
public:
    bool own(const QByteArray& utf8Text) override {
        text_ = utf8Text;
        owns_ = true;
        return true;
    }
    bool owns() const override { return owns_; }
    QByteArray text() const override { return text_; }
    QByteArray text_;
    bool owns_ = false;
};

class FakePaste : public PasteKeystroke {
public:
    bool ok = true;
    int pastes = 0;
    bool sendPaste() override {
        ++pastes;
        return ok;
    }
};

class FakeFrontApps : public FrontApplicationTracker {
public:
    std::optional<FrontApplication> front;
    std::vector<pid_t> activations;
    std::optional<FrontApplication> frontmost() override { return front; }
    std::optional<FrontApplication> lastExternal() const override { return std::nullopt; }
    bool activate(pid_t pid) override {
        activations.push_back(pid);
        return true;
    }
    void activated(pid_t pid, std::string cls = "app") {
        FrontApplication a{pid, 1, std::move(cls)};
        front = a;
        if (onActivated)
            onActivated(a);
    }
};

class FakePowerReader : public PowerSourceReader {
public:
    explicit FakePowerReader(PowerSource s) : source(s) {}
    PowerSource source;
    PowerSource read() override { return source; }
    bool watch(std::function<void()>) override { return false; }
};

class NullShell : public ShellCommandRunner {
public:
    std::vector<std::string> commands;
    void start(const std::string& command, const std::vector<std::string>&, Finished finished) override {
        commands.push_back(command);
        if (finished)
            finished(ShellExit{true, 0, {}});
    }
};

struct PermissionSwitches {
    std::shared_ptr<bool> mic = std::make_shared<bool>(true);
    std::shared_ptr<bool> xtest = std::make_shared<bool>(true);
    std::shared_ptr<bool> xinput = std::make_shared<bool>(true);
};

class MemoryFlags : public PermissionFlagStore {
public:
    std::set<std::string> flags;
    bool flag(const std::string& key) const override { return flags.count(key) > 0; }
    void setFlag(const std::string& key) override { flags.insert(key); }
};

constexpr pid_t ownPid = 1000;
constexpr pid_t editorPid = 4242;
inline const std::string baselineRepo = "mlx-community/Qwen3-ASR-0.6B-8bit";

class ControllerTest : public ::testing::Test {
protected:
    ScopedXdgHome home;
    ManualClock clock;
    ControllerAudioBackend audio;
    FakeLoader loader;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    FakeClipboardStore clipboardStore;
    FakeClipboardOwner clipboardOwner;
    FakePaste paste;
    std::shared_ptr<FakeFrontApps> front = std::make_shared<FakeFrontApps>();
    NullShell shell;
    PermissionSwitches switches;
    std::unique_ptr<PermissionManager> permissions;
    std::unique_ptr<OverlayManager> overlay;
    std::unique_ptr<LocalHistoryStore> history;
    std::unique_ptr<AppState> app;
    PowerSource powerSource = PowerSource::ac;
    std::map<pid_t, std::string> identities; // pid -> what processIdentity reports
    std::vector<std::string> clipboardFallback;
    std::string chatBaseURL = "http://127.0.0.1:9/openai";
    std::uintmax_t logStart = 0;

    void SetUp() override {
        KeychainHelper::setStoreForTesting(secrets);
        AppLogger::shared().flush();
        std::error_code ec;
        logStart = std::filesystem::file_size(AppLogger::shared().logURL(), ec);
        if (ec)
            logStart = 0;
        PermissionProbes probes;
        auto s = switches;
        probes.microphoneAvailable = [s] { return *s.mic; };
        probes.hasXTest = [s] { return *s.xtest; };
        probes.hasXInput22 = [s] { return *s.xinput; };
        permissions = std::make_unique<PermissionManager>(probes, std::make_unique<MemoryFlags>(), &clock);
        overlay = std::make_unique<OverlayManager>(clock);
        history = std::make_unique<LocalHistoryStore>((home.data() / "history.db").string(),
                                                      [this] { return clock.wallTime(); });
        identities[editorPid] = "editor-1";
    }

    void TearDown() override {
        app.reset();
        KeychainHelper::setStoreForTesting(nullptr);
    }

    PreferencesManager prefs() { return PreferencesManager(); }

    void installModel(const std::string& repo = baselineRepo) {
        ModelManager m;
        auto dir = m.downloadFolder(repo);
        ASSERT_TRUE(dir);
        std::filesystem::create_directories(*dir);
        std::ofstream(*dir / ModelManager::markerName).flush();
    }

    AppStateServices services() {
        AppStateServices s;
        s.clock = &clock;
        s.audioBackend = &audio;
        s.modelLoader = loader.loader();
        s.permissions = permissions.get();
        s.overlay = overlay.get();
        s.shellRunner = &shell;
        s.frontApplications = front;
        s.makeHotkeyManager = [] { return std::unique_ptr<HotkeyManager>(); };
        s.makeTextInserter = [this] {
            return std::make_unique<TextInserter>(clipboardStore, clipboardOwner, paste, clock);
        };
        s.makePowerReader = [this] { return std::make_unique<FakePowerReader>(powerSource); };
        s.putOnClipboard = [this](const std::string& t) { clipboardFallback.push_back(t); };
        s.processIdentity = [this](pid_t pid) -> std::optional<std::string> {
            auto it = identities.find(pid);
            if (it == identities.end())
                return std::nullopt;
            return it->second;
        };
        s.smartEditBaseURL = chatBaseURL;
        s.vadResourceFolders = {home.root() / "no-vad"};
        s.ownPid = ownPid;
        s.monitorNetwork = false;
        s.shutdownJoinSeconds = 2.0;
        return s;
    }

    void makeApp(bool bootstrap = true) { app = std::make_unique<AppState>(*history, bootstrap, services()); }

    // Started with the default model installed, loaded and ready.
    void makeReadyApp() {
        installModel();
        makeApp(true);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    }

    std::string logSinceStart() {
        AppLogger::shared().flush();
        std::ifstream in(AppLogger::shared().logURL(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        return logStart <= all.size() ? all.substr(logStart) : all;
    }
    bool logged(const std::string& text) { return logSinceStart().find(text) != std::string::npos; }
    bool waitLogged(const std::string& text, double seconds = 5.0) {
        return waitUntil([&] { return logged(text); }, seconds);
    }

    std::string overlayText() {
        spinFor(0.01);
        auto* w = overlay->bubbleWindow();
        return w ? w->textLabel()->text().toStdString() : std::string();
    }

    // Moves the manual clock in small steps, letting the event loop run between them.
    void advance(double seconds, double step = 0.02) {
        for (double t = 0; t < seconds - 1e-9; t += step) {
            clock.advance(std::min(step, seconds - t));
            spinFor(0.002);
        }
    }

    std::vector<TranscriptItem> rows() {
        HistoryQuery q;
        q.limit = 50;
        return history->fetch(q);
    }

    // One second of a tone in 4096-sample blocks.
    void speak(double seconds = 1.0) {
        std::vector<float> block(4096);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = 0.2f * static_cast<float>((i % 40) < 20 ? 1 : -1);
        for (double t = 0; t < seconds; t += 4096.0 / 16000.0)
            ASSERT_TRUE(audio.deliver(block));
    }
};

} // namespace talvora::test
