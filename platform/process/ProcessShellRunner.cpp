#include "platform/process/ProcessShellRunner.h"

#include "platform/process/SessionEnvironment.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error "posix_spawn_file_actions_addclosefrom_np (glibc 2.34) is needed to start commands with a clean descriptor table"
#endif

namespace talvora {

namespace {

// What the spawn gave the waiter: a child to reap, or why there is none.
struct Spawned {
    pid_t pid = -1;
    std::string error;
};

bool startDetachedThread(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

ShellExit reap(pid_t pid) {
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
    return exit;
}

Spawned spawnShell(const std::string& command, const std::vector<std::string>& args) {
    const std::string shell = shellPath();
    std::vector<std::string> argvStore{shell, "-c", command, "talvora"};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = sessionEnvironment();
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Descriptors 0 to 2 on /dev/null and nothing else: whatever this process holds open (a
    // download's partial file, the log, sockets) stays out of the command and anything it leaves
    // running, whether or not it was opened close-on-exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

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

    Spawned spawned;
    const int rc = posix_spawn(&spawned.pid, shell.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        spawned.pid = -1;
        spawned.error = std::strerror(rc);
    }
    return spawned;
}

class PosixShellRunner : public ShellCommandRunner {
public:
    explicit PosixShellRunner(ThreadStarter starter) : starter_(std::move(starter)) {}

    void start(const std::string& command, const std::vector<std::string>& args, Finished finished) override {
        // The waiter first: a child is started only when something will reap it.
        auto handoff = std::make_shared<std::promise<Spawned>>();
        const bool waiting = starter_([finished, spawned = handoff->get_future().share()] {
            const Spawned child = spawned.get();
            ShellExit exit;
            if (child.pid < 0)
                exit.error = child.error;
            else
                exit = reap(child.pid);
            if (finished) finished(exit);
        });
        if (!waiting) {
            ShellExit exit;
            exit.error = "no thread to wait for the command; it was not started";
            if (finished) finished(exit);
            return;
        }
        handoff->set_value(spawnShell(command, args));
    }

private:
    ThreadStarter starter_;
};

} // namespace

ShellCommandRunner& systemShellRunner() {
    static PosixShellRunner runner(startDetachedThread);
    return runner;
}

std::unique_ptr<ShellCommandRunner> makeShellRunner(ThreadStarter starter) {
    return std::make_unique<PosixShellRunner>(std::move(starter));
}

std::string shellPath() { return "/bin/sh"; }

} // namespace talvora
