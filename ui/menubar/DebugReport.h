#pragma once
// The diagnostics report: the controller's state as plain text lines, section by section. Numbers are
// written with a point as the decimal separator whatever the user's locale; a missing value prints
// as "unknown", "none" or "(default)"; values are inserted unchanged (a line feed in one spreads it
// over several lines).

#include <optional>
#include <string>

namespace talvora {
class AppState;
class PermissionManager;
} // namespace talvora

namespace talvora::ui {

// printf's "%.<digits>f" in the C locale.
std::string fixedDecimal(double value, int digits);
// A progress fraction as whole per cent, cut toward zero (non-finite counts as 0; limited to 0…100).
int wholePercent(double progress);
// "<short> (<build>)", each "unknown" when absent.
std::string appVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
// This build's version text.
std::string appVersionText();
// The application id the desktop knows this program by, or none.
std::optional<std::string> applicationIdentifier();

// The whole report: lines joined by line feeds, none after the last.
std::string makeDebugText(const AppState& app, const PermissionManager& permissions);

} // namespace talvora::ui
