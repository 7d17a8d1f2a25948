#pragma once
// Carries out voice actions parsed from a rewritten transcript and returns short feedback texts
// (empty: no feedback). State changes go through the ActionTarget's setters; scene enter/leave
// commands and shell-command actions run in the background without being waited for.

#include "output/rewrite/ActionTarget.h"
#include "output/rewrite/ShellPlaceholder.h"
#include "output/rewrite/VoiceAction.h"

#include <string>
#include <vector>

namespace talvora {

class ShellCommandRunner;

class ActionExecutor {
public:
    explicit ActionExecutor(ShellCommandRunner* runner = nullptr); // nullptr: the real runner

    // Runs the pairs in order, each through the first enabled action with exactly that trigger tag
    // (the action list is read afresh per pair), and joins the non-empty feedback texts with "  ·  ".
    // One reply runs at most maxActionsPerReply pairs; the rest are dropped with one log line.
    std::string executeActions(const std::vector<ParsedTag>& pairs, ActionTarget& target);

    std::string execute(const VoiceAction& action, const std::string& content, ActionTarget& target);
    std::string executeAppControl(const VoiceAction& action, const std::string& content, ActionTarget& target);

    // Starts "/bin/sh -c command talvora args..." in the background; an empty command does nothing.
    void runShellCommand(const std::string& command, const std::vector<std::string>& args = {});

    // A shell-command payload with every "{content}" turned into a reference to the first positional
    // parameter that suits its quoting (ShellPlaceholder.h), so the content is passed as $1, arrives
    // as one argument unchanged and is never part of the command's text; or, where that cannot be
    // made sure of, no command and the reason (the action then runs nothing and says why). A
    // payload that reads $1 as code again (sh -c, eval, ssh) runs it as code.
    static ShellPlaceholderResult commandForPayload(const std::string& payload);

    static constexpr const char* feedbackSeparator = "  ·  ";
    // What one reply may make the application do: a spoken command is a few actions at most.
    static constexpr size_t maxActionsPerReply = 8;
    // A hotword is a term, and every later recognition prompt carries it; longer ones are refused.
    static constexpr size_t maxHotwordChars = 40;

private:
    std::string executeSwitchScene(const std::string& content, ActionTarget& target);
    std::string executeExitScene(ActionTarget& target);
    std::string executeToggleBackground(const std::string& content, ActionTarget& target);
    std::string executeToggleRewrite(const std::string& content, ActionTarget& target);
    std::string executeAddHotword(const std::string& content, ActionTarget& target);

    ShellCommandRunner& runner_;
};

} // namespace talvora
