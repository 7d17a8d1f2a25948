// The user's clipboard with the built application on the harness, against other programs' real
// clipboard clients: an owner that offers an image first and sends it slowly keeps its text through
// a paste, and a clipboard manager holds what the application leaves on the clipboard once it has
// quit, the user's contents given back after a paste or a text it could not paste; also when the
// quit passes its bound because a recognition runs long on a loaded CPU, whose recording then waits
// on disk for the next start.
#include "e2e/HoldDriver.h"
#include "e2e/LoadedCpu.h"
#include "support/FrontAppWindows.h"

#include "platform/x11/X11FrontApplicationTracker.h"
#include "support/X11TestTools.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <gtest/gtest.h>

using namespace talvora::test;
namespace fs = std::filesystem;

namespace {

QString clipboardTool(const char* name) { return QStringLiteral(TALVORA_CLIPBOARD_TOOLS_DIR "/") + name; }

// A clipboard tool started and seen ready (a line it prints); killed at the end.
struct Peer {
    QProcess process;
    QString lines;
    bool start(const char* tool, const QStringList& args, const QString& ready) {
        process.start(clipboardTool(tool), args);
        if (!process.waitForStarted(5000)) return false;
        return said(ready, 10);
    }
    bool said(const QString& line, double seconds) {
        return waitUntil(
            [&] {
                lines += QString::fromUtf8(process.readAllStandardOutput());
                const QStringList all = lines.split('\n');
                return std::any_of(all.begin(), all.end(), [&](const QString& l) { return l.startsWith(line); });
            },
            seconds);
    }
    ~Peer() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

// Whether the process's main thread has ended: the process took its exit, while the kernel may
// still be taking down its other threads.
bool mainThreadEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t name = line.rfind(')');
    if (name == std::string::npos || name + 2 >= line.size()) return true;
    const char state = line[name + 2];
    return state == 'Z' || state == 'X';
}

} // namespace

class ClipboardAfterQuitEndToEnd : public ClipboardDictationEndToEnd {
protected:
    // The application's log lines of its quit and of the clipboard (not the dictated text).
    std::string shutdownLines() const {
        std::string out;
        std::istringstream lines(session->log());
        for (std::string line; std::getline(lines, line);)
            if (line.find("shutdown") != std::string::npos || line.find("erminat") != std::string::npos ||
                line.find("lipboard") != std::string::npos || line.find("Received signal") != std::string::npos ||
                line.find("Hold st") != std::string::npos)
                out += line.substr(0, 200) + "\n";
        return out;
    }

};

TEST_F(ClipboardAfterQuitEndToEnd, ASlowImageFirstOwnerKeepsItsTextThroughAPaste) {
    startAppAndFront();
    // As an image program puts a picture there: the PNG listed first and sent slowly, a text too.
    Peer owner;
    ASSERT_TRUE(owner.start("talvora-clipboard-owner",
                            {"--slow", "image/png", "--slow-ms", "4000", "image/png=PNG picture bytes",
                             "UTF8_STRING=the caption of the picture"},
                            "owning"));

    ASSERT_TRUE(holdAndSpeak(speech));
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 90)) << session->log();
    ASSERT_TRUE(waitUntil([&] { return !readFile(frontOut).isEmpty(); }, 20)) << session->log();
    AppSession::screenshot(testName() + "-pasted");
    // The text came back whole; the picture, which did not come in time, is what was not kept.
    EXPECT_TRUE(waitUntil([&] { return clipboardTarget("UTF8_STRING") == "the caption of the picture"; }, 15))
        << "clipboard: " << clipboardTarget("UTF8_STRING").toStdString();
    EXPECT_TRUE(session->terminate());
}

// What the application leaves on the clipboard before it quits.
struct QuitCase {
    const char* name;
    bool notPasted; // the target is gone before the paste: the text stays on the clipboard
};

class ClipboardManagerAtQuit : public ClipboardAfterQuitEndToEnd, public ::testing::WithParamInterface<QuitCase> {
protected:
    // The user's contents on the clipboard, a hold, and what the case leaves there; the dictated
    // text (its history row).
    std::string leaveOnClipboard() {
        const QuitCase c = GetParam();
        startAppAndFront();
        if (HasFatalFailure()) return {};
        // The user's contents: a rich text as a word processor offers it.
        EXPECT_TRUE(owner.start("talvora-clipboard-owner",
                                {"UTF8_STRING=the user's own words", "text/html=<b>the user's own words</b>"},
                                "owning"));
        EXPECT_TRUE(holdAndSpeak(speech, [&] {
            if (c.notPasted) front.reset(); // the window it was said for closes
        }));
        EXPECT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 90)) << session->log();
        if (HasFailure()) return {};
        const std::string dictated = session->history().front().text;
        if (c.notPasted) {
            EXPECT_TRUE(session->waitForLog("Notification: Copied to Clipboard", 20)) << session->log();
            EXPECT_TRUE(
                waitUntil([&] { return clipboardTarget("UTF8_STRING") == QByteArray::fromStdString(dictated); }, 10));
        } else {
            EXPECT_TRUE(waitUntil([&] { return !readFile(frontOut).isEmpty(); }, 20)) << session->log();
            EXPECT_TRUE(waitUntil([&] { return clipboardTarget("text/html") == "<b>the user's own words</b>"; }, 15))
                << session->log();
        }
        AppSession::screenshot(testName() + "-before-quit");
        return dictated;
    }

    // Once the application has ended: the manager was handed the clipboard and serves it.
    void expectTheManagerHolds(const std::string& dictated) {
        EXPECT_TRUE(manager.said("saved", 5)) << "the clipboard manager was not asked:\n" << shutdownLines();
        EXPECT_TRUE(manager.said("serving", 5)) << manager.lines.toStdString();
        if (GetParam().notPasted) {
            EXPECT_EQ(clipboardTarget("UTF8_STRING").toStdString(), dictated);
        } else {
            EXPECT_EQ(clipboardTarget("UTF8_STRING"), "the user's own words");
            EXPECT_EQ(clipboardTarget("text/html"), "<b>the user's own words</b>");
        }
    }

    std::vector<fs::path> keptRecordings() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(session->folders().data() / "Talvora" / "kept-recordings", ec))
            if (e.path().extension() == ".wav") files.push_back(e.path());
        return files;
    }

    Peer manager, owner;
};

TEST_P(ClipboardManagerAtQuit, HoldsWhatTheApplicationLeftOnTheClipboard) {
    ASSERT_TRUE(manager.start("talvora-clipboard-manager", {}, "manager"));
    const std::string dictated = leaveOnClipboard();
    ASSERT_FALSE(HasFailure());

    ::kill(pid_t(session->process().processId()), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return session->process().state() == QProcess::NotRunning; }, 30)) << session->log();
    expectTheManagerHolds(dictated);
}

// The quit's bound, which every wait of the quit shares; what a clipboard manager is given past it;
// what the steps between them may take on a loaded machine (the kept recording is synced to disk).
constexpr double quitBoundSeconds = 3.0;
constexpr double handOffSeconds = 1.0;
constexpr double loadedMachineSlackSeconds = 6.0;

// A recognition that outlives the quit's bound, as on a loaded CPU: the process ends at once past
// the bound (running no destructors under the workers), and still the clipboard manager holds what
// the application had, and the recording not recognised waits on disk for the next start, which
// stores its row.
TEST_P(ClipboardManagerAtQuit, AQuitPastItsBoundStillHandsItOverAndKeepsTheRecording) {
    ASSERT_TRUE(manager.start("talvora-clipboard-manager", {}, "manager"));
    const std::string dictated = leaveOnClipboard();
    ASSERT_FALSE(HasFailure());
    const pid_t pid = pid_t(session->process().processId());

    QElapsedTimer sinceTerm;
    double quitSeconds = 0;
    {
        // The machine gets loaded while the second hold records: the speech engine's threads (the
        // engine's, the preview's and their pools) get almost nothing of the core, the main
        // thread and the others their share.
        std::unique_ptr<LoadedCpu> load;
        ASSERT_TRUE(holdAndSpeak(speech, [&] {
            load = std::make_unique<LoadedCpu>(pid, std::vector<std::string>{"talvora.asr", "talvora.stream"});
        }));
        ASSERT_TRUE(load && load->ok() && load->threadsStarved() > 0)
            << "the process's threads could not be put on a loaded core";
        spinFor(1.0);
        AppSession::screenshot(testName() + "-recognising");
        ASSERT_EQ(session->history().size(), 1u) << "the second hold was recognised before the quit";
        ASSERT_TRUE(keptRecordings().empty());
        ASSERT_EQ(session->countInLog("Received signal"), 0) << "a signal from outside the test ended it";

        ::kill(pid, SIGTERM);
        sinceTerm.start();
        ASSERT_TRUE(waitUntil([&] { return mainThreadEnded(pid); }, 30)) << session->log();
        quitSeconds = sinceTerm.elapsed() / 1000.0;
        // The load goes: the kernel takes down the threads it starved (each must run to end).
    }
    ASSERT_TRUE(waitUntil([&] { return session->process().state() == QProcess::NotRunning; }, 30)) << session->log();
    std::printf("the main thread ended %.2f s after SIGTERM\n", quitSeconds);
    // It waited its whole bound for the recognition, then ended without joining the workers that
    // still recognise (a normal end would wait minutes for them on this core).
    EXPECT_GE(quitSeconds, quitBoundSeconds - 0.1) << shutdownLines();
    EXPECT_LT(quitSeconds, quitBoundSeconds + handOffSeconds + loadedMachineSlackSeconds) << shutdownLines();
    EXPECT_EQ(session->process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(session->process().exitCode(), 0);
    EXPECT_NE(session->log().find("App terminating with work still running past the quit's bound"), std::string::npos)
        << shutdownLines();
    expectTheManagerHolds(dictated);
    // The second hold is not in the history yet: its samples are on disk.
    EXPECT_EQ(session->history().size(), 1u);
    EXPECT_EQ(keptRecordings().size(), 1u) << shutdownLines();

    // The next start recognises it and stores its row; the file goes.
    ASSERT_TRUE(session->start());
    EXPECT_TRUE(waitUntil([&] { return session->history().size() == 2 && keptRecordings().empty(); }, 90))
        << session->log();
    AppSession::screenshot(testName() + "-next-start");
    const auto rows = session->history();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].source, rows[0].source) << "stored as the hold it was";
    EXPECT_FALSE(rows[1].text.empty());
    EXPECT_TRUE(session->terminate());
}

INSTANTIATE_TEST_SUITE_P(Quits, ClipboardManagerAtQuit,
                         ::testing::Values(QuitCase{"TheUsersContents", false},
                                           QuitCase{"ATextNotPasted", true}),
                         [](const auto& info) { return std::string(info.param.name); });
