// The action executor against a controller stand-in, with real shell commands in a temp folder.
#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "output/rewrite/ActionExecutor.h"
#include "platform/ShellCommandRunner.h"
#include "platform/process/ProcessShellRunner.h"
#include "rewrite/FakeActionTarget.h"
#include "support/Harness.h"
#include "support/TempFolder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace talvora;
using talvora::test::FakeActionTarget;
namespace fs = std::filesystem;
using talvora::test::readFile;
using talvora::test::TempDir;

namespace {


// Polls for up to 10 seconds until the file exists and is non-empty; a shell redirect creates the
// file before writing, so a bare existence check could read it half-written.
bool waitForFile(const std::string& p) {
    return talvora::test::waitUntil([&] { return fs::exists(p) && fs::file_size(p) > 0; }, 10.0);
}

ASRScene sceneWith(std::string id, std::string name, std::string enter, std::string leave) {
    ASRScene s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.enterCommand = std::move(enter);
    s.leaveCommand = std::move(leave);
    return s;
}

// Throws with the id when no built-in matches, so a missing built-in fails the test loudly instead
// of returning a reference to nothing.
const VoiceAction& builtIn(const char* id) {
    for (const auto& a : VoiceAction::builtIn())
        if (a.id == id) return a;
    throw std::runtime_error(id);
}

} // namespace

TEST(ActionExecutor, SwitchSceneByNameOrIdAnyCase) {
    ActionExecutor ex;
    // Surrounding whitespace and letter case are ignored when matching a scene's name or id.
    for (const char* content : {"Code", "  cOdE \n", "code"}) {
        FakeActionTarget t;
        EXPECT_EQ(ex.execute(builtIn("switch_scene"), content, t), "Scene: Code") << content;
        EXPECT_EQ(t.selectedSceneId, "code");
    }
    FakeActionTarget t;
    t.scenes = {sceneWith("mine", "Code", "", "")}; // shadowed by the built-in scene
    ex.execute(builtIn("switch_scene"), "code", t);
    EXPECT_EQ(t.selectedSceneId, "code");
    // The unknown name comes back verbatim, inner spaces kept, and no setter runs: calls holds
    // only the earlier switch to code.
    EXPECT_EQ(ex.execute(builtIn("switch_scene"), " Nowhere ", t), "Unknown scene:  Nowhere ");
    EXPECT_EQ(t.calls.size(), 1u);
}

TEST(ActionExecutor, SceneCommandsRunOnSwitchAndExit) {
    TempDir dir;
    ActionExecutor ex;
    FakeActionTarget t;
    // Scene a appends (>>) so repeated runs accumulate lines; b overwrites, but b is never
    // entered, so its log must never appear.
    t.scenes = {sceneWith("a", "Alpha", "echo enter-a >> '" + dir.file("a.log") + "'",
                          "echo leave-a >> '" + dir.file("a.log") + "'"),
                sceneWith("b", "Beta", "echo enter-b > '" + dir.file("b.log") + "'", "")};
    EXPECT_EQ(ex.execute(builtIn("switch_scene"), "alpha", t), "Scene: Alpha");
    ASSERT_TRUE(waitForFile(dir.file("a.log")));
    // Switching to the active scene leaves and enters it again.
    EXPECT_EQ(ex.execute(builtIn("switch_scene"), "Alpha", t), "Scene: Alpha");
    // Each "enter-a\n" or "leave-a\n" line is 8 bytes, so 24 bytes means enter, leave, enter:
    // re-selecting Alpha ran its leave command and then its enter command.
    ASSERT_TRUE(talvora::test::waitUntil([&] { return readFile(dir.file("a.log")).size() >= 24; }, 10.0));
    // Exiting runs Alpha's leave command and resets the selection to the clean scene; 32 bytes is
    // the fourth line.
    EXPECT_EQ(ex.execute(builtIn("exit_scene"), "1", t), "Scene: Default");
    EXPECT_EQ(t.selectedSceneId, "clean");
    ASSERT_TRUE(talvora::test::waitUntil([&] { return readFile(dir.file("a.log")).size() >= 32; }, 10.0));
    // An extra pause lets any stray extra run land before the count; exactly four lines means no
    // command ran twice.
    talvora::test::spinFor(0.2);
    const std::string log = readFile(dir.file("a.log"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
    EXPECT_NE(log.find("enter-a"), std::string::npos);
    EXPECT_NE(log.find("leave-a"), std::string::npos);
    // Exiting when already at the default runs nothing and says so.
    EXPECT_EQ(ex.execute(builtIn("exit_scene"), "", t), "Already Default");
    EXPECT_FALSE(fs::exists(dir.file("b.log")));
}

TEST(ActionExecutor, TogglesAndHotwords) {
    ActionExecutor ex;
    FakeActionTarget t;
    struct Case {
        const char* content;
        bool on;
    };
    // "off" said as a word always means off, and "on" counts only as a word; "on", "off", a digit
    // and nothing keep their old meaning.
    const Case cases[] = {
        {"off", false},
        {"ON", true},
        {"On", true},
        {"1", false},
        {"", false},
        {"off until Monday", false},
        {"turn it off now, not later", false},
        {"non", false},
        {"none", false},
        {"disable recognition", false},
        {"on and off", false},
        {"Turn it on.", true},
        {"背景on", true},
        {"开启 on！", true},
        {"online", false},
    };
    // t is shared across cases, so each starts from the previous state; "1" follows "On" and must
    // still give OFF, showing the result does not depend on the prior value.
    for (Case c : cases) {
        EXPECT_EQ(ex.execute(builtIn("toggle_bg"), c.content, t), std::string("Background: ") + (c.on ? "ON" : "OFF"));
        EXPECT_EQ(t.enabled, c.on) << c.content;
        EXPECT_EQ(ex.execute(builtIn("toggle_rewrite"), c.content, t),
                  std::string("Rewrite: ") + (c.on ? "ON" : "OFF"));
        EXPECT_EQ(t.smartEdit, c.on) << c.content;
    }

    EXPECT_EQ(ex.execute(builtIn("add_hotword"), " 协程 ", t), "Hotword: +协程");
    EXPECT_EQ(t.hotwords, "协程");
    // Existing text mixes a fullwidth comma, a semicolon and a newline; "BANANA" is still found as
    // a duplicate of "banana" and refused with empty feedback.
    t.hotwords = "Apple，banana;\n";
    EXPECT_EQ(ex.execute(builtIn("add_hotword"), "BANANA", t), "");
    // Whitespace-only content adds nothing.
    EXPECT_EQ(ex.execute(builtIn("add_hotword"), "  ", t), "");
    EXPECT_EQ(ex.execute(builtIn("add_hotword"), "Cherry", t), "Hotword: +Cherry");
    // The new word is appended after ", " to the text as it stood; earlier separators and the
    // trailing newline stay untouched.
    EXPECT_EQ(t.hotwords, "Apple，banana;\n, Cherry");

    // A copy of a built-in with an unrecognised id shows that dispatch goes by id, not by type or
    // payload.
    VoiceAction odd = builtIn("toggle_bg");
    odd.id = "launch";
    EXPECT_EQ(ex.execute(odd, "x", t), "Unknown action");
}

// A hotword goes into every later recognition prompt: one of more than maxHotwordChars characters
// is refused, whatever its script.
TEST(ActionExecutor, HotwordLengthIsBounded) {
    ActionExecutor ex;
    FakeActionTarget t;
    auto repeat = [](const std::string& unit, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += unit;
        return s;
    };
    // max + 1 units is refused both for one-byte and for three-byte UTF-8, so the limit counts
    // characters, not bytes; exactly max CJK characters, 3·max bytes, is accepted.
    const size_t max = ActionExecutor::maxHotwordChars;
    EXPECT_EQ(ex.execute(builtIn("add_hotword"), repeat("a", max + 1), t), "");
    EXPECT_EQ(ex.execute(builtIn("add_hotword"), repeat("协", max + 1), t), "");
    EXPECT_EQ(ex.execute(builtIn("add_hotword"), repeat("x", 1 << 20), t), "");
    EXPECT_TRUE(t.calls.empty());
    EXPECT_EQ(ex.execute(builtIn("add_hotword"), repeat("协", max), t), "Hotword: +" + repeat("协", max));
    EXPECT_EQ(t.hotwords, repeat("协", max));
}

TEST(ActionExecutor, DictatedWordsReachTheLogOnlyAtDebugLevel) {
    ActionExecutor ex;
    FakeActionTarget t;
    // This differs from the first word only in case, so it is logged as already existing.
    ex.execute(builtIn("add_hotword"), "Quokkaword", t);
    ex.execute(builtIn("add_hotword"), "quokkaword", t);
    ex.execute(builtIn("switch_scene"), "my secret plan", t);
    AppLogger::shared().flush();
    std::ifstream in(AppLogger::shared().logURL());
    std::string line, log;
    while (std::getline(in, line)) {
        // "uokkaword" matches both casings; any line carrying dictated text must be at DEBUG
        // level.
        if (line.find("uokkaword") != std::string::npos || line.find("secret plan") != std::string::npos) {
            EXPECT_NE(line.find(" [DEBUG] "), std::string::npos) << line;
        }
        log += line + "\n";
    }
    // INFO and WARN lines give only lengths: "Quokkaword" is 10 characters, "my secret plan" is
    // 14.
    EXPECT_NE(log.find("[INFO] ActionExecutor: added hotword (10 chars)"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] ActionExecutor: hotword already exists, skipping (10 chars)"), std::string::npos);
    EXPECT_NE(log.find("[WARN] ActionExecutor: unknown scene (14 chars)"), std::string::npos);
    EXPECT_NE(log.find("[DEBUG] ActionExecutor: added hotword 'Quokkaword'"), std::string::npos);
}

TEST(ActionExecutor, InsertTextOnlyGivesFeedback) {
    ActionExecutor ex;
    FakeActionTarget t;
    // The last field is the payload, in which every {content} is replaced by the dictated text.
    VoiceAction a{
        "i", "Sign", "", "sign", "", true, false, VoiceAction::ActionType::insertText, "-- {content} / {content}"};
    EXPECT_EQ(ex.execute(a, "Bo", t), "-- Bo / Bo");
    // A payload without the placeholder is returned as written; neither call touches the target.
    a.actionPayload = "fixed";
    EXPECT_EQ(ex.execute(a, "Bo", t), "fixed");
    EXPECT_TRUE(t.calls.empty());
}

// Whether /bin/sh takes $'…' as quoting (POSIX sh did not always; bash and newer dash do).
static bool shellHasDollarQuotes() {
    // If /bin/sh reads $'a\tb' as quoting, printf receives a real tab between a and b; otherwise
    // it gets literal text and the comparison fails.
    std::FILE* p = popen("printf '%s' $'a\\tb'", "r"); // popen runs /bin/sh
    // A failed popen counts as no support, so the payloads that need it are skipped.
    if (!p) return false;
    char buf[16] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    return std::string(buf, n) == "a\tb";
}

// Every scene command and shell-command action runs under one shell, /bin/sh, whatever other
// shells are installed, so that a command means the same on every machine.
TEST(ActionExecutor, SceneAndActionCommandsRunUnderBinSh) {
    TempDir dir;
    ActionExecutor ex; // the application's own runner
    FakeActionTarget t;
    // The shell that runs the command, seen from a subshell (the shell itself may exec a last
    // simple command in its place).
    auto reportShell = [&](const std::string& name) {
        // $$ still expands to the parent shell's pid inside $(…), so readlink names that shell's
        // executable through /proc.
        return "x=$(readlink /proc/$$/exe); printf '%s' \"$x\" > '" + dir.file(name) + "'";
    };
    t.scenes = {sceneWith("a", "Alpha", reportShell("enter"), reportShell("leave"))};
    ex.execute(builtIn("switch_scene"), "alpha", t);
    ex.execute(builtIn("exit_scene"), "1", t);
    // The placeholder sits only in a trailing shell comment, so the content never affects what the
    // command writes.
    VoiceAction run{"s",
                    "Run",
                    "",
                    "run",
                    "",
                    true,
                    false,
                    VoiceAction::ActionType::shellCommand,
                    reportShell("action") + " # {content}"};
    EXPECT_EQ(ex.execute(run, "x", t), "Shell: Run");
    // canonical resolves /bin/sh's symlinks, matching the resolved path that /proc reports.
    const std::string shell = fs::canonical("/bin/sh").string();
    for (const char* name : {"enter", "leave", "action"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(waitForFile(dir.file(name)));
        // A short pause lets a file that just turned non-empty finish being written.
        talvora::test::spinFor(0.05);
        EXPECT_EQ(readFile(dir.file(name)), shell);
    }
}

// Contents the language model may produce from what was dictated. Whatever quoting the payload
// puts around the placeholder, the content must arrive as exactly one argument, unchanged, and
// never be part of the command's text, so nothing in it runs (unless the payload itself reads
// its argument as code again).
TEST(ActionExecutor, HostileContentReachesTheCommandAsOneArgument) {
    TempDir dir;
    const std::string pwned = dir.file("pwned");
    // The contents try command substitution, backquotes, unbalanced quotes, a line break before a
    // command, command chaining, a glob and runs of spaces; any that executed would create pwned.
    const std::vector<std::string> contents = {"$(touch " + pwned + ")",
                                               "`touch " + pwned + "`",
                                               "it's \"quoted\" ' \"",
                                               "a\nb; touch " + pwned,
                                               "; rm -rf " + dir.file("x") + " ; touch " + pwned,
                                               "x *",
                                               "  two  words  ",
                                               "back\\slash \\\" ) ` $'q'"};
    // Files a glob of the content would find.
    std::ofstream(dir.file("file1")) << "1";
    std::ofstream(dir.file("file2")) << "2";
    // Each payload prints around the content what it says it does: prefix + content + suffix.
    struct Payload {
        std::string command, prefix, suffix;
        bool needsDollarQuotes = false;
    };
    // The placeholder appears bare, double- or single-quoted, nested in $(…) and backquotes, after
    // comments containing unbalanced quotes, and inside $'…'. For example, "[{content}]" expects
    // "[" + content + "]".
    const std::vector<Payload> payloads = {
        {"printf '%s' {content}", "", ""},
        {"printf '%s' \"{content}\"", "", ""},
        {"printf '%s' '{content}'", "", ""},
        {"printf '%s' \"pre {content}\"", "pre ", ""},
        {"printf '%s' \"$(printf '%s' {content})\"", "", ""},
        {"printf '%s' \"$(printf '%s' \"[{content}]\")\"", "[", "]"},
        {"printf '%s' \"`printf '%s' {content}`\"", "", ""},
        {"printf '%s' \"$(printf '%s' \"`printf '%s' {content}`\")\"", "", ""},
        {"printf '%s' \"$( (printf '%s' {content}) )\"", "", ""},
        {"# it's \"a comment\" with {content}\nprintf '%s' {content}", "", ""},
        {"x=1 # don't\nprintf '%s' x#{content}", "x#", ""},
        {"printf '%s' $'pre\\t{content}'", "pre\t", "", true},
    };
    ActionExecutor ex;
    FakeActionTarget t;
    const bool dollarQuotes = shellHasDollarQuotes();
    int n = 0;
    for (const Payload& p : payloads) {
        // $'…' payloads are skipped where /bin/sh would print the quotes literally.
        if (p.needsDollarQuotes && !dollarQuotes) continue;
        for (const auto& content : contents) {
            // A fresh output file per run, so a slow earlier command cannot satisfy a later wait.
            const std::string out = dir.file("out" + std::to_string(n++));
            // The payload first changes into the temp folder, so a split and expanded "x *" would
            // match file1 and file2 and show up in the output.
            VoiceAction a{"s",
                          "Save",
                          "",
                          "save",
                          "",
                          true,
                          false,
                          VoiceAction::ActionType::shellCommand,
                          "cd '" + dir.path.string() + "' && " + p.command + " > '" + out + "'"};
            EXPECT_EQ(ex.execute(a, content, t), "Shell: Save");
            ASSERT_TRUE(talvora::test::waitUntil([&] { return fs::exists(out); }, 10.0)) << p.command;
            talvora::test::spinFor(0.05);
            // A command substitution drops trailing line breaks of what it captures; none here end so.
            EXPECT_EQ(readFile(out), p.prefix + content + p.suffix) << p.command << " / " << content;
        }
    }
    // A last pause gives any injected touch time to run before pwned is checked.
    talvora::test::spinFor(0.2);
    EXPECT_FALSE(fs::exists(pwned));
}

TEST(ActionExecutor, CommandForPayloadKeepsTheContentOutOfTheText) {
    auto command = [](const std::string& payload) {
        return ActionExecutor::commandForPayload(payload).command.value_or("(refused)");
    };
    // A bare or double-quoted placeholder becomes "${1}", the first positional argument,
    // double-quoted.
    EXPECT_EQ(command("echo {content}"), "echo \"${1}\"");
    EXPECT_EQ(command("echo \"{content}\""), "echo \"${1}\"");
    // Inside single quotes the quote is closed, "${1}" inserted and the quote reopened, leaving an
    // empty '' on each side.
    EXPECT_EQ(command("echo '{content}'"), "echo ''\"${1}\"''");
    EXPECT_EQ(command("echo hi"), "echo hi");
    // Inside backquotes the inserted double quotes are backslash-escaped, because the shell reads
    // the backquoted text a second time.
    EXPECT_EQ(command("echo \"`echo {content}`\""), "echo \"`echo \\\"${1}\\\"`\"");
    // In $'…' the string is closed the same way; the trailing '' is an empty single-quoted string.
    EXPECT_EQ(command("echo $'a{content}'"), "echo $'a'\"${1}\"''");
    // A placeholder in a comment is left as written, and the comment's apostrophe does not open a
    // quote on the next line.
    EXPECT_EQ(command("# {content} it's\necho {content}"), "# {content} it's\necho \"${1}\"");
    // In an unquoted here-document body ${1} goes in without quotes, which would print literally
    // there; the body's apostrophe does not affect the line after EOF.
    EXPECT_EQ(command("cat <<EOF\nIt's {content}\nEOF\necho {content}"), "cat <<EOF\nIt's ${1}\nEOF\necho \"${1}\"");
    // Without the placeholder nothing is judged: the command runs as written.
    EXPECT_EQ(command("echo $(( 1 << 2 )) 'open"), "echo $(( 1 << 2 )) 'open");
}

// Here-documents: their bodies are not quoted text, so a quote in a body says nothing about
// what follows; the content arrives as one argument in the body and after it.
TEST(ActionExecutor, ContentInAndAfterHereDocumentsIsOneArgument) {
    TempDir dir;
    const std::string pwned = dir.file("pwned");
    std::ofstream(dir.file("file1")) << "1";
    // $HOME, ${1} and the backslash must arrive literally, in the body and as the argument alike.
    const std::vector<std::string> contents = {"x *", "It's \"$(touch " + pwned + ")\" `touch " + pwned + "`",
                                               "back\\slash $HOME ${1}"};
    struct Payload {
        std::string command; // OUT stands for the output file
        std::string expected; // C stands for the content
    };
    // C in expected stands for the content. The cases cover <<-EOF with tab stripping, two
    // here-documents on one line (the quoted one kept raw), a here-document inside $(…), and $(( 1
    // << 3 )) printing 8 before the content.
    const std::vector<Payload> payloads = {
        {"cat <<EOF > OUT\nSay \"hi\" {content}\nEOF\nprintf '%s' {content} >> OUT", "Say \"hi\" C\nC"},
        {"cat <<EOF > OUT\nIt's {content}\nEOF\nprintf '[%s]' {content} >> OUT", "It's C\n[C]"},
        {"cat <<-EOF > OUT\n\tIt's \"{content}\"\n\tEOF\nprintf '%s' '{content}' >> OUT", "It's \"C\"\nC"},
        {"cat <<A > OUT; cat <<\"B\" >> OUT # it's\na {content}\nA\nb it's \"$HOME\nB\nprintf '%s' {content} >> OUT",
         "a C\nb it's \"$HOME\nC"},
        {"cat <<'EOF' > OUT\nIt's \"raw\" $HOME\nEOF\nprintf '%s' {content} >> OUT", "It's \"raw\" $HOME\nC"},
        {"printf '%s' \"$(cat <<EOF\nit's {content}\nEOF\n)\" > OUT", "it's C"},
        {"printf '%s' $(( 1 << 3 )) {content} > OUT", "8C"},
    };
    ActionExecutor ex;
    FakeActionTarget t;
    int n = 0;
    for (const Payload& p : payloads) {
        for (const auto& content : contents) {
            const std::string out = dir.file("out" + std::to_string(n++));
            VoiceAction a{"s",
                          "Save",
                          "",
                          "save",
                          "",
                          true,
                          false,
                          VoiceAction::ActionType::shellCommand,
                          // Written in steps: the file gets its name when all are done.
                          "cd '" + dir.path.string() + "' && " +
                              text::replaceAll(p.command, "OUT", "'" + out + ".part'") + "\nmv '" + out +
                              ".part' '" + out + "'"};
            EXPECT_EQ(ex.execute(a, content, t), "Shell: Save") << p.command;
            ASSERT_TRUE(talvora::test::waitUntil([&] { return fs::exists(out); }, 10.0)) << p.command;
            EXPECT_EQ(readFile(out), text::replaceAll(p.expected, "C", content)) << p.command << " / " << content;
        }
    }
    talvora::test::spinFor(0.2);
    EXPECT_FALSE(fs::exists(pwned));
}

// Where the content could not arrive as one argument, or the walk cannot know the command's
// shape, the action runs nothing and says why.
TEST(ActionExecutor, CommandsOfUnknownShapeAreRefused) {
    TempDir dir;
    const std::string ran = dir.file("ran");
    // The shapes include placeholders in quoted-delimiter or unterminated here-documents, in
    // arithmetic or parameter expansion, after an unclosed quote, inside case within $(…) and in
    // here-strings.
    const std::vector<std::string> payloads = {
        "cat <<'EOF'\n{content}\nEOF",
        "cat <<\\EOF\n{content}\nEOF",
        "echo $(( {content} + 1 ))",
        "echo ${x:-{content}}",
        "echo \"{content}",
        "x=$(case a in a) echo {content};; esac)",
        "cat <<<{content}",
        "cat <<EOF\n$(date) {content}\nEOF",
        "cat <<EOF\n{content}",
        "echo \"${x#'a'}\" {content}",
        "echo `cat <<EOF\n{content}\nEOF\n`",
        // Evaluated text, however the placeholder is reached in it.
        "x=`echo \\$(( {content} ))`",
        "echo \"`echo \\$(( {content} ))`\"",
        "echo $(( $(echo {content}) + 1 ))",
        "echo $(( `echo {content}` ))",
        "(( {content} ))",
        "echo $[ {content} ]",
        "[[ {content} -eq 1 ]]",
        "echo ${x:-$(echo {content})}",
        "echo ${x:-`echo {content}`}",
        // Backquotes not closed; an escape after the placeholder in $'…' (read only by some shells).
        "echo `echo {content}",
        "echo \"`echo {content}\"",
        "printf '%s' $'{content}\\t'",
    };
    ActionExecutor ex;
    FakeActionTarget t;
    for (const auto& payload : payloads) {
        const auto result = ActionExecutor::commandForPayload(payload);
        // A refusal carries no command, and its reason names the placeholder.
        EXPECT_FALSE(result.command) << payload << " -> " << result.command.value_or("");
        EXPECT_NE(result.refusal.find("{content}"), std::string::npos) << result.refusal;
        // The payload starts by touching ran, so if any of it ran despite the refusal, the file
        // would appear.
        VoiceAction a{"s",
                      "Save",
                      "",
                      "save",
                      "",
                      true,
                      false,
                      VoiceAction::ActionType::shellCommand,
                      "touch '" + ran + "'; " + payload};
        // execute reports the same refusal text that commandForPayload gives.
        EXPECT_EQ(ex.execute(a, "x", t), "Shell: Save not run: " + result.refusal) << payload;
    }
    talvora::test::spinFor(0.5);
    EXPECT_FALSE(fs::exists(ran));
}

TEST(ActionExecutor, RunnerReportsExitStatusAndUsesNullStdin) {
    TempDir dir;
    std::promise<ShellExit> done;
    // $1 is dir.file("in"); read gets nothing from the null stdin, so the file holds "[]\n", and
    // exit 3 shows the status is passed through.
    systemShellRunner().start("read line; echo \"[$line]\" > \"$1\"; exit 3", {dir.file("in")},
                              [&](const ShellExit& e) { done.set_value(e); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ShellExit e = f.get();
    EXPECT_TRUE(e.started);
    EXPECT_EQ(e.status, 3);
    EXPECT_EQ(readFile(dir.file("in")), "[]\n");
}

// A reply of thousands of tags runs only the first few actions: the rest never start a process.
TEST(ActionExecutor, OneReplyRunsABoundedNumberOfActions) {
    TempDir dir;
    const std::string log = dir.file("runs");
    VoiceAction save{"s",
                     "Save",
                     "",
                     "save",
                     "",
                     true,
                     false,
                     VoiceAction::ActionType::shellCommand,
                     "printf '%s\\n' {content} >> '" + log + "'"};
    FakeActionTarget t;
    t.customActions = {save};
    std::vector<ParsedTag> pairs;
    // All 5000 tags name the same custom action; only maxActionsPerReply of them may start a
    // process.
    for (int i = 0; i < 5000; ++i) pairs.push_back({"save", std::to_string(i)});
    ActionExecutor ex;
    const std::string feedback = ex.executeActions(pairs, t);
    const size_t max = ActionExecutor::maxActionsPerReply;
    std::string expectedFeedback, expectedRuns;
    for (size_t i = 0; i < max; ++i) {
        // Feedback pieces are joined by "  ·  ", with nothing before the first.
        expectedFeedback += (i ? "  ·  " : "") + std::string("Shell: Save");
        expectedRuns += std::to_string(i) + "\n";
    }
    EXPECT_EQ(feedback, expectedFeedback);
    ASSERT_TRUE(talvora::test::waitUntil(
        [&] {
            const std::string runs = readFile(log);
            return std::count(runs.begin(), runs.end(), '\n') >= long(max);
        },
        10.0));
    // A further pause lets any run beyond the limit append its line before the check.
    talvora::test::spinFor(0.5);
    std::string runs = readFile(log);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = runs.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(runs.substr(at, nl - at));
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto& l : lines) sorted += l + "\n";
    EXPECT_EQ(sorted, expectedRuns); // the first ones, each once (they may finish in any order)

    // Toggles count the same way.
    pairs.assign(100, ParsedTag{"toggle_bg", "on"});
    // 100 toggle tags also stop at the limit; shell runs never call setters, so every "bg=on" in
    // calls comes from this batch.
    ex.executeActions(pairs, t);
    EXPECT_EQ(std::count(t.calls.begin(), t.calls.end(), "bg=on"), long(max));
}

TEST(ActionExecutor, DispatchJoinsFeedbackAndSkipsDisabledTags) {
    ActionExecutor ex;
    FakeActionTarget t;
    // No tags give empty feedback.
    EXPECT_EQ(ex.executeActions({}, t), "");
    EXPECT_EQ(ex.executeActions({{"toggle_bg", "on"}, {"toggle_rewrite", "off"}, {"toggle_bg", "off"}}, t),
              "Background: ON  ·  Rewrite: OFF  ·  Background: OFF");
    // Tags run in order, so the last toggle_bg leaves background off.
    EXPECT_FALSE(t.enabled);

    // Switching toggle_bg off drops the built-in from the enabled list, so its tag is skipped
    // without feedback.
    t.switches["toggle_bg"] = false;
    VoiceAction mine{
        "c", "Mine", "", "toggle_bg", "", true, false, VoiceAction::ActionType::insertText, "mine:{content}"};
    EXPECT_EQ(ex.executeActions({{"toggle_bg", "on"}}, t), "");
    t.customActions = {mine};
    // The custom action, triggered by toggle_bg, now answers the tag while the built-in stays
    // disabled; the two tags give a single "mine:on" between them.
    EXPECT_EQ(ex.executeActions({{"toggle_bg", "on"}, {"TOGGLE_BG", "on"}}, t), "mine:on");
    t.hotwords = "x";
    // A case-only duplicate hotword gives empty feedback, and no empty piece is joined into the
    // result.
    EXPECT_EQ(ex.executeActions({{"add_hotword", "X"}}, t), "");
}
