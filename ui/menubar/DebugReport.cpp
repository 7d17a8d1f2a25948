/*
 * Builds the plain-text diagnostics report from the controller, its resource monitor, the logger
 * and the permission manager, along with the small formatting helpers the report uses.
 * makeDebugText collects one string per line, with blank strings as section gaps, and joins them
 * with line feeds. Numbers go through fixedDecimal and wholePercent, and the version through
 * appVersionText.
 */
#include "ui/menubar/DebugReport.h"

#include "app/AppState.h"
#include "core/AppLogger.h"
#include "core/PermissionManager.h"
#include "core/ResourceMonitor.h"
#include "ui/widgets/ProgressFraction.h"

#include <QGuiApplication>

#include <charconv>
#include <cmath>
#include <vector>

namespace talvora::ui {

std::string fixedDecimal(double value, int digits) {
    // NaN and infinities are settled first, so they always print in this fixed spelling.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];
    // std::to_chars ignores the locale, so 0.5 with two digits gives "0.50" with a point
    // everywhere. Any conversion error, such as a value too long for the buffer, falls back to
    // "nan".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

// trunc cuts toward zero, so a shown fraction of 0.999 becomes 99.9 and reports 99, never rounding
// up to 100.
int wholePercent(double progress) { return static_cast<int>(std::trunc(shownFraction(progress) * 100.0)); }

// Each part falls back on its own: "1.2" with no build gives "1.2 (unknown)".
std::string appVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
    return shortVersion.value_or("unknown") + " (" + build.value_or("unknown") + ")";
}

// Both macros always supply a value here, so this form never prints "unknown".
std::string appVersionText() { return appVersionText(std::string(TALVORA_VERSION), std::string(TALVORA_BUILD)); }

std::optional<std::string> applicationIdentifier() {
    const QString id = QGuiApplication::desktopFileName();
    // An empty desktop file name counts as none, so the report shows "unknown" instead of a blank.
    if (id.isEmpty()) return std::nullopt;
    return id.toStdString();
}

namespace {

const char* yesNo(bool b) { return b ? "true" : "false"; }

} // namespace

std::string makeDebugText(const AppState& app, const PermissionManager& permissions) {
    const auto& resources = app.resourceMonitor();
    // Read once, so the empty test and the printed value come from the same call.
    const std::string device = app.selectedAudioDeviceUID();
    const std::vector<std::string> lines = {
        "Talvora Debug",
        "Version: " + appVersionText(),
        "App ID: " + applicationIdentifier().value_or("unknown"),
        "",
        "State",
        std::string("  Enabled: ") + yesNo(app.enabled()),
        std::string("  IsHolding: ") + yesNo(app.isHolding()),
        std::string("  IsKeyDown: ") + yesNo(app.isKeyDown()),
        std::string("  EngineState: ") + rawValue(app.engineState()),
        "  StatusMessage: " + app.statusMessage(),
        "  ConnectionError: " + app.connectionError().value_or("none"),
        "  LogPath: " + AppLogger::shared().logURL().string(),
        "",
        "Models",
        "  ASR Model: " + app.asrModel(),
        std::string("  Language: ") + rawValue(app.preferredLanguage()),
        "  SilenceThreshold: " + fixedDecimal(app.silenceThreshold(), 4),
        "  HoldPreroll: " + fixedDecimal(app.holdPrerollSeconds(), 2),
        "",
        "Audio",
        "  CurrentDevice: " + app.currentAudioDevice(),
        "  SelectedDeviceUID: " + (device.empty() ? std::string("(default)") : device),
        "",
        "Hotkey",
        "  HoldKeys: " + app.holdKeysDisplayText(),
        "",
        "Download",
        std::string("  Active: ") + yesNo(app.downloadActive()),
        "  Model: " + app.downloadModel(),
        "  Progress: " + std::to_string(wholePercent(app.downloadProgress())) + "%",
        "  Phase: " + app.downloadPhase(),
        "  Source: " + app.downloadSource(),
        "  Desc: " + app.downloadDesc(),
        "  Error: " + app.downloadError().value_or("none"),
        "",
        "Resources",
        "  AppCPU: " + fixedDecimal(resources.appCPU(), 1) + "%",
        "  AppMemory: " + fixedDecimal(resources.appMemoryMB(), 1) + " MB",
        "",
        "Permissions",
        std::string("  Microphone: ") + permissionStatusName(permissions.microphoneStatus()),
        std::string("  MicrophoneRequested: ") + yesNo(permissions.hasRequestedMicrophone()),
        std::string("  KeySynthesis (XTest): ") + permissionStatusName(permissions.accessibilityStatus()),
        std::string("  KeyMonitoring (XInput 2.2): ") + permissionStatusName(permissions.inputMonitoringStatus()),
        std::string("  WaylandSession: ") + yesNo(permissions.waylandSession()),
    };
    // A separator goes only between lines, so the text has no trailing line feed and an empty
    // entry becomes an empty line.
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

} // namespace talvora::ui
