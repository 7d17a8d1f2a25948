// The three statuses from the live desktop (and with pieces missing), the asked flags and polling.
#include "base/Clock.h"
#include "base/MainThread.h"
#include "core/PermissionManager.h"
#include "platform/pulse/PulseAudioBackend.h"
#include "platform/x11/X11Capabilities.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

using namespace talvora;

namespace {

struct MemoryFlags : PermissionFlagStore {
    std::map<std::string, bool>* values;
    explicit MemoryFlags(std::map<std::string, bool>* v) : values(v) {}
    bool flag(const std::string& key) const override { return values->count(key) && values->at(key); }
    void setFlag(const std::string& key) override { (*values)[key] = true; }
};

// Checks may run on the manager's worker thread.
struct Probes {
    std::atomic<bool> mic{true}, xtest{true}, xi{true};
    std::atomic<int> calls{0}, callsOnMain{0};
    PermissionProbes make() {
        PermissionProbes p;
        p.microphoneAvailable = [this] {
            ++calls;
            if (isMainThread()) ++callsOnMain;
            return mic.load();
        };
        p.hasXTest = [this] { return xtest.load(); };
        p.hasXInput22 = [this] { return xi.load(); };
        return p;
    }
};

} // namespace

TEST(PermissionTypes, RawTextsRoundTrip) {
    EXPECT_EQ(permissionTypeFromRaw("Input Monitoring"), PermissionType::inputMonitoring);
    EXPECT_EQ(permissionTypeFromRaw("Microphone"), PermissionType::microphone);
    EXPECT_FALSE(permissionTypeFromRaw("microphone"));
    EXPECT_FALSE(permissionTypeFromRaw(""));
    EXPECT_STREQ(permissionStatusName(PermissionStatus::notDetermined), "notDetermined");
}

// The session type comes from the two variables a desktop session sets; either one tells Wayland.
TEST(DisplayCapabilities, AWaylandSessionIsToldByEitherVariable) {
    const struct {
        const char* sessionType;
        const char* waylandDisplay;
        bool wayland;
    } cases[] = {
        {nullptr, nullptr, false},   {"x11", nullptr, false},    {"tty", "", false},
        {"wayland", nullptr, true},  {"x11", "wayland-0", true}, {nullptr, "wayland-1", true},
        {"Wayland", nullptr, false}, // the variable's value is lower case
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWaylandSession(c.sessionType, c.waylandDisplay), c.wayland)
            << (c.sessionType ? c.sessionType : "(unset)") << " / "
            << (c.waylandDisplay ? c.waylandDisplay : "(unset)");
}

// In a Wayland session XWayland's XTest and XInput 2.2 reach X11 programs only: a key access is granted
// while a back end of the session serves it, and then names it; where none does, it says why. On X11
// the session's back ends change nothing.
TEST(PermissionManager, AWaylandSessionGrantsAKeyAccessOnlyWhileABackEndServesIt) {
    std::map<std::string, bool> flags;
    Probes probes; // the display offers XTest and XInput 2.2
    ManualClock clock;
    SessionBackends backends;
    backends.holdKey = {"desktop shortcut (GlobalShortcuts portal), bound to Pause", ""};
    backends.paste = {"", "The desktop did not let Talvora send keys."};
    for (bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "Wayland" : "X11");
        PermissionProbes p = probes.make();
        p.waylandSession = [wayland] { return wayland; };
        p.sessionBackends = [&] { return backends; };
        PermissionManager pm(p, std::make_unique<MemoryFlags>(&flags), &clock);
        EXPECT_EQ(pm.waylandSession(), wayland);
        EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::granted);
        EXPECT_EQ(pm.accessibilityStatus(), wayland ? PermissionStatus::denied : PermissionStatus::granted);
        EXPECT_EQ(pm.servedBy(PermissionType::inputMonitoring), wayland ? backends.holdKey.backend : "");
        EXPECT_EQ(pm.whyNotServed(PermissionType::accessibility), wayland ? backends.paste.whyNone : "");
        EXPECT_EQ(pm.whyNotServed(PermissionType::inputMonitoring), "");
        EXPECT_EQ(pm.servedBy(PermissionType::microphone), "");
        EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::granted) << "the microphone works the same";
    }

    // The desktop's grant comes later (its dialog answered): the next check shows the paste granted.
    PermissionProbes p = probes.make();
    p.waylandSession = [] { return true; };
    p.sessionBackends = [&] { return backends; };
    PermissionManager pm(p, std::make_unique<MemoryFlags>(&flags), &clock);
    EXPECT_FALSE(pm.allPermissionsGranted());
    backends.paste = {"desktop keyboard (RemoteDesktop portal)", ""};
    bool refreshed = false;
    pm.refreshAllPermissions([&] { refreshed = true; });
    ASSERT_TRUE(talvora::test::waitUntil([&] { return refreshed; }));
    EXPECT_EQ(pm.accessibilityStatus(), PermissionStatus::granted);
    EXPECT_TRUE(pm.allPermissionsGranted());
    // Every capability is named in the session's notice, served or not.
    const std::string notice = waylandSessionNotice(pm.sessionBackends());
    for (const char* line : {"\nHold key: desktop shortcut", "\nPaste: desktop keyboard", "\nClipboard: none.",
                             "\nPreview bubble: none.", "\nFront window: none."})
        EXPECT_NE(notice.find(line), std::string::npos) << line << " in " << notice;
}

TEST(PermissionManager, InputMonitoringReadsDeniedOnceAsked) {
    std::map<std::string, bool> flags;
    Probes probes;
    probes.xi = false;
    ManualClock clock;
    PermissionManager pm(probes.make(), std::make_unique<MemoryFlags>(&flags), &clock);
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::granted);
    EXPECT_EQ(pm.accessibilityStatus(), PermissionStatus::granted);
    EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::notDetermined);
    EXPECT_FALSE(pm.allPermissionsGranted());

    bool answered = false;
    pm.requestPermission(PermissionType::inputMonitoring, [&] { answered = true; });
    ASSERT_TRUE(test::waitUntil([&] { return answered; }, 2.0));
    EXPECT_TRUE(flags["inputMonitoringPermissionRequested"]);
    EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::notDetermined); // re-checked 0.5 s later
    clock.advance(0.5);
    EXPECT_TRUE(test::waitUntil([&] { return pm.inputMonitoringStatus() == PermissionStatus::denied; }, 2.0));

    // The display gains XInput 2.2 (another session): the next poll sees it.
    pm.startMonitoringPermissions();
    pm.startMonitoringPermissions(); // still one timer
    EXPECT_EQ(clock.pendingTimers(), 1u);
    probes.xi = true;
    clock.advance(2.0);
    EXPECT_TRUE(test::waitUntil([&] { return pm.inputMonitoringStatus() == PermissionStatus::granted; }, 2.0));
    EXPECT_TRUE(pm.allPermissionsGranted());
    pm.stopMonitoringPermissions();
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(PermissionManager, MicrophoneRequestRechecksAndRecordsTheFlag) {
    std::map<std::string, bool> flags;
    Probes probes;
    probes.mic = false;
    ManualClock clock;
    PermissionManager pm(probes.make(), std::make_unique<MemoryFlags>(&flags), &clock);
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::denied);
    EXPECT_FALSE(pm.hasRequestedMicrophone());
    int answers = 0;
    auto request = [&] {
        const int before = answers;
        pm.requestPermission(PermissionType::microphone, [&] { ++answers; });
        return test::waitUntil([&] { return answers > before; }, 2.0);
    };
    ASSERT_TRUE(request()); // asking grants nothing
    EXPECT_TRUE(pm.hasRequestedMicrophone());
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::denied);
    probes.mic = true; // a microphone was plugged in
    ASSERT_TRUE(request());
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::granted);

    // Already granted: only refreshes, and observers hear of the refresh even without a change.
    int refreshed = 0, changed = 0;
    QObject::connect(&pm, &PermissionManager::permissionsRefreshed, [&] { ++refreshed; });
    QObject::connect(&pm, &PermissionManager::microphoneStatusChanged, [&] { ++changed; });
    ASSERT_TRUE(request());
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(changed, 0);
}

TEST(PermissionManager, LiveDesktopGrantsAll) {
    TALVORA_REQUIRE(x11);
    TALVORA_REQUIRE(pulse);
    auto caps = probeX11Capabilities();
    EXPECT_TRUE(caps.hasXTest);
    EXPECT_TRUE(caps.hasXInput22);
    std::map<std::string, bool> flags;
    PermissionManager pm(PermissionProbes::system(), std::make_unique<MemoryFlags>(&flags));
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::granted);
    EXPECT_EQ(pm.accessibilityStatus(), PermissionStatus::granted);
    EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::granted);
    EXPECT_TRUE(pm.allPermissionsGranted());
}

TEST(PermissionManager, MissingDisplayAndDeadSoundServer) {
    auto caps = probeX11Capabilities(":987"); // no such display
    EXPECT_FALSE(caps.displayOpened);
    EXPECT_FALSE(caps.hasXTest);
    EXPECT_FALSE(caps.hasXInput22);

    const char* old = std::getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/talvora-no-server", 1);
    auto backend = std::make_shared<PulseAudioBackend>();
    PermissionProbes probes;
    probes.microphoneAvailable = [backend] { return backend->listSources().has_value(); };
    probes.hasXTest = [] { return probeX11Capabilities(":987").hasXTest; };
    probes.hasXInput22 = [] { return probeX11Capabilities(":987").hasXInput22; };
    std::map<std::string, bool> flags;
    PermissionManager pm(probes, std::make_unique<MemoryFlags>(&flags));
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::denied);
    EXPECT_EQ(pm.accessibilityStatus(), PermissionStatus::denied);
    EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::notDetermined);
    if (old)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

TEST(PermissionManager, AskedFlagsPersistInThePreferences) {
    talvora::test::ScopedXdgHome home;
    Probes probes;
    probes.xi = false;
    ManualClock clock;
    {
        PermissionManager pm(probes.make(), PermissionFlagStore::standard(), &clock);
        EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::notDetermined);
        pm.requestInputMonitoringPermission();
        pm.requestMicrophonePermission();
    } // the checks these started end with the manager
    PermissionManager again(probes.make(), PermissionFlagStore::standard(), &clock);
    EXPECT_EQ(again.inputMonitoringStatus(), PermissionStatus::denied);
    EXPECT_TRUE(again.hasRequestedMicrophone());
}

// The 2 s poll asks the sound server and the display, each of which may keep it waiting for
// seconds: the checks run off the main thread, the statuses change on it, and a tick that comes
// while a check still runs does not start a second one beside it.
TEST(PermissionManager, PollingChecksOffTheMainThread) {
    std::map<std::string, bool> flags;
    Probes probes;
    ManualClock clock;
    PermissionManager pm(probes.make(), std::make_unique<MemoryFlags>(&flags), &clock);
    const int atStart = probes.calls.load();
    std::atomic<int> changesOffMain{0};
    QObject::connect(&pm, &PermissionManager::microphoneStatusChanged, [&] {
        if (!isMainThread()) ++changesOffMain;
    });
    pm.startMonitoringPermissions();
    probes.mic = false; // unplugged
    clock.advance(2.0);
    clock.advance(2.0); // before the first check came back
    ASSERT_TRUE(test::waitUntil([&] { return pm.microphoneStatus() == PermissionStatus::denied; }, 2.0));
    test::spinFor(0.05);
    EXPECT_EQ(probes.calls.load() - atStart, 2);   // the second tick ran after the first, not beside it
    EXPECT_EQ(probes.callsOnMain.load(), atStart); // only the construction's own read
    EXPECT_EQ(changesOffMain.load(), 0);
    pm.stopMonitoringPermissions();
}

// Every refresh the windows ask for (on showing, "Refresh", "Check Again") waits on the sound
// server and the display: the call returns at once, the statuses change on the main thread when
// the checks are in, and the windows keep turning meanwhile.
TEST(PermissionManager, RefreshesAndRequestsReturnBeforeTheChecksEnd) {
    std::map<std::string, bool> flags;
    Probes probes;
    ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};
    // The sound server takes its time; the gate gives up after 3 s like its deadline does.
    PermissionManager held(
        [&] {
            PermissionProbes p = probes.make();
            p.microphoneAvailable = [&] {
                if (isMainThread()) return true; // the construction's first read
                ++waiting;
                std::unique_lock lock(m);
                cv.wait_for(lock, std::chrono::seconds(3), [&] { return open; });
                return false;
            };
            return p;
        }(),
        std::make_unique<MemoryFlags>(&flags), &clock);
    ASSERT_EQ(held.microphoneStatus(), PermissionStatus::granted);

    int refreshed = 0;
    QObject::connect(&held, &PermissionManager::permissionsRefreshed, [&] { ++refreshed; });
    bool answered = false;
    held.refreshAllPermissions();
    held.requestPermission(PermissionType::microphone, [&] { answered = true; });
    EXPECT_TRUE(test::waitUntil([&] { return waiting.load() == 1; }, 1.0)) << "the check runs meanwhile";
    EXPECT_EQ(refreshed, 0) << "the calls came back before the sound server answered";
    EXPECT_EQ(held.microphoneStatus(), PermissionStatus::granted);
    {
        std::lock_guard lock(m);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(test::waitUntil([&] { return answered; }, 2.0));
    EXPECT_EQ(held.microphoneStatus(), PermissionStatus::denied);
    EXPECT_TRUE(held.hasRequestedMicrophone()) << "still missing after the check: asked for";
    EXPECT_EQ(waiting.load(), 2) << "the request folded into one more check after the first";
}
