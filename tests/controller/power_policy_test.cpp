// The power policy: the time-out in force (scene, battery, mains), the idle timer after a
// transcript, the heartbeat, what suspended and running do to capture and listening, and the real
// power sources (the kernel's power_supply files; UPower on the harness's mock system bus).

#include "ControllerFixture.h"

#include "core/PowerMonitor.h"
#include "platform/power/PowerSourceReaders.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

// A power source the test flips; it has no change notifications, so the monitor re-reads it every 30 s.
class SwitchablePowerReader : public PowerSourceReader {
public:
    explicit SwitchablePowerReader(std::shared_ptr<std::atomic<PowerSource>> s) : source(std::move(s)) {}
    std::shared_ptr<std::atomic<PowerSource>> source; // read on the monitor's worker
    PowerSource read() override { return source->load(); }
    bool watch(std::function<void()>) override { return false; }
};

class PowerPolicyRules : public ControllerTest {
protected:
    std::shared_ptr<std::atomic<PowerSource>> source = std::make_shared<std::atomic<PowerSource>>(PowerSource::ac);
    std::function<std::unique_ptr<PowerSourceReader>()> reader = [this] {
        return std::make_unique<SwitchablePowerReader>(source);
    };

    void start() {
        installModel();
        auto s = services();
        s.makePowerReader = reader;
        app = std::make_unique<AppState>(*history, true, s);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
        spinFor(0.05);
    }
    bool running() { return !app->backgroundSuspended() && app->bgListeningActive(); }
    bool suspended() { return app->backgroundSuspended() && !app->bgListeningActive(); }
    bool capturing() { return app->audioCaptureManager().isCapturing(); }
    void flip(PowerSource s) {
        *source = s;
        advance(30.0, 0.5); // the monitor's re-read, which is in a moment later
        ASSERT_TRUE(waitUntil([&] { return app->powerMonitor().powerSource() == s; }));
        spinFor(0.02);
    }
    // One hold with speech, delivered to the history.
    void hold() {
        front->front = FrontApplication{editorPid, 1, "editor"};
        const size_t before = rows().size();
        app->holdKeyDown();
        advance(0.24); // held alone for a glance: its bubble shows
        ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
        speak(1.0);
        app->holdKeyUp();
        ASSERT_TRUE(waitUntil([&] { return rows().size() > before; }));
        advance(0.3);
    }
};

TEST_F(PowerPolicyRules, OnMainsListeningRunsWithoutAnIdleTimerAndOnBatteryItIsSuspended) {
    start();
    ASSERT_TRUE(waitUntil([&] { return running() && capturing(); }));
    EXPECT_EQ(app->powerMonitor().powerSource(), PowerSource::ac);
    EXPECT_TRUE(std::isinf(app->acTimeoutMinutes()));
    EXPECT_TRUE(rows().empty()); // running with no transcript: no idle time to count
    advance(3600, 5); // never suspends
    EXPECT_TRUE(running());

    flip(PowerSource::battery);
    EXPECT_TRUE(suspended());
    EXPECT_FALSE(capturing());
    EXPECT_FALSE(audio.streaming());

    flip(PowerSource::ac);
    ASSERT_TRUE(waitUntil([&] { return running() && capturing(); }));
}

TEST_F(PowerPolicyRules, AFiniteTimeOutRunsFromEachTranscriptUntilItsIdleTimerFires) {
    start();
    app->setACTimeoutMinutes(10);
    EXPECT_TRUE(suspended()); // no transcript yet in this run
    hold();
    ASSERT_TRUE(running());
    advance(240, 1); // four minutes on, a second transcript restarts the clock
    hold();
    advance(590, 1);
    EXPECT_TRUE(running());
    advance(15, 1);
    EXPECT_TRUE(suspended());
    EXPECT_FALSE(capturing());
}

TEST_F(PowerPolicyRules, TheScenesTimeOutOverridesTheSources) {
    start();
    ASSERT_TRUE(running());
    ASRScene quiet;
    quiet.id = "quiet";
    quiet.name = "Quiet";
    quiet.idleTimeoutMinutes = 0.0;
    app->setCustomScenes({quiet});
    app->setSelectedSceneId("quiet");
    EXPECT_TRUE(suspended());
    app->setSelectedSceneId("clean"); // no time-out of its own: the mains one
    EXPECT_TRUE(running());
}

TEST_F(PowerPolicyRules, WithTheSwitchOffNothingIsResumedOrSuspended) {
    start();
    app->setEnabled(false);
    EXPECT_FALSE(app->backgroundSuspended());
    EXPECT_FALSE(app->bgListeningActive());
    flip(PowerSource::battery);
    flip(PowerSource::ac);
    advance(60, 1);
    EXPECT_FALSE(app->backgroundSuspended());
    EXPECT_FALSE(app->bgListeningActive());
    EXPECT_FALSE(capturing());
}

TEST_F(PowerPolicyRules, StoredOffStartsUnsuspendedAndSwitchingOnLetsThePolicyDecide) {
    prefs().save("enabled", false);
    *source = PowerSource::battery;
    start();
    EXPECT_FALSE(app->enabled());
    EXPECT_FALSE(app->backgroundSuspended()) << "off is not suspended";
    advance(60, 1);
    EXPECT_FALSE(app->backgroundSuspended());
    app->setEnabled(true); // on battery: the policy suspends at once
    EXPECT_TRUE(suspended());
    EXPECT_EQ(app->powerMonitor().powerSource(), PowerSource::battery);
    EXPECT_TRUE(waitUntil([&] { return !capturing() && !audio.streaming(); }));
    flip(PowerSource::ac);
    ASSERT_TRUE(waitUntil([&] { return running() && capturing(); }));
}

TEST_F(PowerPolicyRules, WhileSuspendedAHoldGivesCaptureBackWhenItEnds) {
    *source = PowerSource::battery; // default battery time-out 0
    start();
    ASSERT_TRUE(suspended());
    EXPECT_FALSE(capturing());
    hold();
    ASSERT_TRUE(waitUntil([&] { return !capturing(); }));
    EXPECT_TRUE(suspended());
}

// Capture runs exactly while background listening runs or a hold needs it: on battery, with
// listening suspended, every way a hold ends gives the microphone back at once (the manual clock
// stands still, so no heartbeat comes to the rescue).
TEST_F(PowerPolicyRules, WhileSuspendedEveryWayAHoldEndsGivesTheMicrophoneBackAtOnce) {
    struct Case {
        const char* name;
        std::function<void()> hold;
    };
    const Case cases[] = {
        {"the key is released while capture still starts",
         [&] {
             audio.holdOpens(true);
             app->holdKeyDown();
             advance(0.14);
             ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1; }));
             app->holdKeyUp();
             audio.holdOpens(false);
         }},
        {"a hold whose transcript is stored", [&] { hold(); }},
        {"a hold that hears nothing",
         [&] {
             loader.texts[baselineRepo] = "";
             app->holdKeyDown();
             advance(0.24); // held alone for a glance: its bubble shows
             ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
             app->holdKeyUp();
             ASSERT_TRUE(waitUntil([&] { return overlayText() == "No speech detected"; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *source = PowerSource::battery; // default battery time-out 0
        start();
        ASSERT_TRUE(suspended());
        ASSERT_FALSE(capturing());
        c.hold();
        ASSERT_TRUE(waitUntil([&] { return audio.opens() > 0 && !app->isStartingAudioCapture(); }));
        spinFor(0.2);
        EXPECT_TRUE(waitUntil([&] { return !capturing() && !audio.streaming(); })) << logSinceStart();
        EXPECT_FALSE(app->isHolding());
        EXPECT_TRUE(suspended());

        app.reset();
        loader.texts.erase(baselineRepo);
        logStart = std::filesystem::file_size(AppLogger::shared().logURL());
    }
}

TEST_F(PowerPolicyRules, TheKernelsPowerSupplyFilesServeWhenUPowerIsAbsent) {
    const fs::path sys = home.root() / "sys";
    const fs::path ac = sys / "class/power_supply/AC";
    const fs::path bat = sys / "class/power_supply/BAT0";
    fs::create_directories(ac);
    fs::create_directories(bat);
    auto write = [](const fs::path& p, const std::string& v) { std::ofstream(p) << v << "\n"; };
    write(ac / "type", "Mains");
    write(ac / "online", "1");
    write(bat / "type", "Battery");
    write(bat / "status", "Charging");
    reader = [sys] { return makeSysfsReader(sys.string()); };
    start();
    ASSERT_TRUE(running());

    write(ac / "online", "0");
    write(bat / "status", "Discharging");
    advance(30.0, 0.5);
    EXPECT_TRUE(waitUntil([&] { return suspended(); }));
    EXPECT_EQ(app->powerMonitor().powerSource(), PowerSource::battery);
    EXPECT_EQ(app->batteryTimeoutMinutes(), 0.0);
    EXPECT_TRUE(waitUntil([&] { return !capturing(); }));
}

// The source is read off the main thread, and may take a while to come in (UPower on a slow system
// bus): until it does, the policy starts nothing, so a machine on battery never opens the
// microphone for background listening at start-up.
TEST_F(PowerPolicyRules, NothingStartsBeforeTheFirstReadOfTheSource) {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::atomic<bool> answered{false};
    };
    auto gate = std::make_shared<Gate>();
    class SlowBattery : public PowerSourceReader {
    public:
        explicit SlowBattery(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
        std::shared_ptr<Gate> gate;
        PowerSource read() override {
            std::unique_lock lock(gate->m);
            gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->open; });
            gate->answered = true;
            return PowerSource::battery;
        }
        bool watch(std::function<void()>) override { return false; }
    };
    reader = [gate] { return std::make_unique<SlowBattery>(gate); };
    start();
    spinFor(0.1);
    EXPECT_FALSE(gate->answered) << "the controller came up while the read still waited";
    EXPECT_FALSE(capturing());
    EXPECT_FALSE(app->bgListeningActive());
    EXPECT_EQ(app->powerMonitor().powerSource(), PowerSource::unknown);
    EXPECT_EQ(audio.opens(), 0);
    {
        std::lock_guard lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(waitUntil([&] { return app->powerMonitor().powerSource() == PowerSource::battery; }));
    ASSERT_TRUE(waitUntil([&] { return suspended(); }));
    spinFor(0.1);
    EXPECT_TRUE(suspended());
    EXPECT_FALSE(capturing());
    EXPECT_EQ(audio.opens(), 0) << "the microphone was opened for listening on battery";
}

class PowerPolicyOnSystemBus : public PowerPolicyRules {
protected:
    static int ctl(const std::string& args) { return std::system(("sysbus-ctl " + args + " >/dev/null").c_str()); }
    void TearDown() override {
        ctl("on-battery false");
        PowerPolicyRules::TearDown();
    }
};

TEST_F(PowerPolicyOnSystemBus, UnpluggingSuspendsAndPluggingInResumes) {
    TALVORA_REQUIRE(systemBus);
    ASSERT_EQ(ctl("on-battery false"), 0);
    reader = [] { return makeDefaultPowerSourceReader(); }; // the application's own
    start();
    ASSERT_TRUE(waitUntil([&] { return running(); }));
    ASSERT_EQ(ctl("on-battery true"), 0);
    ASSERT_TRUE(waitUntil([&] { return suspended(); })); // delivered by UPower's signal, no re-read
    EXPECT_TRUE(waitUntil([&] { return !capturing(); })); // the stop runs on the audio worker
    ASSERT_EQ(ctl("on-battery false"), 0);
    ASSERT_TRUE(waitUntil([&] { return running() && capturing(); }));
    EXPECT_EQ(app->powerMonitor().powerSource(), PowerSource::ac);
}

} // namespace
} // namespace talvora::test
