#pragma once
// The controller on fakes: a manual clock, an in-memory sound server, secret store, clipboard,
// paste keystroke and front application, a speech model that answers with a set text, and a
// temporary home (settings, model cache, history database). The notices the controller shows are
// recorded as it shows them.

#include "app/AppState.h"
#include "base/Clock.h"
#include "controller/ControllerAudioBackend.h"
#include "core/AppLogger.h"
#include "core/KeychainHelper.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "core/PreferencesManager.h"
#include "models/FakeModelHub.h"
#include "output/hotkey/HotkeyManager.h"
#include "output/insert/PasteRoad.h"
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
#include "support/ControllerFakes.h"
#include "support/FakePermissionProbes.h"
#include "support/Harness.h"

#include <QLabel>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace talvora::test {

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
    std::mutex noticeMutex_; // the notices, declared before the controller that shows them
    std::vector<AppNotice> notices_;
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
        if (ec) logStart = 0;
        PermissionProbes probes;
        auto s = switches;
        probes.microphoneAvailable = [s] {
            if (*s.duringMicrophoneCheck) (*s.duringMicrophoneCheck)();
            return *s.mic;
        };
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
        // No keychain call of this test is left to run over the next test's files.
        KeychainHelper::waitForBackgroundCalls(10.0);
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
        paste.clock = &clock;
        paste.readFrom = &clipboardOwner;
        s.makePasteRoad = [this](FrontApplicationTracker* windows) {
            return std::make_unique<PasteRoad>(clipboardStore, clipboardOwner, paste, clock, windows);
        };
        s.makePowerReader = [this] { return std::make_unique<FakePowerReader>(powerSource); };
        s.putOnClipboard = [this](const std::string& t) { clipboardFallback.push_back(t); };
        s.processIdentity = [this](pid_t pid) -> std::optional<std::string> {
            auto it = identities.find(pid);
            if (it == identities.end()) return std::nullopt;
            return it->second;
        };
        s.smartEditBaseURL = chatBaseURL;
        s.vadResourceFolders = {home.root() / "no-vad"};
        s.ownPid = ownPid;
        s.monitorNetwork = false;
        s.shutdownJoinSeconds = 2.0;
        s.noticeObserver = [this](const AppNotice& n) {
            std::lock_guard lock(noticeMutex_);
            notices_.push_back(n);
        };
        return s;
    }

    void makeApp(bool bootstrap = true) { app = std::make_unique<AppState>(*history, bootstrap, services()); }

    // Started with the default model installed, loaded and ready.
    void makeReadyApp() {
        installModel();
        makeApp(true);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    }
    // ... with capture running and no start still on its way.
    void startReady() {
        makeReadyApp();
        ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
    }

    // Key down, recording, and held alone for a glance: its bubble shows (no window is raised yet:
    // it may still be a chord).
    void keyDown() {
        app->holdKeyDown();
        advance(0.14);
        for (int i = 0; i < 10 && !app->isHolding(); ++i) advance(0.02);
        ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
    }
    // ... and held alone past the first second: a dictation, with its window raised and its bubble.
    void dictate() {
        keyDown();
        advance(0.9);
    }

    // The log since the test began: for the tests whose subject is the log itself (its lines, what
    // never reaches it above debug level) and for the message of a failed assertion.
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

    // The notices shown since the test began (or since clearNotices()), in order.
    std::vector<AppNotice> notices() {
        std::lock_guard lock(noticeMutex_);
        return notices_;
    }
    void clearNotices() {
        std::lock_guard lock(noticeMutex_);
        notices_.clear();
    }
    // How many notices with this title, and with this message when one is given.
    int noticeCount(const std::string& title, const std::optional<std::string>& message = std::nullopt) {
        int n = 0;
        for (const auto& notice : notices()) n += notice.title == title && (!message || notice.message == *message);
        return n;
    }
    bool noticed(const std::string& title, const std::optional<std::string>& message = std::nullopt) {
        return noticeCount(title, message) > 0;
    }
    bool waitNoticed(const std::string& title, const std::optional<std::string>& message = std::nullopt,
                     double seconds = 5.0) {
        return waitUntil([&] { return noticed(title, message); }, seconds);
    }
    // The one notice with this title (fails the test when there is not exactly one).
    AppNotice theNotice(const std::string& title) {
        std::vector<AppNotice> found;
        for (const auto& notice : notices())
            if (notice.title == title) found.push_back(notice);
        EXPECT_EQ(found.size(), 1u) << "notices titled " << title;
        return found.empty() ? AppNotice{} : found.front();
    }

    // The words the bubble shows; where its lines break depends on the screen's width.
    std::string overlayText() {
        spinFor(0.01);
        auto* w = overlay->bubbleWindow();
        return w ? w->textLabel()->text().replace(QChar('\n'), QChar(' ')).toStdString() : std::string();
    }

    // Moves the manual clock in small steps, letting the event loop run between them.
    void advance(double seconds, double step = 0.02) {
        for (double t = 0; t < seconds - 1e-9; t += step) {
            clock.advance(std::min(step, seconds - t));
            spinFor(0.002);
        }
    }
    // Lets waits and polls run: the manual clock in steps while the event loop turns, until done.
    bool advanceUntil(const std::function<bool()>& done, double maxSeconds = 20.0) {
        return advanceClockUntil(clock, done, 0.1, maxSeconds);
    }

    bool cached(const std::string& repo) { return ModelManager().isCached(repo); }
    // How many download attempts of a repository the hub saw: each attempt first resolves the
    // revision it downloads.
    static int attempts(const FakeModelHub& hub, const std::string& repo) {
        const QByteArray revision = QByteArray::fromStdString("/api/models/" + repo + "/revision/main");
        int n = 0;
        for (const auto& r : hub.apiRequests()) n += r.path == revision;
        return n;
    }

    std::vector<TranscriptItem> rows() {
        HistoryQuery q;
        q.limit = 50;
        return history->fetch(q);
    }

    // One second of a tone in 4096-sample blocks.
    void speak(double seconds = 1.0) {
        std::vector<float> block(4096);
        for (size_t i = 0; i < block.size(); ++i) block[i] = 0.2f * static_cast<float>((i % 40) < 20 ? 1 : -1);
        for (double t = 0; t < seconds; t += 4096.0 / 16000.0) ASSERT_TRUE(audio.deliver(block));
    }
};

} // namespace talvora::test
