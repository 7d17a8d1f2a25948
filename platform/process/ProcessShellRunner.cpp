#include "platform/process/ProcessShellRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace talvora {

namespace {

class PosixShellRunner : public ShellCommandRunner {
public:
    void start(const std::string& command, const std::vector<std::string>& args, Finished finished) override {
        const std::string shell = shellPath();
        std::vector<std::string> argvStore{shell, "-c", command, "talvora"};
        argvStore.insert(argvStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvStore) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

        // The child starts with no blocked signals and default handlers for the ones a GUI process
        // tends to ignore, in a process group of its own so terminal signals meant for us miss it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        sigaddset(&defaults, SIGCHLD);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

        pid_t pid = -1;
        int rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);

        if (rc != 0) {
            ShellExit exit;
            exit.error = std::strerror(rc);
            std::thread([finished, exit] {
                if (finished) finished(exit);
            }).detach();
            return;
        }
        std::thread([pid, finished] {
            int status = 0;
            pid_t r;
            do {
                r = waitpid(pid, &status, 0);
            } while (r < 0 && errno == EINTR);
            ShellExit exit;
            exit.started = true;
            if (r < 0)
                exit.status = -1;
            else if (WIFEXITED(status))
                exit.status = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                exit.status = WTERMSIG(status);
            if (finished) finished(exit);
        }).detach();
    }
};

} // namespace

ShellCommandRunner& systemShellRunner() {
    static PosixShellRunner runner;
    return runner;
}

std::string shellPath() { return "/bin/sh"; }

} // namespace talvora
