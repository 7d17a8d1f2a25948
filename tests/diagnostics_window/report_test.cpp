// The diagnostics report: its value rules, the report right after start-up with the defaults (a
// golden text), and how values reach it.

#include "setup_window/WindowFixture.h"

#include "core/AppLogger.h"
#include "core/ResourceMonitor.h"
#include "ui/menubar/DebugReport.h"

#include <QLocale>

#include <clocale>
#include <limits>
#include <sstream>

namespace talvora::test {
namespace {

TEST(DebugReportValues, NumbersPercentAndVersionFollowTheirRules) {
    struct Fixed {
        double value;
        int digits;
        const char* text;
    } fixed[] = {{0.015, 4, "0.0150"}, {1, 2, "1.00"},     {12, 1, "12.0"}, {512, 1, "512.0"},
                 {0.125, 2, "0.12"},   {-3.25, 1, "-3.2"}, {0, 4, "0.0000"}};
    // Halfway values go to the even digit: 0.125 with two digits gives 0.12 and -3.25 with one
    // gives -3.2, while 0.015 with four keeps its trailing zero as 0.0150.
    for (const auto& c : fixed) EXPECT_EQ(ui::fixedDecimal(c.value, c.digits), c.text);

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Percent {
        double progress;
        int percent;
    } percents[] = {{0.456, 45}, {1.0, 100}, {0.29, 28}, {0, 0}, {nan, 0}, {inf, 0}, {1.5, 100}, {-0.2, 0}};
    for (const auto& c : percents) EXPECT_EQ(ui::wholePercent(c.progress), c.percent) << c.progress;

    EXPECT_EQ(ui::appVersionText(std::string("1.2"), std::string("34")), "1.2 (34)");
    // A missing version or build shows as "unknown". With no arguments, the build's
    // TALVORA_VERSION and TALVORA_BUILD are used.
    EXPECT_EQ(ui::appVersionText(std::nullopt, std::nullopt), "unknown (unknown)");
    EXPECT_EQ(ui::appVersionText(), std::string(TALVORA_VERSION) + " (" + TALVORA_BUILD + ")");
}

TEST(DebugReportValues, NumbersKeepThePointInADecimalCommaLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The locale name is copied into a string, because the pointer setlocale returns may be
    // overwritten by the next setlocale call.
    const std::string saved = previous ? previous : "C";
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The C library's German numbers where the machine has them (printf would then write a comma).
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) std::setlocale(LC_NUMERIC, "de_DE");
    EXPECT_EQ(ui::fixedDecimal(0.015, 4), "0.0150");
    EXPECT_EQ(ui::fixedDecimal(1, 2), "1.00");
    // Both the C and the Qt locale are put back, so later tests in this process format numbers in
    // the C locale again.
    std::setlocale(LC_NUMERIC, saved.c_str());
    QLocale::setDefault(QLocale::c());
}

class DebugReportTest : public WindowTest {};

TEST_F(DebugReportTest, AfterStartUpWithTheDefaults) {
    makeApp(true);
    // Built at once: the engine is loaded on a later turn of the event loop.
    const std::string expected = "Talvora Debug\n"
                                 "Version: " TALVORA_VERSION " (" TALVORA_BUILD ")\n"
                                 "App ID: unknown\n"
                                 "\n"
                                 "State\n"
                                 "  Enabled: true\n"
                                 "  IsHolding: false\n"
                                 "  IsKeyDown: false\n"
                                 "  EngineState: idle\n"
                                 "  StatusMessage: Not started\n"
                                 "  ConnectionError: none\n"
                                 "  LogPath: " +
                                 AppLogger::shared().logURL().string() +
                                 "\n"
                                 "\n"
                                 "Models\n"
                                 "  ASR Model: 0.6B-8bit\n"
                                 "  Language: auto\n"
                                 "  SilenceThreshold: 0.0150\n"
                                 "  HoldPreroll: 1.00\n"
                                 "\n"
                                 "Audio\n"
                                 "  CurrentDevice: System Default\n"
                                 "  SelectedDeviceUID: (default)\n"
                                 "\n"
                                 "Hotkey\n"
                                 "  HoldKeys: Right Alt\n"
                                 "\n"
                                 "Download\n"
                                 "  Active: false\n"
                                 "  Model: \n"
                                 "  Progress: 0%\n"
                                 "  Phase: idle\n"
                                 "  Source: \n"
                                 "  Desc: \n"
                                 "  Error: none\n"
                                 "\n"
                                 "Resources\n"
                                 "  AppCPU: <cpu>%\n"
                                 "  AppMemory: <memory> MB\n"
                                 "\n"
                                 "Permissions\n"
                                 "  Microphone: granted\n"
                                 "  MicrophoneRequested: false\n"
                                 "  KeySynthesis (XTest): granted\n"
                                 "  KeyMonitoring (XInput 2.2): granted\n"
                                 "  WaylandSession: false";
    // The report is built once, straight after makeApp, which is what the golden text and its idle
    // engine state describe.
    const std::string got = ui::makeDebugText(*app, *permissions);
    // The resource figures are whatever the monitor sampled at start: their format is checked apart.
    const auto& r = app->resourceMonitor();
    std::string masked = got;
    for (auto [figure, mark] :
         {std::pair{ui::fixedDecimal(r.appCPU(), 1) + "%\n", std::string("<cpu>%\n")},
          std::pair{ui::fixedDecimal(r.appMemoryMB(), 1) + " MB\n", std::string("<memory> MB\n")}}) {
        // The search starts at the "Resources" heading, so an equal number earlier in the report
        // is not masked. The unit and the newline are part of the figure, which anchors the match
        // to the end of its line.
        const auto at = masked.find(figure, masked.find("Resources"));
        ASSERT_NE(at, std::string::npos) << figure;
        masked.replace(at, figure.size(), mark);
    }
    EXPECT_EQ(masked, expected);
    // The report has no final newline, so its line count is newlines plus one: 44 newlines give 45
    // lines. Seven of them are empty separators, one before each heading after the first block.
    size_t lines = 1, empty = 0;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);) empty += line.empty();
    for (char c : got) lines += c == '\n';
    EXPECT_EQ(lines, 45u);
    EXPECT_EQ(empty, 7u);
}

TEST_F(DebugReportTest, ValuesAreReadAtTheBuild) {
    makeApp(false);
    // Setting these two keys is expected to print as "Right Super+Right Alt" in the report.
    app->setHoldKeys({HoldKey::rightOption, HoldKey::rightCommand});
    app->setHoldPrerollSeconds(0.5);
    app->setAudioDevice("mic.b");
    flags["microphonePermissionRequested"] = true;
    probes.xi = false;
    // The flags and probes only reach the report after the permissions have been refreshed, so the
    // test waits for that refresh before building.
    ASSERT_TRUE(refreshAndWait(*permissions));
    // The test waits until the selected UID reads back as mic.b, so the report built next sees it.
    ASSERT_TRUE(waitUntil([&] { return app->selectedAudioDeviceUID() == "mic.b"; }));
    const std::string text = ui::makeDebugText(*app, *permissions);
    // Each expected line is framed by newlines so it matches a whole line; the last one has only
    // the leading newline.
    for (const char* line :
         {"\n  HoldKeys: Right Super+Right Alt\n", "\n  HoldPreroll: 0.50\n", "\n  SelectedDeviceUID: mic.b\n",
          "\n  MicrophoneRequested: true\n", "\n  KeyMonitoring (XInput 2.2): notDetermined"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

} // namespace
} // namespace talvora::test
