// The three statuses from the live desktop (and with pieces missing), the asked flags and polling.
#include "base/Clock.h"
#include "core/PermissionManager.h"
#include "platform/pulse/PulseAudioBackend.h"
#include "platform/x11/X11Capabilities.h"
#include "support/FakePermissionFlagStore.h"
#include "support/FakePermissionProbes.h"
#include "support/Harness.h"

#include <gtest/gtest.h>

#include <map>

using namespace talvora;

TEST(PermissionTypes, RawTextsRoundTrip) {
    EXPECT_EQ(permissionTypeFromRaw("Input Monitoring"), PermissionType::inputMonitoring);
    EXPECT_EQ(permissionTypeFromRaw("Microphone"), PermissionType::microphone);
    EXPECT_FALSE(permissionTypeFromRaw("microphone"));
    EXPECT_FALSE(permissionTypeFromRaw(""));
    EXPECT_STREQ(permissionStatusName(PermissionStatus::notDetermined), "notDetermined");
}

TEST(PermissionManager, InputMonitoringReadsDeniedOnceAsked) {
    std::map<std::string, bool> flags;
    test::FakePermissionProbes probes;
    probes.xi = false;
    ManualClock clock;
    PermissionManager pm(probes.make(), std::make_unique<test::FakePermissionFlagStore>(&flags), &clock);
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::granted);
    EXPECT_EQ(pm.accessibilityStatus(), PermissionStatus::granted);
    EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::notDetermined);
    EXPECT_FALSE(pm.allPermissionsGranted());

    pm.requestPermission(PermissionType::inputMonitoring);
    EXPECT_TRUE(flags["inputMonitoringPermissionRequested"]);
    EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::notDetermined); // re-checked 0.5 s later
    clock.advance(0.5);
    EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::denied);

    // The display gains XInput 2.2 (another session): the next poll sees it.
    pm.startMonitoringPermissions();
    pm.startMonitoringPermissions(); // still one timer
    EXPECT_EQ(clock.pendingTimers(), 1u);
    probes.xi = true;
    clock.advance(2.0);
    EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::granted);
    EXPECT_TRUE(pm.allPermissionsGranted());
    pm.stopMonitoringPermissions();
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(PermissionManager, MicrophoneRequestRechecksAndRecordsTheFlag) {
    std::map<std::string, bool> flags;
    test::FakePermissionProbes probes;
    probes.mic = false;
    ManualClock clock;
    PermissionManager pm(probes.make(), std::make_unique<test::FakePermissionFlagStore>(&flags), &clock);
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::denied);
    EXPECT_FALSE(pm.hasRequestedMicrophone());
    pm.requestPermission(PermissionType::microphone); // asking grants nothing
    EXPECT_TRUE(pm.hasRequestedMicrophone());
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::denied);
    probes.mic = true; // a microphone was plugged in
    pm.requestPermission(PermissionType::microphone);
    EXPECT_EQ(pm.microphoneStatus(), PermissionStatus::granted);

    // Already granted: only refreshes, and observers hear of the refresh even without a change.
    int refreshed = 0, changed = 0;
    QObject::connect(&pm, &PermissionManager::permissionsRefreshed, [&] { ++refreshed; });
    QObject::connect(&pm, &PermissionManager::microphoneStatusChanged, [&] { ++changed; });
    pm.requestPermission(PermissionType::microphone);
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
    PermissionManager pm(PermissionProbes::system(), std::make_unique<test::FakePermissionFlagStore>(&flags));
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
    PermissionManager pm(probes, std::make_unique<test::FakePermissionFlagStore>(&flags));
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
    test::FakePermissionProbes probes;
    probes.xi = false;
    ManualClock clock;
    {
        PermissionManager pm(probes.make(), PermissionFlagStore::standard(), &clock);
        EXPECT_EQ(pm.inputMonitoringStatus(), PermissionStatus::notDetermined);
        pm.requestInputMonitoringPermission();
        pm.requestMicrophonePermission();
    }
    PermissionManager again(probes.make(), PermissionFlagStore::standard(), &clock);
    EXPECT_EQ(again.inputMonitoringStatus(), PermissionStatus::denied);
    EXPECT_TRUE(again.hasRequestedMicrophone());
}
