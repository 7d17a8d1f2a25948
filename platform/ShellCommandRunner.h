#pragma once
// Runs a shell command in the background: "/bin/sh -c <command> talvora <args...>", with standard
// input, output and error on /dev/null, no other descriptor of ours, the environment the session
// gave the application (without its own variables) and its working folder. The
// arguments reach the command as $1, $2, ..., each one argument, and are never part of the
// command's text; what the command then does with them is its own affair. Nobody waits for the
// command; a detached thread reaps it and reports how it ended.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvora {

struct ShellExit {
    bool started = false;
    int status = 0;    // exit code, or the signal number when a signal ended it
    std::string error; // why it could not be started
};

class ShellCommandRunner {
public:
    using Finished = std::function<void(const ShellExit&)>;
    virtual ~ShellCommandRunner() = default;

    // Returns at once. `finished` runs on a background thread (also when the start failed), or
    // within this call when no thread could be had (and then nothing was started).
    virtual void start(const std::string& command, const std::vector<std::string>& args, Finished finished) = 0;
};

} // namespace talvora
