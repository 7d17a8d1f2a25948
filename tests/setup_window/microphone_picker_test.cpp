// The input-level meter's transform and glide, and the microphone picker against the controller's
// device list (on fakes here; on the harness's PulseAudio in microphone_picker_harness_test.cpp).

#include "setup_window/WindowFixture.h"

#include "ui/widgets/LevelMeter.h"
#include "ui/widgets/MicrophonePicker.h"

#include <QMenu>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <limits>

namespace talvora::test {
namespace {

using ui::InputLevelMeter;

// Every bad input (negative, zero, NaN or either infinity) gives fraction 0 and the 2-pixel
// sliver, and 1 or more clamps to the full 60 pixels. In between, each width equals 60 times the
// fraction, for example 0.5119 × 60 = 30.71 for level 0.25. Fractions must match to 5e-5 and
// widths to a hundredth of a pixel.
TEST(InputLevelMeter, TransformLiftsQuietLevelsAndLimitsTheRest) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double level, fraction, width;
    } cases[] = {
        {-1, 0, 2},
        {0, 0, 2},
        {nan, 0, 2},
        {inf, 0, 2},
        {-inf, 0, 2},
        {0.1, 0.2788, 16.73},
        {0.25, 0.5119, 30.71},
        {0.5, 0.7404, 44.42},
        {1, 1, 60},
        {3, 1, 60},
    };
    for (const auto& c : cases) {
        const double f = InputLevelMeter::transformLevel(c.level);
        EXPECT_NEAR(f, c.fraction, 5e-5) << c.level;
        EXPECT_NEAR(InputLevelMeter::barWidthFor(f), c.width, 0.01) << c.level;
    }
}

TEST(InputLevelMeter, GlidesFromTheShownWidthAndTreatsNaNAsSilence) {
    InputLevelMeter meter;
    // The fixed 60×12 size is also the 60-pixel full width of the bar.
    EXPECT_EQ(meter.size(), QSize(60, 12));
    EXPECT_DOUBLE_EQ(meter.barWidth(), 2.0) << "a sliver until the first level";
    meter.setLevel(0.5f);
    // Right after setLevel the shown level is still below the 0.7404 target, because it glides
    // there on a timer.
    EXPECT_LT(meter.animatedLevel(), 0.7) << "moves over time, not at once";
    ASSERT_TRUE(waitUntil([&] { return std::abs(meter.animatedLevel() - 0.7404) < 1e-3; }, 1.0));
    // NaN glides the level down to exactly 0.0, the same as silence, and the width returns to the
    // sliver.
    meter.setLevel(std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(waitUntil([&] { return meter.animatedLevel() == 0.0; }, 1.0));
    EXPECT_DOUBLE_EQ(meter.barWidth(), 2.0);
}

// Each test gets a picker on the fake backend's two sources, with the list already read in.
class MicrophonePickerTest : public WindowTest {
protected:
    std::unique_ptr<ui::MicrophonePicker> picker;
    void SetUp() override {
        WindowTest::SetUp();
        makeApp(false);
        picker = std::make_unique<ui::MicrophonePicker>(*app, false);
        picker->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(picker.get()));
        ASSERT_TRUE(waitUntil([&] { return app->availableAudioDevices().size() == 2; }));
    }
    // The menu as "text[*]" lines, "-" for the divider, the check mark as "*".
    std::vector<std::string> items() {
        // Emitting the signal makes the picker rebuild its menu as it does before opening, with no
        // popup on screen.
        emit picker->menu()->aboutToShow();
        std::vector<std::string> out;
        for (auto* a : picker->menu()->actions())
            out.push_back(a->isSeparator() ? "-" : a->text().toStdString() + (a->isChecked() ? "*" : ""));
        return out;
    }
    QAction* item(const QString& text) {
        for (auto* a : picker->menu()->actions())
            if (a->text() == text) return a;
        return nullptr;
    }
};

TEST_F(MicrophonePickerTest, ListsAutoAndTheDevicesAndMovesTheMarkWithTheChoice) {
    // Auto carries the mark while no device is selected.
    EXPECT_EQ(items(), (std::vector<std::string>{"Auto*", "-", "Mic A", "Mic B"}));
    EXPECT_EQ(picker->menuButton()->text(), QString::fromStdString(app->currentAudioDevice()));

    // The "Mic B" item stands for the source with UID "mic.b".
    item("Mic B")->trigger();
    ASSERT_TRUE(waitUntil([&] { return app->selectedAudioDeviceUID() == "mic.b"; }));
    EXPECT_EQ(items(), (std::vector<std::string>{"Auto", "-", "Mic A", "Mic B*"}));
    ASSERT_TRUE(waitUntil([&] { return picker->menuButton()->text() == "Mic B"; }));

    // The chosen device goes away: no item carries the mark.
    audio.sources = {audio.sources[0]};
    app->refreshAudioDevices();
    ASSERT_TRUE(waitUntil([&] { return app->availableAudioDevices().size() == 1; }));
    ASSERT_EQ(app->selectedAudioDeviceUID(), "mic.b") << "the controller keeps the choice";
    EXPECT_EQ(items(), (std::vector<std::string>{"Auto", "-", "Mic A"}));

    // Nothing listed at all: Auto and the divider.
    audio.sources.clear();
    app->refreshAudioDevices();
    ASSERT_TRUE(waitUntil([&] { return app->availableAudioDevices().empty(); }));
    // Auto clears the selection to an empty UID.
    item("Auto")->trigger();
    ASSERT_TRUE(waitUntil([&] { return app->selectedAudioDeviceUID().empty(); }));
    EXPECT_EQ(items(), (std::vector<std::string>{"Auto*", "-"}));
}

TEST_F(MicrophonePickerTest, ALongDeviceNameIsShortenedToTheRowNotWideningIt) {
    const std::string longName = "Unix FIFO source /tmp/a-rather-long-folder-name/with/more/folders/pulse/mic.fifo";
    audio.sources[0].description = longName;
    app->refreshAudioDevices();
    ASSERT_TRUE(waitUntil([&] { return app->currentAudioDevice() == longName; })) << app->currentAudioDevice();
    // At 300 pixels wide the name is shortened with an ellipsis (U+2026) so the button ends before
    // the meter, and the full name goes into the tooltip.
    picker->resize(300, 32);
    spinFor(0.05);
    EXPECT_LE(picker->minimumSizeHint().width(), 300);
    const QRect button = picker->menuButton()->geometry();
    EXPECT_LE(button.right(), picker->meter()->geometry().left()) << "the name runs under the meter";
    EXPECT_NE(picker->menuButton()->text().toStdString(), longName);
    EXPECT_TRUE(picker->menuButton()->text().contains(QChar(0x2026)));
    EXPECT_EQ(picker->menuButton()->toolTip().toStdString(), longName);

    picker->resize(1200, 32); // room again: the whole name
    spinFor(0.05);
    EXPECT_EQ(picker->menuButton()->text().toStdString(), longName);
}

TEST_F(MicrophonePickerTest, ShowingAgainRereadsTheDevicesAndTheIdleMeterKeepsItsPlace) {
    // While nothing is captured the meter is transparent but stays shown at its full size, so the
    // row's layout does not shift when capture starts.
    EXPECT_DOUBLE_EQ(picker->meterOpacity(), 0.0) << "not capturing";
    EXPECT_EQ(picker->meter()->size(), QSize(60, 12));
    EXPECT_FALSE(picker->meter()->isHidden());

    picker->hide();
    // Added while the picker is hidden; showing it again is what makes the list be read afresh.
    audio.sources.push_back({11, "usb.mic", "USB Mic", false, false, 1, 48000});
    picker->show();
    ASSERT_TRUE(waitUntil([&] { return app->availableAudioDevices().size() == 3; }));
    EXPECT_EQ(items().back(), "USB Mic");
}

} // namespace
} // namespace talvora::test
