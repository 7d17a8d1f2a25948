// The real shell runner's children: what they inherit from us, and that each one is reaped.
#include "platform/process/ProcessShellRunner.h"
#include "platform/process/SessionEnvironment.h"
#include "support/Harness.h"
#include "support/TempFolder.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace talvora;
namespace fs = std::filesystem;
using talvora::test::readFile;
using talvora::test::TempDir;

namespace {


std::string sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Runs the command with the system runner and waits for it to end.
ShellExit runToEnd(const std::string& command, const std::vector<std::string>& args = {}) {
    auto done = std::make_shared<std::promise<ShellExit>>();
    auto f = done->get_future();
    systemShellRunner().start(command, args, [done](const ShellExit& e) { done->set_value(e); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return f.get();
}

// Our children that have ended but were not reaped.
std::vector<pid_t> zombieChildren() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(stat.substr(paren + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state == 'Z') found.push_back(pid);
    }
    if (proc) closedir(proc);
    return found;
}

} // namespace

// Whatever this process holds open without close-on-exec (a download's partial file, a pipe,
// the log), a command gets descriptors 0 to 2 and nothing else.
TEST(ShellRunner, ChildGetsOnlyTheStandardDescriptors) {
    TempDir dir;
    std::ofstream(dir.file("partial")) << "gigabytes";
    const int file = ::open(dir.file("partial").c_str(), O_RDONLY); // no O_CLOEXEC, on purpose
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_GE(file, 0);
    // find runs in a child of the shell and writes the list itself: the shell opens nothing for it.
    const ShellExit exit =
        runToEnd("find /proc/$$/fd -mindepth 1 -fprintf \"$1\" '%f\\n'; true", {dir.file("fds")});
    ::close(file);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_TRUE(exit.started) << exit.error;
    EXPECT_EQ(sortedLines(readFile(dir.file("fds"))), "0\n1\n2\n");
}

// A command gets the environment as the session gave it to us when we started: nothing set
// since, and none of our own TALVORA_* variables.
TEST(ShellRunner, ChildGetsTheSessionEnvironmentWithoutOurOwnVariables) {
    TempDir dir;
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    const std::string qpaAtStart = qpa ? qpa : "";
    const bool hadQpa = qpa != nullptr;
    ::setenv("TALVORA_SMART_EDIT_BASE_URL", "http://127.0.0.1:9/openai", 1);
    ::setenv("TALVORA_PROBE_AT_START", "1", 1);
    ::setenv("SESSION_PROBE", "from the session", 1);
    keepSessionEnvironment();
    // What the application sets for itself afterwards.
    ::setenv("QT_QPA_PLATFORM", "xcb-set-by-us", 1);
    ::setenv("TALVORA_PROBE_LATER", "1", 1);
    ::setenv("LATER_PROBE", "set after start", 1);

    const ShellExit exit = runToEnd("env > \"$1\"", {dir.file("env")});
    const std::string env = "\n" + readFile(dir.file("env"));
    hadQpa ? ::setenv("QT_QPA_PLATFORM", qpaAtStart.c_str(), 1) : ::unsetenv("QT_QPA_PLATFORM");
    for (const char* v : {"TALVORA_SMART_EDIT_BASE_URL", "TALVORA_PROBE_AT_START", "TALVORA_PROBE_LATER",
                          "SESSION_PROBE", "LATER_PROBE"})
        ::unsetenv(v);

    EXPECT_TRUE(exit.started) << exit.error;
    EXPECT_NE(env.find("\nSESSION_PROBE=from the session\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nPATH="), std::string::npos);
    EXPECT_EQ(env.find("\nTALVORA_"), std::string::npos) << env;
    EXPECT_EQ(env.find("LATER_PROBE"), std::string::npos);
    if (hadQpa)
        EXPECT_NE(env.find("\nQT_QPA_PLATFORM=" + qpaAtStart + "\n"), std::string::npos) << env;
    else
        EXPECT_EQ(env.find("QT_QPA_PLATFORM"), std::string::npos) << env;
}

// When the thread that would reap a command cannot be started, the command is not started
// either: it is reported as failed at once, and no child is left unreaped.
TEST(ShellRunner, NoWaiterThreadMeansNoChild) {
    TempDir dir;
    auto runner = makeShellRunner([](std::function<void()>) { return false; });
    bool reported = false;
    ShellExit seen;
    runner->start("touch \"$1\"", {dir.file("ran")}, [&](const ShellExit& e) {
        reported = true;
        seen = e;
    });
    EXPECT_TRUE(reported);
    EXPECT_FALSE(seen.started);
    EXPECT_FALSE(seen.error.empty());
    talvora::test::spinFor(0.5);
    EXPECT_FALSE(fs::exists(dir.file("ran")));
    EXPECT_TRUE(zombieChildren().empty());

    // With a waiter, every child is reaped once it ends.
    for (int i = 0; i < 20; ++i) runToEnd("exit 0");
    EXPECT_TRUE(zombieChildren().empty());
}
