// The capture device is served by one queue: the controller's starts, stops and device moves and
// the capture manager's own restarts after a lost device run in the order they were asked for, so
// a stop is never overtaken by a restart, and a microphone lost as another is chosen leaves the
// chosen one in use.

#include "ControllerFixture.h"

namespace talvora::test {
namespace {

using CaptureQueue = ControllerTest;

const AudioSourceInfo micA{7, "mic.a", "Mic A", true, false, 1, 16000};
const AudioSourceInfo micB{9, "mic.b", "Mic B", false, false, 1, 16000};
const AudioSourceInfo micC{11, "mic.c", "Mic C", false, false, 1, 16000};

// Mic B, in use, is unplugged in the same turn of the main loop in which Mic C is chosen. Capture
// ends on Mic C, and Mic C is not taken for the microphone that went: the next start uses it too.
TEST_F(CaptureQueue, AMicrophoneLostAsAnotherIsChosenLeavesTheChosenOneInUse) {
    prefs().save("audioDeviceUID", std::string("mic.b"));
    audio.setSources({micA, micB, micC});
    startReady();
    ASSERT_EQ(audio.opened().back(), std::optional<std::uint32_t>(9));
    speak(0.5); // Mic B delivers: the silence watchdog has nothing to say

    app->setAudioDevice("mic.c");
    audio.setSources({micA, micC});
    ASSERT_TRUE(audio.endStream(AudioStreamEnd::sourceLost));
    audio.fireDeviceChange();
    ASSERT_TRUE(waitUntil([&] { return audio.opened().back() == 11u && audio.streaming(); })) << logSinceStart();
    spinFor(0.3);
    EXPECT_EQ(audio.opened().back(), std::optional<std::uint32_t>(11));
    EXPECT_TRUE(audio.streaming());
    EXPECT_EQ(app->currentAudioDevice(), "Mic C");

    // Background Listen off and on again: capture starts afresh, on the chosen microphone.
    app->setEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return !audio.streaming() && !app->audioCaptureManager().isCapturing(); }));
    const int opens = audio.opens();
    app->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return audio.opens() > opens && audio.streaming(); })) << logSinceStart();
    EXPECT_EQ(audio.opened().back(), std::optional<std::uint32_t>(11)) << logSinceStart();
}

// The microphone in use goes away and the restart waits for the sound server; meanwhile Background
// Listen is switched off. The stop comes after the restart and ends it: nothing records afterwards.
TEST_F(CaptureQueue, AStopAskedForWhileARestartRunsLeavesNothingRecording) {
    prefs().save("audioDeviceUID", std::string("mic.b"));
    audio.setSources({micA, micB});
    startReady();
    speak(0.5);
    const int opens = audio.opens();

    audio.holdOpens(true);
    audio.setSources({micA});
    ASSERT_TRUE(audio.endStream(AudioStreamEnd::sourceLost));
    ASSERT_TRUE(waitUntil([&] { return audio.waitingOpens() == 1; })) << "the restart did not begin";
    app->setEnabled(false);
    spinFor(0.1);
    audio.holdOpens(false);
    ASSERT_TRUE(waitUntil([&] { return audio.opens() == opens + 1; }));
    ASSERT_TRUE(waitUntil([&] { return !audio.streaming() && !app->audioCaptureManager().isCapturing(); }))
        << logSinceStart();
    advance(1.0);
    spinFor(0.2);
    EXPECT_FALSE(audio.streaming());
    EXPECT_FALSE(app->audioCaptureManager().isCapturing());
    EXPECT_EQ(audio.opens(), opens + 1); // the restart's one open, nothing after the stop
    EXPECT_EQ(app->audioCaptureManager().inputLevel(), 0.0f);
}

} // namespace
} // namespace talvora::test
