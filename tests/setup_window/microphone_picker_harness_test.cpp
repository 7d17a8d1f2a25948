// The microphone picker on the harness's PulseAudio: it lists the server's real sources (one loaded
// during the test included) and its meter moves with the FIFO-fed test microphone.

#include "setup_window/WindowFixture.h"

#include "speech/AudioCaptureManager.h"
#include "ui/widgets/LevelMeter.h"
#include "ui/widgets/MicrophonePicker.h"

#include <QMenu>
#include <QProcess>
#include <QTest>

#include <cmath>
#include <fstream>

namespace talvora::test {
namespace {

QString run(const QString& program, const QStringList& args, int* exitCode = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    p.waitForFinished(20000);
    if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class HarnessPickerTest : public WindowTest {
protected:
    std::unique_ptr<ui::MicrophonePicker> picker;
    AppStateServices services() {
        AppStateServices s = WindowTest::services();
        s.audioBackend = nullptr; // the real sound server
        return s;
    }
    void makeRealApp() { app = std::make_unique<AppState>(*history, false, services()); }
    QStringList menuTexts() {
        emit picker->menu()->aboutToShow();
        QStringList out;
        for (auto* a : picker->menu()->actions()) out << a->text();
        return out;
    }
    void TearDown() override {
        picker.reset();
        if (app) app->shutdown();
        WindowTest::TearDown();
    }
};

TEST_F(HarnessPickerTest, ListsTheRealSourcesAndOneLoadedDuringTheTest) {
    TALVORA_REQUIRE(pulse);
    makeRealApp();
    picker = std::make_unique<ui::MicrophonePicker>(*app, false);
    picker->show();
    ASSERT_TRUE(waitUntil([&] { return !app->availableAudioDevices().empty(); }, 10));
    bool hasTestMic = false;
    for (const auto& d : app->availableAudioDevices()) hasTestMic |= d.uid == std::getenv("TALVORA_TEST_MIC_SOURCE");
    EXPECT_TRUE(hasTestMic);
    EXPECT_FALSE(menuTexts().contains("PickerProbe"));

    const std::string fifo = (home.root() / "probe.fifo").string();
    // The module makes the FIFO itself (it refuses one that exists).
    int rc = 0;
    const QString module = run("pactl",
                               {"load-module", "module-pipe-source", "source_name=talvora_picker_probe",
                                "file=" + QString::fromStdString(fifo), "format=s16le", "rate=16000", "channels=1",
                                "source_properties=device.description=PickerProbe"},
                               &rc);
    ASSERT_EQ(rc, 0) << module.toStdString();
    // The controller follows the server's device changes; showing the picker again re-reads the list.
    picker->hide();
    picker->show();
    const bool appeared = waitUntil([&] { return menuTexts().contains("PickerProbe"); }, 10);
    run("pactl", {"unload-module", module});
    EXPECT_TRUE(appeared) << menuTexts().join(", ").toStdString();
}

TEST_F(HarnessPickerTest, TheMeterMovesWithTheTestMicrophone) {
    TALVORA_REQUIRE(pulse);
    const char* fifo = std::getenv("TALVORA_TEST_MIC_FIFO");
    const char* source = std::getenv("TALVORA_TEST_MIC_SOURCE");
    ASSERT_TRUE(fifo && source);
    const QString feeder = TALVORA_BINARY_DIR "/tests/harness/bin/fifo-feed";
    run(feeder, {"--drain", fifo});

    // Two seconds of a loud 440 Hz tone, raw s16le at 16 kHz.
    const std::string tone = (home.root() / "tone.raw").string();
    {
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 32000; ++i) {
            const auto s = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 440 * i / 16000.0));
            out.write(reinterpret_cast<const char*>(&s), sizeof s);
        }
    }
    makeRealApp();
    picker = std::make_unique<ui::MicrophonePicker>(*app, false);
    picker->show();
    app->applyPowerPolicy(); // as at start-up: listening may run on mains, so capture starts
    ASSERT_TRUE(waitUntil([&] { return app->audioCaptureManager().isCapturing(); }, 10));
    // The capture flag's change notice comes from the audio thread a moment later.
    EXPECT_TRUE(waitUntil([&] { return picker->meterOpacity() == 1.0; }, 2));
    EXPECT_DOUBLE_EQ(picker->meter()->barWidth(), 2.0);

    QProcess feed;
    feed.start(feeder, {"--wait-capture", source, "--timeout", "10", QString::fromStdString(tone), fifo});
    const bool moved = waitUntil([&] { return picker->meter()->animatedLevel() > 0.2; }, 10);
    feed.waitForFinished(15000);
    EXPECT_TRUE(moved) << "level " << app->audioCaptureManager().inputLevel();
}

} // namespace
} // namespace talvora::test
