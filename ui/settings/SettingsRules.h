#pragma once
// The settings tabs' rules, apart from their widgets: the pickers' choices and how a stored value
// selects one, the hold-key toggle rule, the labels, the hotword splits, the scene editor's name
// and time-out rules and which scene the Scenes tab's detail pane shows.

#include "app/AppState.h"
#include "core/ValueTypes.h"
#include "output/hotkey/HoldKey.h"
#include "output/rewrite/ASRScene.h"
#include "speech/AudioRingBuffer.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace talvora::settings {

struct TimeoutChoice {
    QString label;
    double minutes; // positive infinity: never
};

// "Always On", 1, 5, 10 min, "1 hour".
const std::vector<TimeoutChoice>& acTimeoutChoices();
// "Off", 1, 5, 10 min, "1 hour".
const std::vector<TimeoutChoice>& batteryTimeoutChoices();
// The choice whose value equals the stored one exactly; -1 when none does.
int timeoutChoiceIndex(const std::vector<TimeoutChoice>& choices, double stored);

// The hold keys after a menu toggle: on adds the key; off removes it only while at least two are
// selected, so the last key stays.
HoldKeySet toggledHoldKeys(const HoldKeySet& current, HoldKey key, bool on);

// "Auto (中/En)", "Chinese", "English".
QString languageName(ASRLanguage language);

// The pre-roll stepper uses the range the controller stores, so showing a stored value never
// changes it.
inline constexpr double prerollMinimum = 0.0;
inline constexpr double prerollMaximum = AudioRingBuffer::maxPrerollSeconds;
inline constexpr double prerollStep = 0.1;
QString prerollLabel(double seconds); // "Pre-roll: 1.0s"

// Entries of the hotword rule (commas, semicolons, their full-width forms and line feeds).
int hotwordCount(const std::string& hotwordsText);
std::vector<std::string> splitHotwords(const QString& text);
QString joinHotwords(const std::vector<std::string>& hotwords); // ", "

// The scene editor's Save needs a name with something besides white space.
bool isSaveableName(const QString& name);

// The scene editor's idle time-out stepper.
inline constexpr int editorTimeoutMinimum = 1;
inline constexpr int editorTimeoutMaximum = 120;
inline constexpr int editorTimeoutStep = 5;
inline constexpr int editorTimeoutDefault = 10;
struct EditorTimeout {
    bool enabled = false;
    int minutes = editorTimeoutDefault;
};
// A stored time-out without a finite value is shown as unset; others are clamped to the range.
EditorTimeout editorTimeoutFor(const std::optional<double>& stored);
// The whole minutes of a stored time-out, none when it is unset or has no whole-number form.
std::optional<long long> wholeMinutes(const std::optional<double>& stored);

// The built-in scenes, then the custom ones.
SceneList sceneList(const SceneList& customScenes);
// The scene the detail pane shows: the chosen one, else the active one; none when the id is unknown.
std::optional<ASRScene> previewScene(const SceneList& scenes, const std::optional<std::string>& chosenId,
                                     const std::string& activeId);

// The detail pane's rows (label, value) of a scene, each only when its value is present. A built-in
// scene starts with its description (empty label); a custom scene shows no description.
struct DetailRow {
    QString label;
    QString value;
    bool operator==(const DetailRow&) const = default;
};
std::vector<DetailRow> sceneDetailRows(const ASRScene& scene);

} // namespace talvora::settings
