// The user's clipboard with the built application on the harness, against other programs' real
// clipboard clients: an owner that offers an image first and sends it slowly keeps its text through
// a paste, and a clipboard manager holds what the application leaves on the clipboard once it has
// quit, the user's contents given back after a paste or a text it could not paste.
#include "e2e/HoldDriver.h"
#include "support/FrontAppWindows.h"

#include "platform/x11/X11FrontApplicationTracker.h"
#include "support/X11TestTools.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <csignal>
#include <sstream>
#include <gtest/gtest.h>

using namespace talvora::test;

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

} // namespace

class ClipboardAfterQuitEndToEnd : public ClipboardDictationEndToEnd {
protected:
    // The application's log lines of its quit and of the clipboard (not the dictated text).
    std::string shutdownLines() const {
        std::string out;
        std::istringstream lines(session->log());
        for (std::string line; std::getline(lines, line);)
            if (line.find("shutdown") != std::string::npos || line.find("erminating") != std::string::npos ||
                line.find("lipboard") != std::string::npos)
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

class ClipboardManagerAtQuit : public ClipboardAfterQuitEndToEnd, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(ClipboardManagerAtQuit, HoldsWhatTheApplicationLeftOnTheClipboard) {
    const QuitCase c = GetParam();
    Peer manager;
    ASSERT_TRUE(manager.start("talvora-clipboard-manager", {}, "manager"));
    startAppAndFront();
    // The user's contents: a rich text as a word processor offers it.
    Peer owner;
    ASSERT_TRUE(owner.start("talvora-clipboard-owner",
                            {"UTF8_STRING=the user's own words", "text/html=<b>the user's own words</b>"}, "owning"));

    ASSERT_TRUE(holdAndSpeak(speech, [&] {
        if (c.notPasted) front.reset(); // the window it was said for closes
    }));
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 90)) << session->log();
    const std::string dictated = session->history().front().text;
    if (c.notPasted) {
        ASSERT_TRUE(session->waitForLog("Notification: Copied to Clipboard", 20)) << session->log();
        ASSERT_TRUE(waitUntil([&] { return clipboardTarget("UTF8_STRING") == QByteArray::fromStdString(dictated); }, 10));
    } else {
        ASSERT_TRUE(waitUntil([&] { return !readFile(frontOut).isEmpty(); }, 20)) << session->log();
        ASSERT_TRUE(waitUntil([&] { return clipboardTarget("text/html") == "<b>the user's own words</b>"; }, 15))
            << session->log();
    }

    ::kill(pid_t(session->process().processId()), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return session->process().state() == QProcess::NotRunning; }, 30)) << session->log();
    EXPECT_TRUE(manager.said("saved", 5)) << "the clipboard manager was not asked:\n" << shutdownLines();
    EXPECT_TRUE(manager.said("serving", 5)) << manager.lines.toStdString();
    if (c.notPasted) {
        EXPECT_EQ(clipboardTarget("UTF8_STRING").toStdString(), dictated);
    } else {
        EXPECT_EQ(clipboardTarget("UTF8_STRING"), "the user's own words");
        EXPECT_EQ(clipboardTarget("text/html"), "<b>the user's own words</b>");
    }
}

INSTANTIATE_TEST_SUITE_P(Quits, ClipboardManagerAtQuit,
                         ::testing::Values(QuitCase{"TheUsersContents", false},
                                           QuitCase{"ATextNotPasted", true}),
                         [](const auto& info) { return std::string(info.param.name); });
