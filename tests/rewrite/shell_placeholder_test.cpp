// The placeholder's replacement run through the real shells /bin/sh may be: dash, and bash in its
// POSIX mode. Whatever quoting and substitutions surround it, the content must arrive as exactly one
// argument, byte for byte, and nothing in it may run.
#include "output/rewrite/ShellPlaceholder.h"
#include "support/TempFolder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace talvora;
using talvora::test::TempDir;
namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Shell {
    const char* name;
    std::vector<std::string> argv; // before the command
    bool dollarQuotes;             // reads $'…' as quoting
};

const std::vector<Shell>& shells() {
    static const std::vector<Shell> all = {{"dash", {"/bin/dash", "-c"}, false},
                                           {"bash --posix", {"sh", "--posix", "-c"}, true}};
    return all;
}

// Runs `command` with `content` as $1 in `folder`; its standard output.
std::string run(const Shell& shell, const std::string& command, const std::string& content, const fs::path& folder) {
    std::vector<std::string> args = shell.argv;
    args.insert(args.end(), {command, "talvora", content});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return "(no pipe)";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const char* program = shell.argv[0] == "sh" ? "/bin/bash" : shell.argv[0].c_str();
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(out[0]);
    if (spawned != 0) return "(not started)";
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}

} // namespace

TEST(ShellPlaceholder, ContentIsOneArgumentUnderEveryShell) {
    TempDir dir;
    std::ofstream(dir.file("notes.txt")) << "1"; // what a glob of the content would find
    std::ofstream(dir.file("plan.txt")) << "2";
    const std::vector<std::string> contents = {
        "buy  milk *",
        "a[$(touch PWNED)]",
        "$(touch PWNED)",
        "`touch PWNED`",
        "it's \"q\" \\ \\\\ \\\" \\$ \\`",
        "two\nlines; touch PWNED",
        "x) ; touch PWNED #",
        "$'q' ${1} $HOME",
        "-n",
        "",
    };
    // Each command prints what surrounds the content: before + content + after ($'…' rows: a shell
    // without it keeps the $ and the backslashes).
    struct Payload {
        std::string command, before, after, beforeWithoutDollarQuotes;
    };
    const std::vector<Payload> payloads = {
        {R"~(printf '[%s]' {content})~", "[", "]"},
        {R"~(printf '[%s]' "a {content} b")~", "[a ", " b]"},
        {R"~(printf '[%s]' 'a {content} b')~", "[a ", " b]"},
        {R"~(printf '%s' "$(printf '[%s]' {content})")~", "[", "]"},
        {R"~(printf '%s' "`printf '[%s]' {content}`")~", "[", "]"},
        {R"~(printf '%s' "`printf '[%s]' \"{content}\"`")~", "[", "]"},
        {R"~(printf '%s' "`printf '[%s]' '{content}'`")~", "[", "]"},
        {R"~(printf '%s' "`printf '[%s]' \\"{content}\\"`")~", "[\"", "\"]"},
        {R"~(x=`printf '[%s]' "{content}"`; printf '%s' "$x")~", "[", "]"},
        {R"~(x=`printf '[%s]' \"{content}\"`; printf '%s' "$x")~", "[\"", "\"]"},
        {R"~(x=`printf '[%s]' {content} # it's`; printf '%s' "$x")~", "[", "]"},
        {R"~(x=`printf '%s' "\`printf '[%s]' {content}\`"`; printf '%s' "$x")~", "[", "]"},
        {R"~(printf '%s' "`printf '%s' \"\`printf '[%s]' \\\"{content}\\\"\`\"`")~", "[", "]"},
        {R"~(printf '%s' "`printf '%s' \"$(printf '[%s]' {content})\"`")~", "[", "]"},
        {R"~(printf '%s' "$(printf '%s' "`printf '[%s]' {content}`")")~", "[", "]"},
        {R"~(printf '[%s]' $'a b {content} c')~", "[a b ", " c]", "[$a b "},
        {R"~(printf '[%s]' $'a\tb{content}')~", "[a\tb", "]", "[$a\\tb"},
    };
    for (const Payload& p : payloads) {
        const ShellPlaceholderResult command = replaceShellPlaceholder(p.command, "{content}");
        ASSERT_TRUE(command.command) << p.command << ": " << command.refusal;
        for (const Shell& shell : shells()) {
            const std::string before =
                shell.dollarQuotes || p.beforeWithoutDollarQuotes.empty() ? p.before : p.beforeWithoutDollarQuotes;
            for (const std::string& content : contents)
                EXPECT_EQ(run(shell, *command.command, content, dir.path), before + content + p.after)
                    << shell.name << ": " << p.command << " -> " << *command.command << " / " << content;
        }
    }
    EXPECT_FALSE(fs::exists(dir.file("PWNED")));
}
