// The single-instance lock across real processes: a live holder keeps a second copy out and its
// lock file untouched, a dead holder's lock is free at once, a holder that quits during the looks
// lets the new copy in, and the relaunch variable lengthens the looks.
#include "app/SingleInstance.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using talvora::SingleInstanceLock;
using Outcome = SingleInstanceLock::Outcome;
namespace fs = std::filesystem;

namespace {

// A child process that holds the lock for holdSeconds (0: until killed), then exits.
struct Holder {
    // Stays -1 if the pipe cannot be made, which makes holds() false and kill() do nothing.
    pid_t pid = -1;
    // The child writes one byte after trying the lock, and holds() blocks on reading it, so the
    // parent never checks the file before the child has decided.
    int ready[2] = {-1, -1};
    Holder(const fs::path& path, double holdSeconds) {
        if (::pipe(ready) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            // A single look with no wait tells the child at once whether it got the lock; _exit
            // below skips this destructor, so the lock ends only with the process, as it would for
            // a crash.
            SingleInstanceLock lock(path, {1, 0.0});
            const char byte = lock.outcome() == Outcome::acquired ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            if (holdSeconds > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(holdSeconds));
            else
                for (;;) ::pause();
            ::_exit(0);
        }
    }
    // Blocks until the child's byte arrives; that byte is consumed, so this can be asked only once
    // per holder.
    bool holds() const {
        char byte = 0;
        return pid > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    }
    // Reaping with waitpid makes sure the process is gone before the test looks at the lock, and
    // pid is reset so the destructor does not kill again.
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Holder() {
        kill();
        ::close(ready[0]);
        ::close(ready[1]);
    }
};

// A missing file gives an empty string, since the stream reads nothing.
std::string contents(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Measured on the steady clock so that changes to the wall clock cannot skew the time.
double secondsOf(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST(SingleInstanceLock, SecondCopyIsADuplicateAfterEveryLookAndLeavesTheFileAlone) {
    QTemporaryDir dir;
    const fs::path path = dir.filePath("talvora.lock").toStdString();
    Holder holder(path, 0);
    ASSERT_TRUE(holder.holds());
    const std::string before = contents(path);
    // The holder writes its pid and a newline into the lock file.
    EXPECT_EQ(before, std::to_string(holder.pid) + "\n");

    Outcome outcome{};
    // Five looks 0.1 s apart: with a wait after only the first four, took would be about 0.4 s;
    // waiting after all five gives about 0.5 s, and 0.45 leaves margin for that.
    const double took = secondsOf([&] { outcome = SingleInstanceLock(path, {5, 0.1}).outcome(); });
    EXPECT_EQ(outcome, Outcome::duplicate);
    EXPECT_GE(took, 0.45); // the wait follows every look, the last one too
    // The refused copy must neither truncate nor rewrite the holder's pid.
    EXPECT_EQ(contents(path), before);
}

TEST(SingleInstanceLock, DeadHoldersLockIsFreeAndAQuittingHolderLetsTheNextCopyIn) {
    QTemporaryDir dir;
    const fs::path path = dir.filePath("talvora.lock").toStdString();
    {
        Holder crashed(path, 0);
        ASSERT_TRUE(crashed.holds());
        crashed.kill(); // no clean-up at all: the file stays with its pid
    }
    {
        // One look with no wait succeeds at once, because the killed process's lock ended with it;
        // the file then holds this process's pid.
        SingleInstanceLock lock(path, {1, 0.0});
        EXPECT_EQ(lock.outcome(), Outcome::acquired);
        EXPECT_EQ(contents(path), std::to_string(::getpid()) + "\n");
    }
    // This holder quits after 0.5 s, and 20 looks at 0.1 s span about 2 s, which is enough to see
    // it go.
    Holder quitting(path, 0.5);
    ASSERT_TRUE(quitting.holds());
    SingleInstanceLock next(path, {20, 0.1});
    EXPECT_EQ(next.outcome(), Outcome::acquired);
}

TEST(SingleInstanceLock, RelaunchVariableLengthensTheLooksAndIsNotPassedOn) {
    ::unsetenv(SingleInstanceLock::relaunchWaitVariable);
    // Without the variable: 5 looks 0.3 s apart, 1.5 s in all.
    const auto normal = SingleInstanceLock::waitsFromEnvironment();
    EXPECT_EQ(normal.looks, 5);
    EXPECT_DOUBLE_EQ(normal.intervalSeconds, 0.3);

    ::setenv(SingleInstanceLock::relaunchWaitVariable, "1", 1);
    const auto relaunch = SingleInstanceLock::waitsFromEnvironment();
    // The 0.01 s slack allows for looks being a whole number derived from relaunchWaitSeconds.
    EXPECT_GE(relaunch.looks * relaunch.intervalSeconds, SingleInstanceLock::relaunchWaitSeconds - 0.01);
    // Reading the variable also removes it, so a process started later does not inherit the longer
    // wait.
    EXPECT_EQ(std::getenv(SingleInstanceLock::relaunchWaitVariable), nullptr);
}

TEST(SingleInstanceLock, UnusableFolderIsReportedAndARuntimeFolderOthersCanReadIsNotUsed) {
    // Its folder cannot be made under /proc/self, so the outcome is unavailable and error()
    // carries a message.
    SingleInstanceLock nowhere("/proc/self/no-such/talvora.lock", {1, 0.0});
    EXPECT_EQ(nowhere.outcome(), Outcome::unavailable);
    EXPECT_FALSE(nowhere.error().empty());

    QTemporaryDir dir;
    const std::string runtime = dir.filePath("run").toStdString();
    const std::string state = dir.filePath("state").toStdString();
    // Owner-only permissions (0700) are what let defaultPath accept the runtime folder.
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string keptRuntime = savedRuntime ? savedRuntime : "";
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const std::string keptState = savedState ? savedState : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    EXPECT_EQ(SingleInstanceLock::defaultPath(), fs::path(runtime) / "talvora.lock");
    ::chmod(runtime.c_str(), 0755);
    // Once the runtime folder is readable by others (0755), defaultPath falls back to an
    // application subfolder of the state folder.
    EXPECT_EQ(SingleInstanceLock::defaultPath(), fs::path(state) / "Talvora" / "talvora.lock");
    savedRuntime ? ::setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    savedState ? ::setenv("XDG_STATE_HOME", keptState.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
}

// Without a runtime folder the lock goes to the state folder, never a shared one: a home folder of
// another user (or a HOME that is unset, which once meant /tmp) is refused and nothing is made there.
TEST(SingleInstanceLock, NoLockFileInAFolderOfAnotherUser) {
    // Handing a folder to another uid with chown needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"}) {
        const char* v = std::getenv(name);
        saved.emplace_back(name, v ? v : "");
        // A leading '!' marks a variable that was unset, so that restoring it unsets it instead of
        // setting it to an empty string.
        if (!v) saved.back().first.insert(0, "!");
        ::unsetenv(name);
    }
    QTemporaryDir dir;
    const fs::path home = dir.filePath("home").toStdString();
    ASSERT_EQ(::mkdir(home.c_str(), 0777), 0);
    // Gives the home folder to a uid and gid that are not root's, so it belongs to another user.
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ::setenv("HOME", home.c_str(), 1);
    const fs::path path = SingleInstanceLock::defaultPath();
    SingleInstanceLock lock(path, {1, 0.0});
    // The refused folder yields an empty path, and a lock on an empty path reports unavailable.
    EXPECT_EQ(path, fs::path());
    EXPECT_EQ(lock.outcome(), Outcome::unavailable);
    EXPECT_TRUE(fs::is_empty(home)) << "something was made in another user's folder";
    ::unsetenv("HOME");
    // rfind with position 0 tests for the prefix: it returns 0 only when the path starts with
    // /tmp/.
    EXPECT_NE(SingleInstanceLock::defaultPath().string().rfind("/tmp/", 0), 0u) << "a shared folder";
    for (const auto& [name, value] : saved) {
        if (name[0] == '!')
            ::unsetenv(name.c_str() + 1);
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    }
}
