// The device list, the chosen device and the capture start: a missing chosen device, a device
// switch while a start is in flight, and a failed start that is published and tried again.

#include "ControllerFixture.h"

#include <algorithm>

namespace talvora::test {
namespace {

using Devices = ControllerTest;

TEST_F(Devices, ListSkipsMonitorsAndShowsTheDeviceInUse) {
    audio.setSources({{7, "mic.a", "Mic A", false, false, 1, 16000},
                      {8, "out.monitor", "Monitor of Speakers", true, true, 2, 48000},
                      {9, "mic.b", "Mic B", false, false, 0, 16000}});
    makeApp(false);
    app->refreshAudioDevices();
    ASSERT_TRUE(waitUntil([&] { return !app->availableAudioDevices().empty(); }));
    ASSERT_EQ(app->availableAudioDevices().size(), 1u);
    EXPECT_EQ(app->currentAudioDevice(), "System Default"); // no default among the listed
    app->setAudioDevice("mic.a");
    EXPECT_EQ(app->currentAudioDevice(), "Mic A");
    EXPECT_EQ(PreferencesManager().string("audioDeviceUID"), "mic.a");
    EXPECT_EQ(app->selectedAudioDeviceUID(), "mic.a");
}

// A missing chosen microphone: capture uses the default for now, the choice stays stored, and
// capture moves back to it when it reappears.
TEST_F(Devices, MissingChosenDeviceIsKeptAndUsedAgainWhenBack) {
    PreferencesManager().save("audioDeviceUID", "mic.b");
    audio.setSources({{7, "mic.a", "Mic A", true, false, 1, 16000}});
    makeReadyApp();
    ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
    EXPECT_EQ(audio.opened().back(), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return app->currentAudioDevice() == "Mic A"; }));

    auto fallback = app->audioCaptureManager().onDeviceFallback();
    ASSERT_TRUE(fallback);
    const int listed = audio.listings();
    fallback("The selected microphone is unavailable; using the system default.");
    // The report reaches the controller, which reads the device list afresh.
    ASSERT_TRUE(waitUntil([&] { return audio.listings() > listed; }));
    EXPECT_EQ(app->selectedAudioDeviceUID(), "mic.b");
    EXPECT_EQ(PreferencesManager().string("audioDeviceUID"), "mic.b");

    audio.setSources({{7, "mic.a", "Mic A", true, false, 1, 16000}, {9, "mic.b", "Mic B", false, false, 1, 16000}});
    audio.fireDeviceChange();
    ASSERT_TRUE(waitUntil([&] { return audio.opened().back() == std::optional<std::uint32_t>(9); }));
    ASSERT_TRUE(waitUntil([&] { return app->currentAudioDevice() == "Mic B"; }));
}

// The late completion of an earlier start must not clear the flag of the start that replaced it.
TEST_F(Devices, SwitchDuringAStartKeepsTheNewStartsFlag) {
    audio.holdOpens(true);
    makeReadyApp();
    ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1; }));
    EXPECT_TRUE(app->isStartingAudioCapture());
    app->setAudioDevice("mic.b");
    ASSERT_EQ(app->selectedAudioDeviceUID(), "mic.b");
    audio.release(); // the first start ends
    ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1 && audio.opens() == 1; }));
    spinFor(0.1);
    EXPECT_TRUE(app->isStartingAudioCapture());
    audio.holdOpens(false);
    ASSERT_TRUE(waitUntil([&] { return !app->isStartingAudioCapture(); }));
    EXPECT_EQ(audio.opened().back(), std::optional<std::uint32_t>(9));
    EXPECT_TRUE(app->audioCaptureManager().isCapturing());
}

// A failed start is published and the heartbeat tries again while listening should run.
TEST_F(Devices, FailedStartIsShownAndRetried) {
    audio.failOpens("Connection refused");
    makeReadyApp();
    ASSERT_TRUE(waitUntil([&] { return app->audioCaptureError().has_value(); }));
    EXPECT_EQ(*app->audioCaptureError(), "Connection refused");
    EXPECT_TRUE(noticed("Microphone Unavailable", "Connection refused"));
    EXPECT_TRUE(theNotice("Microphone Unavailable").isError);
    EXPECT_FALSE(app->backgroundSuspended());
    const int opens = audio.opens();
    audio.failOpens("");
    advance(30.1, 0.5);
    ASSERT_TRUE(waitUntil([&] { return app->audioCaptureManager().isCapturing(); }));
    EXPECT_GT(audio.opens(), opens);
    EXPECT_TRUE(waitUntil([&] { return !app->audioCaptureError(); }));
}

// A chosen microphone that is listed but gives up (it cannot be opened, or it opens and then
// gives silence) is tried once: capture stays on the default through any number of device-list
// changes, without restarting, while the choice stays stored; the microphone is tried again once
// it has been unplugged and plugged in again, or when it is chosen again.
TEST_F(Devices, AChosenMicrophoneThatGivesUpIsNotRetriedUntilPluggedInOrChosenAgain) {
    const AudioSourceInfo micA{7, "mic.a", "Mic A", true, false, 1, 16000};
    const AudioSourceInfo micB{9, "mic.b", "Mic B", false, false, 1, 16000};
    struct Case {
        const char* name;
        bool opens; // the microphone opens (and then gives nothing), or its opening fails
    };
    for (const Case& c : {Case{"it cannot be opened", false}, Case{"it opens and gives silence", true}}) {
        SCOPED_TRACE(c.name);
        prefs().save("audioDeviceUID", std::string("mic.b"));
        audio.setSources({micA, micB});
        if (!c.opens) audio.failOpensOf(9);
        makeReadyApp();
        const std::optional<std::uint32_t> onDefault;
        // Whether the source was opened after the first `n` opens.
        auto openedSince = [&](int n, std::uint32_t index) {
            const auto all = audio.opened();
            return std::find(all.begin() + std::min<size_t>(n, all.size()), all.end(), index) != all.end();
        };
        if (c.opens) {
            ASSERT_TRUE(waitUntil([&] { return audio.streaming() && audio.opened().back() == 9u; }));
            advance(AudioCaptureManager::bufferTimeoutSeconds + 0.1); // the watchdog gives it up
        }
        ASSERT_TRUE(waitUntil([&] { return audio.streaming() && audio.opened().back() == onDefault; }))
            << logSinceStart();
        spinFor(0.2);
        const int opens = audio.opens();

        // The sound server announces changes of its device list now and then.
        for (int i = 0; i < 5; ++i) {
            audio.fireDeviceChange();
            advance(AudioCaptureManager::bufferTimeoutSeconds + 0.1);
        }
        EXPECT_EQ(audio.opens(), opens) << "capture restarted on the microphone that gave up";
        EXPECT_TRUE(audio.streaming());
        EXPECT_EQ(app->selectedAudioDeviceUID(), "mic.b");
        EXPECT_EQ(PreferencesManager().string("audioDeviceUID"), "mic.b");

        // Unplugged and plugged in again: tried once more.
        audio.setSources({micA});
        audio.fireDeviceChange();
        ASSERT_TRUE(waitUntil([&] { return app->availableAudioDevices().size() == 1; }));
        audio.setSources({micA, micB});
        audio.fireDeviceChange();
        ASSERT_TRUE(waitUntil([&] { return openedSince(opens, 9); })) << logSinceStart();
        if (c.opens) advance(AudioCaptureManager::bufferTimeoutSeconds + 0.1);
        ASSERT_TRUE(waitUntil([&] { return audio.streaming() && audio.opened().back() == onDefault; }));

        // Chosen again in the picker: tried once more.
        spinFor(0.2);
        const int beforeChoice = audio.opens();
        app->setAudioDevice("mic.b");
        ASSERT_TRUE(waitUntil([&] { return openedSince(beforeChoice, 9); })) << logSinceStart();

        app.reset();
        audio.failOpensOf(std::nullopt);
        logStart = std::filesystem::file_size(AppLogger::shared().logURL());
    }
}

} // namespace
} // namespace talvora::test
