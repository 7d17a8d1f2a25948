/*
 * Holds the settings tabs' pure rules, kept apart from their widgets. The picker tables are
 * function-local statics built once and returned by reference, and a stored value selects a row by
 * exact match. Hotword counting, splitting and joining all go through the preferences parser, so
 * the tabs and the store agree on entries. The scene helpers chain: the built-in and custom scenes
 * form one list, the chosen or active id picks one scene from it, and that scene becomes the
 * detail pane's rows.
 */
#include "ui/settings/SettingsRules.h"

#include "core/PreferencesManager.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvora::settings {

const std::vector<TimeoutChoice>& acTimeoutChoices() {
    // The AC table marks "Always On" with positive infinity, while the battery table below uses 0
    // for "Off".
    static const std::vector<TimeoutChoice> choices = {
        {QStringLiteral("Always On"), std::numeric_limits<double>::infinity()},
        {QStringLiteral("1 min"), 1},
        {QStringLiteral("5 min"), 5},
        {QStringLiteral("10 min"), 10},
        {QStringLiteral("1 hour"), 60},
    };
    return choices;
}

const std::vector<TimeoutChoice>& batteryTimeoutChoices() {
    static const std::vector<TimeoutChoice> choices = {
        {QStringLiteral("Off"), 0},     {QStringLiteral("1 min"), 1},   {QStringLiteral("5 min"), 5},
        {QStringLiteral("10 min"), 10}, {QStringLiteral("1 hour"), 60},
    };
    return choices;
}

// Compares with ==, so a stored 2.5 selects nothing and gives -1; infinity equals infinity, so a
// stored infinity selects "Always On".
int timeoutChoiceIndex(const std::vector<TimeoutChoice>& choices, double stored) {
    for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i].minutes == stored) return static_cast<int>(i);
    return -1;
}

HoldKeySet toggledHoldKeys(const HoldKeySet& current, HoldKey key, bool on) {
    HoldKeySet copy = current;
    // Changes a copy and leaves the caller's set as it was; turning off the only key returns the
    // set unchanged.
    if (on)
        copy.insert(key);
    else if (copy.size() >= 2)
        copy.erase(key);
    return copy;
}

QString languageName(ASRLanguage language) {
    switch (language) {
    case ASRLanguage::auto_: return QStringLiteral("Auto (中/En)");
    case ASRLanguage::zh: return QStringLiteral("Chinese");
    case ASRLanguage::en: return QStringLiteral("English");
    }
    // Reached only by a value outside the three cases, which gets an empty name.
    return {};
}

QString prerollLabel(double seconds) {
    // One decimal place, e.g. 2 gives "Pre-roll: 2.0s".
    return QStringLiteral("Pre-roll: ") + QString::asprintf("%.1f", seconds) + QStringLiteral("s");
}

int hotwordCount(const std::string& hotwordsText) {
    return static_cast<int>(PreferencesManager::parseHotwords(hotwordsText).size());
}

std::vector<std::string> splitHotwords(const QString& text) {
    return PreferencesManager::parseHotwords(text.toStdString());
}

QString joinHotwords(const std::vector<std::string>& hotwords) {
    QStringList parts;
    for (const auto& h : hotwords) parts << QString::fromStdString(h);
    // For {"api", "SDK"} the result is "api, SDK".
    return parts.join(QStringLiteral(", "));
}

bool isSaveableName(const QString& name) { return !name.trimmed().isEmpty(); }

EditorTimeout editorTimeoutFor(const std::optional<double>& stored) {
    EditorTimeout t;
    // An unset, infinite or NaN time-out keeps the defaults: off, 10 minutes.
    if (!stored || !std::isfinite(*stored)) return t;
    t.enabled = true;
    // Clamped, then truncated: 200 becomes 120, 0.5 becomes 1, and 7.9 becomes 7.
    const double clamped = std::clamp(*stored, double(editorTimeoutMinimum), double(editorTimeoutMaximum));
    t.minutes = static_cast<int>(clamped);
    return t;
}

std::optional<long long> wholeMinutes(const std::optional<double>& stored) {
    // 2^63 is the first double beyond the 64-bit range.
    if (!stored || !std::isfinite(*stored) || *stored >= 9223372036854775808.0 || *stored < -9223372036854775808.0)
        return std::nullopt;
    // The range check above keeps this cast defined; it truncates toward zero, so 12.7 gives 12.
    return static_cast<long long>(*stored);
}

SceneList sceneList(const SceneList& customScenes) {
    SceneList all = ASRScene::builtIn();
    // Custom scenes follow the built-ins, in their stored order.
    all.insert(all.end(), customScenes.begin(), customScenes.end());
    return all;
}

std::optional<ASRScene> previewScene(const SceneList& scenes, const std::optional<std::string>& chosenId,
                                     const std::string& activeId) {
    // A chosen id wins even when no scene has it, and then the result is none instead of the
    // active scene.
    const std::string& id = chosenId ? *chosenId : activeId;
    for (const auto& s : scenes)
        if (s.id == id) return s;
    return std::nullopt;
}

std::vector<DetailRow> sceneDetailRows(const ASRScene& scene) {
    std::vector<DetailRow> rows;
    // Empty values add no row.
    auto add = [&](const char* label, const std::string& value) {
        if (!value.empty()) rows.push_back({QString::fromUtf8(label), QString::fromStdString(value)});
    };
    if (scene.isBuiltIn) {
        add("", scene.description);
    } else {
        add("ASR Context", scene.transcriptionPrompt);
        add("Rewrite Prompt", scene.rewritePrompt);
    }
    if (!scene.hotwords.empty()) rows.push_back({QStringLiteral("Hotwords"), joinHotwords(scene.hotwords)});
    // Unset or non-finite time-outs add no row; a stored 12.7 shows as "12 min".
    if (auto minutes = wholeMinutes(scene.idleTimeoutMinutes))
        rows.push_back({QStringLiteral("Idle Timeout"), QString::number(*minutes) + QStringLiteral(" min")});
    // Enter and Leave commands appear only for custom scenes, after the other rows.
    if (!scene.isBuiltIn) {
        add("Enter", scene.enterCommand);
        add("Leave", scene.leaveCommand);
    }
    return rows;
}

} // namespace talvora::settings
