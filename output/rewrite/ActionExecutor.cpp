/*
 * Carries out the tagged actions found in a rewrite reply against an ActionTarget. executeActions
 * runs at most maxActionsPerReply of them, looks each tag up among the target's enabled actions,
 * dispatches on the action's type, and joins the non-empty feedback texts. App-control actions
 * switch or leave scenes, running the old scene's leave command before the selection and the new
 * scene's enter command after it; they also turn background listening or rewrite on or off from
 * the words "on" and "off", or append a hotword after checking its length and whether it is
 * already there. Shell commands are handed to the runner, and their exit is only logged from its
 * callback.
 */
#include "output/rewrite/ActionExecutor.h"

#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "core/PreferencesManager.h"
#include "output/rewrite/ShellPlaceholder.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cctype>

namespace talvora {

namespace {
// The user's words reach the log only at debug level; the line at `level` carries their length.
void logWords(AppLogLevel level, const std::string& line, const std::string& debugLine, const std::string& words) {
    // The length is counted in characters, not bytes.
    AppLogger::log(level, line + " (" + std::to_string(text::characterCount(words)) + " chars)");
    logDebug(debugLine);
}
} // namespace

namespace {

// The same placeholder is substituted in insertText payloads and is the one handed to
// replaceShellPlaceholder for shell payloads.
constexpr const char* kPlaceholder = "{content}";

// The words of a toggle's content: runs of ASCII letters and digits, lowercased. Anything else
// (blanks, punctuation, other scripts) separates them, so "背景on" holds the word "on".
std::vector<std::string> asciiWords(const std::string& content) {
    std::vector<std::string> words;
    std::string word;
    for (char c : content) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above, which are all bytes of UTF-8 multibyte characters, are checked
        // before isalnum, so they always separate words whatever the locale.
        if (u < 0x80 && std::isalnum(u)) {
            word += static_cast<char>(std::tolower(u));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    // A word that runs to the end of the content is kept as well.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// On only when the word "on" is said and the word "off" is not: "off until Monday", "none" and
// "disable recognition" all mean off, as do a digit and an empty content.
bool saysOn(const std::string& content) {
    const auto words = asciiWords(content);
    auto has = [&](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
    // Whole words are matched: "turn it on" is on, "on off" is off, "online" is off, and an empty
    // content is off.
    return has("on") && !has("off");
}

} // namespace

// A null runner falls back to the platform's runner. Only a reference is kept, so the runner must
// outlive the executor.
ActionExecutor::ActionExecutor(ShellCommandRunner* runner) : runner_(runner ? *runner : platform().shellRunner()) {}

std::string ActionExecutor::executeActions(const std::vector<ParsedTag>& pairs, ActionTarget& target) {
    std::string joined;
    // Tags beyond the cap are never looked up; their dropping is only logged.
    if (pairs.size() > maxActionsPerReply)
        logWarn("ActionExecutor: reply holds " + std::to_string(pairs.size()) + " actions; running the first " +
                std::to_string(maxActionsPerReply) + ", dropping the rest");
    const size_t count = std::min(pairs.size(), maxActionsPerReply);
    for (size_t i = 0; i < count; ++i) {
        const ParsedTag& pair = pairs[i];
        // The list is read again for each pair, and `found` points into this copy, which lives
        // until execute returns.
        const auto actions = target.enabledActions();
        const VoiceAction* found = nullptr;
        // The first enabled action with the exact tag wins, and isEnabled is checked again here.
        for (const auto& a : actions)
            if (a.triggerTag == pair.tag && a.isEnabled) {
                found = &a;
                break;
            }
        // An unmatched tag adds no feedback and does not stop the remaining tags.
        if (!found) {
            logWarn("RewriteQueueDelegate: no enabled action for tag '" + pair.tag + "'");
            continue;
        }
        std::string feedback = execute(*found, pair.content, target);
        // Empty feedback, such as a skipped hotword or an insert that yields nothing, adds neither
        // text nor a separator.
        if (feedback.empty()) continue;
        if (!joined.empty()) joined += feedbackSeparator;
        joined += feedback;
    }
    return joined;
}

std::string ActionExecutor::execute(const VoiceAction& action, const std::string& content, ActionTarget& target) {
    switch (action.actionType) {
    case VoiceAction::ActionType::appControl: return executeAppControl(action, content, target);
    case VoiceAction::ActionType::shellCommand: {
        // The content travels as the shell's $1; the command text never contains it.
        const ShellPlaceholderResult command = commandForPayload(action.actionPayload);
        if (!command.command) {
            logWarn("ActionExecutor: shell command of '" + action.name + "' not run: " + command.refusal);
            return "Shell: " + action.name + " not run: " + command.refusal;
        }
        runShellCommand(*command.command, {content});
        return "Shell: " + action.name;
    }
    // Every occurrence of the placeholder is replaced with the content, and the resulting text is
    // what this action returns as its feedback.
    case VoiceAction::ActionType::insertText: return text::replaceAll(action.actionPayload, kPlaceholder, content);
    }
    // This is reached only for a value outside the listed action types.
    return {};
}

std::string ActionExecutor::executeAppControl(const VoiceAction& action, const std::string& content,
                                              ActionTarget& target) {
    // Dispatch goes by these fixed ids; any other id logs a warning and gives "Unknown action".
    if (action.id == "switch_scene") return executeSwitchScene(content, target);
    if (action.id == "exit_scene") return executeExitScene(target);
    if (action.id == "toggle_bg") return executeToggleBackground(content, target);
    if (action.id == "toggle_rewrite") return executeToggleRewrite(content, target);
    if (action.id == "add_hotword") return executeAddHotword(content, target);
    logWarn("ActionExecutor: unknown appControl action id=" + action.id);
    return "Unknown action";
}

std::string ActionExecutor::executeSwitchScene(const std::string& content, ActionTarget& target) {
    // Matching ignores case and surrounding blanks and compares against both name and id, so "
    // Code " and "code" both pick the code scene.
    const std::string wanted = text::lowered(text::trimmed(content));
    std::vector<ASRScene> scenes = ASRScene::builtIn();
    for (auto& s : target.customScenes()) scenes.push_back(std::move(s));
    const ASRScene* found = nullptr;
    for (const auto& s : scenes)
        if (text::lowered(s.name) == wanted || text::lowered(s.id) == wanted) {
            found = &s;
            break;
        }
    if (!found) {
        logWords(AppLogLevel::warn, "ActionExecutor: unknown scene", "ActionExecutor: unknown scene '" + content + "'",
                 content);
        return "Unknown scene: " + content;
    }
    // The current scene is copied before the selection changes, so its leave command is the one
    // that runs.
    const ASRScene current = target.activeScene();
    if (!current.leaveCommand.empty()) {
        // The leave command is started before the new id is selected and the enter command after
        // it. Neither is waited for; their outcome only reaches the log.
        runShellCommand(current.leaveCommand);
        logInfo("ActionExecutor: ran leaveCommand for scene '" + current.name + "'");
    }
    target.setSelectedSceneId(found->id);
    if (!found->enterCommand.empty()) {
        runShellCommand(found->enterCommand);
        logInfo("ActionExecutor: ran enterCommand for scene '" + found->name + "'");
    }
    logInfo("ActionExecutor: switched to scene '" + found->name + "'");
    return "Scene: " + found->name;
}

std::string ActionExecutor::executeExitScene(ActionTarget& target) {
    const ASRScene current = target.activeScene();
    // When already in the fallback scene, nothing is selected and no command runs.
    if (current.id == "clean") return "Already Default";
    if (!current.leaveCommand.empty()) runShellCommand(current.leaveCommand);
    target.setSelectedSceneId("clean");
    // The scene is read again after the selection, so the enter command comes from whatever the
    // target now reports as active.
    const ASRScene now = target.activeScene();
    if (!now.enterCommand.empty()) runShellCommand(now.enterCommand);
    logInfo("ActionExecutor: exited scene '" + current.name + "' → Default");
    return "Scene: Default";
}

std::string ActionExecutor::executeToggleBackground(const std::string& content, ActionTarget& target) {
    // Anything that does not clearly say on turns the feature off.
    const bool on = saysOn(content);
    target.setEnabled(on);
    logInfo(std::string("ActionExecutor: background ") + (on ? "on" : "off"));
    return std::string("Background: ") + (on ? "ON" : "OFF");
}

std::string ActionExecutor::executeToggleRewrite(const std::string& content, ActionTarget& target) {
    const bool on = saysOn(content);
    target.setSmartEditEnabled(on);
    logInfo(std::string("ActionExecutor: rewrite ") + (on ? "on" : "off"));
    return std::string("Rewrite: ") + (on ? "ON" : "OFF");
}

std::string ActionExecutor::executeAddHotword(const std::string& content, ActionTarget& target) {
    const std::string word = text::trimmed(content);
    // A blank content changes nothing and gives no feedback.
    if (word.empty()) return {};
    // The limit is on characters, not bytes, so a multibyte word is not cut short early.
    if (text::characterCount(word) > maxHotwordChars) {
        logWords(AppLogLevel::warn, "ActionExecutor: hotword longer than " + std::to_string(maxHotwordChars) +
                                        " characters, skipping",
                 "ActionExecutor: hotword '" + word + "' too long, skipping", word);
        return {};
    }
    const std::string old = target.hotwordsText();
    const std::string lowerWord = text::lowered(word);
    // Duplicates are found ignoring case, against the entries as parseHotwords splits the stored
    // text.
    for (const auto& entry : PreferencesManager::parseHotwords(old))
        if (text::lowered(entry) == lowerWord) {
            logWords(AppLogLevel::info, "ActionExecutor: hotword already exists, skipping",
                     "ActionExecutor: hotword '" + word + "' already exists, skipping", word);
            return {};
        }
    // For example, a stored "foo" and a new "Bar" become "foo, Bar", while an empty store becomes
    // just "Bar".
    target.setHotwords(old.empty() ? word : old + ", " + word);
    logWords(AppLogLevel::info, "ActionExecutor: added hotword", "ActionExecutor: added hotword '" + word + "'", word);
    return "Hotword: +" + word;
}

void ActionExecutor::runShellCommand(const std::string& command, const std::vector<std::string>& args) {
    // An empty command is ignored, which is why callers can pass an unset leave or enter command
    // straight through.
    if (command.empty()) return;
    // The callback only logs: a start failure with its error, or a finished run with its exit
    // status.
    runner_.start(command, args, [](const ShellExit& exit) {
        if (!exit.started)
            logWarn("ActionExecutor: shell failed: " + exit.error);
        else
            logInfo("ActionExecutor: shell finished, exit=" + std::to_string(exit.status));
    });
}

ShellPlaceholderResult ActionExecutor::commandForPayload(const std::string& payload) {
    return replaceShellPlaceholder(payload, kPlaceholder);
}

} // namespace talvora
