/*
 * Builds one controller per test from the fakes declared here: SetUp makes the permission manager,
 * overlay and history store; services() gathers them into an AppStateServices; makeApp hands that
 * bundle to a new AppState. services() reads modelHub when it is called, so a test sets modelHub
 * first or edits the returned bundle itself. TearDown drops the controller before it uninstalls
 * the fake secret store. installModel and setPermissions arrange disk and permission state before
 * or after the controller exists.
 */
#pragma once
// The controller on fakes for the window tests: a manual clock (permission polling moves only when
// the test advances it), an in-process sound server, secret store and permission probes, no hotkey
// monitor, and a temporary home (settings, model cache, history database). Screenshots go to the
// build's artefacts folder.

#include "app/AppState.h"
#include "base/Clock.h"
#include "core/KeychainHelper.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "output/hotkey/HotkeyManager.h"
#include "output/insert/PasteRoad.h"
#include "output/overlay/OverlayManager.h"
#include "platform/PowerSourceReader.h"
#include "platform/ShellCommandRunner.h"
#include "speech/ModelManager.h"
#include "speech/RecognitionModel.h"
#include "support/ControllerFakes.h"
#include "support/FakeAudioBackend.h"
#include "support/FakePermissionFlagStore.h"
#include "support/FakePermissionProbes.h"
#include "support/FakeSecretStore.h"
#include "support/Harness.h"

#include <QDir>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace talvora::test {

// Returns an empty result for any audio, so recognition never yields text; services() hands one
// out for every model key.
class SilentModel : public RecognitionModel {
public:
    ASRResult recognize(const std::vector<float>&, int, const std::string&) override { return {}; }
};

class WindowPowerReader : public PowerSourceReader {
public:
    // Always reports mains power, and watch() returns false, so no power change is ever announced.
    PowerSource read() override { return PowerSource::ac; }
    bool watch(std::function<void()>) override { return false; }
};

class WindowShell : public ShellCommandRunner {
public:
    void start(const std::string&, const std::vector<std::string>&, Finished finished) override {
        // Finishes every command inside start() itself, before start returns, with the same
        // ShellExit{true, 0, {}}.
        if (finished) finished(ShellExit{true, 0, {}});
    }
};

// The repository installModel uses when no other is given.
inline const std::string baselineRepo = "mlx-community/Qwen3-ASR-0.6B-8bit";

class WindowTest : public ::testing::Test {
protected:
    ScopedXdgHome home;
    ManualClock clock;
    FakeAudioBackend audio;
    FakePermissionProbes probes;
    std::map<std::string, bool> flags;
    // Shared so that KeychainHelper can hold the same store that SetUp installs.
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    FakeClipboardStore clipboardStore;
    FakeClipboardOwner clipboardOwner;
    FakePaste paste;
    WindowShell shell;
    std::unique_ptr<PermissionManager> permissions;
    std::unique_ptr<OverlayManager> overlay;
    std::unique_ptr<LocalHistoryStore> history;
    std::unique_ptr<AppState> app;
    QUrl modelHub; // the model hub the downloads go to (an unreachable one when empty)

    void SetUp() override {
        // Installed first, so that any key read by the objects built below or by the controller
        // reaches the fake store.
        KeychainHelper::setStoreForTesting(secrets);
        permissions = std::make_unique<PermissionManager>(probes.make(),
                                                          std::make_unique<FakePermissionFlagStore>(&flags), &clock);
        overlay = std::make_unique<OverlayManager>(clock);
        // The database lives under the temporary home, and its timestamps follow the manual
        // clock's wall time.
        history = std::make_unique<LocalHistoryStore>((home.data() / "history.db").string(),
                                                      [this] { return clock.wallTime(); });
    }

    void TearDown() override {
        // The controller goes while the fake store is still installed, so anything it does with
        // keys on the way out still reaches that store.
        app.reset();
        KeychainHelper::setStoreForTesting(nullptr);
    }

    AppStateServices services() {
        AppStateServices s;
        s.clock = &clock;
        s.audioBackend = &audio;
        // Any model key loads a SilentModel; a test clears this loader to get the real one.
        s.modelLoader = [](const std::string&) { return std::make_shared<SilentModel>(); };
        s.permissions = permissions.get();
        s.overlay = overlay.get();
        s.shellRunner = &shell;
        // Returns an empty pointer, so the controller runs without a hotkey manager.
        s.makeHotkeyManager = [] { return std::unique_ptr<HotkeyManager>(); };
        s.makePasteRoad = [this](FrontApplicationTracker* windows) {
            return std::make_unique<PasteRoad>(clipboardStore, clipboardOwner, paste, clock, windows);
        };
        s.makePowerReader = [] { return std::make_unique<WindowPowerReader>(); };
        s.putOnClipboard = [](const std::string&) {};
        s.processIdentity = [](pid_t) { return std::optional<std::string>(); };
        s.smartEditBaseURL = "http://127.0.0.1:9/openai";
        s.vadResourceFolders = {home.root() / "no-vad"};
        // A default QUrl is invalid, so a test that never sets modelHub downloads from the
        // loopback fallback.
        s.modelHubBase = modelHub.isValid() ? modelHub : QUrl("http://127.0.0.1:9/");
        s.ownPid = 1000;
        s.monitorNetwork = false;
        s.shutdownJoinSeconds = 2.0;
        return s;
    }

    // bootstrap is passed straight to the controller; services() is built at this moment.
    void makeApp(bool bootstrap = true) { app = std::make_unique<AppState>(*history, bootstrap, services()); }

    void installModel(const std::string& repo = baselineRepo) {
        ModelManager m;
        auto dir = m.downloadFolder(repo);
        // A failed ASSERT here returns from this helper only, not from the test.
        ASSERT_TRUE(dir);
        std::filesystem::create_directories(*dir);
        // Only the folder and an empty marker file are made, with no weights, so the model counts
        // as installed without a real file to load.
        std::ofstream(*dir / ModelManager::markerName).flush();
    }

    void setPermissions(bool mic, bool xtest, bool xinput) {
        probes.mic = mic;
        probes.xtest = xtest;
        probes.xi = xinput;
        // Waits for the permission manager to pick up the new probe answers before the test goes
        // on.
        EXPECT_TRUE(refreshAndWait(*permissions));
    }

    // Saves a picture of the widget as artefacts/<name>.png in the build folder.
    static void screenshot(QWidget& w, const std::string& name) {
        const std::string dir = std::string(TALVORA_BINARY_DIR) + "/artefacts";
        QDir().mkpath(QString::fromStdString(dir));
        // Lets pending layout and paint events run, so the grab shows the widget's current state.
        spinFor(0.05);
        EXPECT_TRUE(w.grab().save(QString::fromStdString(dir + "/" + name + ".png"))) << name;
    }
};

} // namespace talvora::test
