#pragma once
// Carries out voice actions parsed from a rewritten transcript and returns short feedback texts
// (empty: no feedback). State changes go through the ActionTarget's setters; scene enter/leave
// commands and shell-command actions run in the background without being waited for.

#include "output/rewrite/ActionTarget.h"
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
    std::string executeActions(const std::vector<ParsedTag>& pairs, ActionTarget& target);

    std::string execute(const VoiceAction& action, const std::string& content, ActionTarget& target);
    std::string executeAppControl(const VoiceAction& action, const std::string& content, ActionTarget& target);

    // Starts "/bin/sh -c command talvora args..." in the background; an empty command does nothing.
    void runShellCommand(const std::string& command, const std::vector<std::string>& args = {});

    // A shell-command payload with every "{content}" turned into a reference to the first positional
    // parameter that suits its quoting (ShellPlaceholder.h), so the content is passed as $1, arrives
    // as one argument unchanged and is never part of the command's text. A payload that reads $1 as
    // code again (sh -c, eval, ssh, arithmetic expansion) runs it as code.
    static std::string commandForPayload(const std::string& payload);

    static constexpr const char* feedbackSeparator = "  ·  ";

private:
    std::string executeSwitchScene(const std::string& content, ActionTarget& target);
    std::string executeExitScene(ActionTarget& target);
    std::string executeToggleBackground(const std::string& content, ActionTarget& target);
    std::string executeToggleRewrite(const std::string& content, ActionTarget& target);
    std::string executeAddHotword(const std::string& content, ActionTarget& target);

    ShellCommandRunner& runner_;
};

} // namespace talvora
