// The hold-to-talk road as a new user meets it: the built application on the harness display with
// the tiny model in its cache, an espeak-ng sentence in the test microphone while the XTest tool
// holds right Alt, and the text arriving in the front application. The tiny model's words are
// random tokens, so the checks compare the pasted text with the history row, not with the sentence.
#include "e2e/AppSession.h"
#include "e2e/HoldDriver.h"

#include "core/PreferencesManager.h"
#include "platform/x11/X11FrontApplicationTracker.h"
#include "rewrite/FakeChatService.h"
#include "support/X11TestTools.h"
#include "support/XTestInput.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

#include "support/FrontAppWindows.h"
#include "support/ScopedLayout.h"

#include <X11/extensions/XTest.h>

using namespace talvora::test;

namespace {

// The message texts of a chat request, joined.
std::string messageTexts(const talvora::test::HttpRequest& request) {
    std::string all;
    const auto body = nlohmann::json::parse(request.body.toStdString(), nullptr, false);
    if (body.is_object() && body.contains("messages"))
        for (const auto& m : body["messages"])
            if (m.contains("content") && m["content"].is_string()) all += m["content"].get<std::string>() + "\n";
    return all;
}

} // namespace

class HoldToTalkEndToEnd : public DictationEndToEnd {
protected:
    // The front application, active and with the focus in its text field.
    void openFront() {
        front = openFrontApp(frontOut, tracker);
        ASSERT_TRUE(front);
    }

    bool frontIs(pid_t pid) {
        auto app = tracker.frontmost();
        return app && app->pid == pid;
    }

    void setUserClipboard(const QString& text) {
        QGuiApplication::clipboard()->setText(text);
        spinFor(0.2);
    }

    // Writes a file under artefacts/<test name>/ for a failure that needs a closer look.
    void keepForInspection(const std::string& name, const std::string& contents) const {
        const std::filesystem::path dir = std::filesystem::path(TALVORA_ARTEFACTS_DIR) / testName();
        std::filesystem::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary) << contents;
    }

    void pendingRewriteIsKeptOn(int signalNumber);

    // Two holds' rows are stored, and each text arrives whole in its own window: the first in the
    // front application's field, the second in the one writing to `otherOut`.
    void expectEachTextInItsWindow(const QString& otherOut, double seconds) {
        ASSERT_TRUE(waitUntil([&] { return session->history().size() == 2; }, 90)) << session->log();
        const auto rows = session->history(); // oldest first
        ASSERT_FALSE(rows[0].text.empty());
        ASSERT_FALSE(rows[1].text.empty());
        EXPECT_TRUE(waitUntil(
            [&] {
                return readFile(frontOut) == asTyped(QString::fromStdString(rows[0].text)) &&
                       readFile(otherOut) == asTyped(QString::fromStdString(rows[1].text));
            },
            seconds))
            << "first window: '" << readFile(frontOut).toStdString() << "' other window: '"
            << readFile(otherOut).toStdString() << "'";
    }
};

TEST_F(HoldToTalkEndToEnd, PlainHoldPastesTheTranscriptAndGivesTheClipboardBack) {
    startApp();
    AppSession::screenshot(testName() + "-1-tray-icon");
    openFront();
    const QString userClipboard = QStringLiteral("the user's own clipboard");
    setUserClipboard(userClipboard);

    ASSERT_TRUE(holdAndSpeak(speech, [&] {
        AppSession::screenshot(testName() + "-2-overlay-during-hold");
        EXPECT_TRUE(frontIs(pid_t(front->pid))) << "the overlay took the focus during the hold";
    }));
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 90)) << session->log();
    const auto row = session->history().front();
    EXPECT_EQ(row.source, "push");
    EXPECT_FALSE(row.text.empty());
    if (!waitUntil([&] { return readFile(frontOut) == asTyped(QString::fromStdString(row.text)); }, 20)) {
        keepForInspection("pasted.txt", readFile(frontOut).toStdString());
        keepForInspection("stored.txt", row.text);
        keepForInspection("app.log", session->log());
        FAIL() << "the pasted text differs from the stored one (both under artefacts/" << testName() << ")";
    }
    AppSession::screenshot(testName() + "-3-front-app-with-text");
    EXPECT_TRUE(frontIs(pid_t(front->pid)));
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == userClipboard; }, 15))
        << "clipboard: " << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_NE(session->log().find("streaming"), std::string::npos) << "no live preview ran";
    EXPECT_TRUE(session->terminate());
}

// xterm pastes only the PRIMARY selection (Shift+Insert): the dictated text goes there as well as
// on the clipboard, and both come back to what the user had.
TEST_F(HoldToTalkEndToEnd, HoldIntoXtermPastesThroughPrimaryAndGivesBothSelectionsBack) {
    if (QStandardPaths::findExecutable("xterm").isEmpty()) GTEST_SKIP() << "needs xterm (scripts/setup.sh)";
    startApp();
    // What xterm sends to its program lands in the file as it is: no echo, no line editing, no
    // translation (xterm sends each line break of a paste as a carriage return).
    QProcess terminal;
    ASSERT_TRUE(startXtermInto(terminal, frontOut, "raw -echo"));
    ASSERT_TRUE(waitUntil(
        [&] { return QFile::exists(frontOut) && tracker.frontmost() && tracker.frontmost()->wmClass == "XTerm"; }, 15))
        << terminal.readAllStandardError().toStdString();
    const pid_t pid = tracker.frontmost()->pid;
    spinFor(0.4);
    const QString userClipboard = QStringLiteral("the user's clipboard");
    const QString userSelection = QStringLiteral("the user's selection");
    QGuiApplication::clipboard()->setText(userClipboard, QClipboard::Clipboard);
    QGuiApplication::clipboard()->setText(userSelection, QClipboard::Selection);
    spinFor(0.2);
    AppSession::screenshot(testName() + "-1-xterm-in-front");

    ASSERT_TRUE(holdAndSpeak(speech, [&] {
        AppSession::screenshot(testName() + "-2-overlay-during-hold");
        EXPECT_TRUE(frontIs(pid)) << "the overlay took the focus during the hold";
    }));
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 90)) << session->log();
    const auto row = session->history().front();
    EXPECT_EQ(row.source, "push");
    ASSERT_FALSE(row.text.empty());
    QString sent = QString::fromStdString(row.text);
    sent.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    if (!waitUntil([&] { return readFile(frontOut) == sent; }, 20)) {
        keepForInspection("pasted.txt", readFile(frontOut).toStdString());
        keepForInspection("stored.txt", row.text);
        keepForInspection("app.log", session->log());
        FAIL() << "xterm received other text than the stored one (both under artefacts/" << testName() << ")";
    }
    AppSession::screenshot(testName() + "-3-xterm-with-text");
    EXPECT_TRUE(waitUntil(
        [&] {
            return QGuiApplication::clipboard()->text(QClipboard::Clipboard) == userClipboard &&
                   QGuiApplication::clipboard()->text(QClipboard::Selection) == userSelection;
        },
        15))
        << "clipboard: " << QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString()
        << ", primary: " << QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString();
    EXPECT_TRUE(session->terminate());
    terminal.kill();
    terminal.waitForFinished(3000);
}

TEST_F(HoldToTalkEndToEnd, SmartRewriteSwitchesTheSceneAndPastesTheRewrittenText) {
    FakeChatService chat;
    chat.script({FakeChatService::chat("Rewritten by the service.<switch_scene>Email</switch_scene>")});
    prefs.insert({{"smartEditEnabled", true}, {"smartEditBackend", "groq"}, {"didMigrateToGroqOnly", true}});
    QProcessEnvironment env;
    env.insert("TALVORA_SMART_EDIT_BASE_URL", QString::fromStdString(chat.baseURL()));
    startApp(env);
    openFront();
    const QString userClipboard = QStringLiteral("kept while rewriting");
    setUserClipboard(userClipboard);

    ASSERT_TRUE(holdAndSpeak(speech, [&] { AppSession::screenshot(testName() + "-1-overlay-during-hold"); }));
    ASSERT_TRUE(waitUntil([&] { return readFile(frontOut) == QStringLiteral("Rewritten by the service."); }, 90))
        << "pasted: " << readFile(frontOut).toStdString() << "\n"
        << session->log();
    AppSession::screenshot(testName() + "-2-front-app-with-text");
    ASSERT_EQ(chat.requests().size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 10));
    const auto row = session->history().front();
    EXPECT_EQ(row.text, "Rewritten by the service.");
    ASSERT_TRUE(row.rawText);
    EXPECT_FALSE(row.rawText->empty());
    // The raw transcript went to the service.
    EXPECT_NE(messageTexts(chat.requests().front()).find(*row.rawText), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return session->preferenceText("selectedSceneId") == "email"; }, 10))
        << session->preferenceText("selectedSceneId").value_or("(none)");
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == userClipboard; }, 15));
    EXPECT_TRUE(session->terminate());
}

// A scene's enter command, run when a reply switches to the scene, gets the session's environment
// (not the QT_QPA_PLATFORM the application sets for its own windows, none of the TALVORA_*
// variables) and descriptors 0 to 2 only.
TEST_F(HoldToTalkEndToEnd, SceneCommandGetsTheSessionsEnvironmentAndNoDescriptorsOfOurs) {
    FakeChatService chat;
    chat.script({FakeChatService::chat("Rewritten by the service.<switch_scene>Probe</switch_scene>")});
    const std::string root = session->folders().root().string();
    const nlohmann::json scene{{"id", "probe"},
                               {"name", "Probe"},
                               {"description", ""},
                               {"transcriptionPrompt", ""},
                               {"rewritePrompt", "Clean it."},
                               {"hotwords", nlohmann::json::array()},
                               {"enterCommand", "find /proc/$$/fd -mindepth 1 -fprintf '" + root + "/fds' '%f\\n'; env > '" + root +
                                                    "/env.tmp'; mv '" + root + "/env.tmp' '" + root + "/env'"},
                               {"leaveCommand", ""},
                               {"isBuiltIn", false}};
    prefs.insert({{"smartEditEnabled", true},
                  {"smartEditBackend", "groq"},
                  {"didMigrateToGroqOnly", true},
                  {"customScenes", QByteArray::fromStdString(nlohmann::json::array({scene}).dump())}});
    QProcessEnvironment env;
    env.insert("TALVORA_SMART_EDIT_BASE_URL", QString::fromStdString(chat.baseURL()));
    env.insert("SESSION_PROBE", "from the session");
    startApp(env);
    openFront();

    ASSERT_TRUE(holdAndSpeak(speech, [] {}));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(QString::fromStdString(root + "/env")); }, 90)) << session->log();
    const QString childEnv = "\n" + readFile(QString::fromStdString(root + "/env"));
    EXPECT_TRUE(childEnv.contains("\nSESSION_PROBE=from the session\n")) << childEnv.toStdString();
    EXPECT_FALSE(childEnv.contains("\nQT_QPA_PLATFORM=")) << childEnv.toStdString();
    EXPECT_FALSE(childEnv.contains("\nTALVORA_")) << childEnv.toStdString();
    QStringList fds = readFile(QString::fromStdString(root + "/fds")).split('\n', Qt::SkipEmptyParts);
    fds.sort();
    EXPECT_EQ(fds, (QStringList{"0", "1", "2"}));
    EXPECT_TRUE(waitUntil([&] { return session->preferenceText("selectedSceneId") == "probe"; }, 10));
    EXPECT_TRUE(session->terminate());
}

// A window that does not say which process it belongs to (remote X clients, some Java, Motif and
// Xt programs set no _NET_WM_PID) is the target when it is in front at key-down: the text goes
// there, not into the application that was in front before it.
TEST_F(HoldToTalkEndToEnd, WindowWithoutAPidReceivesTheTextNotTheOneBeforeIt) {
    if (QStandardPaths::findExecutable("xprop").isEmpty()) GTEST_SKIP() << "needs xprop (x11-utils)";
    startApp();
    openFront(); // the program in front before
    const QString pidlessOut = QString::fromStdString((session->folders().root() / "pidless.txt").string());
    auto pidless = startFrontApp(pidlessOut);
    ASSERT_TRUE(pidless);
    std::vector<unsigned long> windows;
    ASSERT_TRUE(waitUntil([&] { return (windows = windowsOf(pid_t(pidless->pid))).size() == 1; }, 10));
    const unsigned long window = windows.front();
    ASSERT_EQ(QProcess::execute("xprop", {"-id", QString::number(window), "-remove", "_NET_WM_PID"}), 0);
    // The other program comes up, then the window without a pid on top of it.
    ASSERT_TRUE(waitUntil([&] { return tracker.activate(pid_t(front->pid)) && frontIs(pid_t(front->pid)); }, 10));
    spinFor(0.4);
    ASSERT_TRUE(waitUntil(
        [&] {
            tracker.activateWindow(window);
            return waitUntil([&] { return tracker.frontmost() && tracker.frontmost()->window == window; }, 1);
        },
        10));
    ASSERT_EQ(tracker.frontmost()->pid, 0); // it names no process now
    spinFor(0.4);

    ASSERT_TRUE(holdAndSpeak(speech, [&] { AppSession::screenshot(testName() + "-1-overlay-during-hold"); }));
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 90)) << session->log();
    const auto row = session->history().front();
    ASSERT_FALSE(row.text.empty());
    EXPECT_TRUE(waitUntil([&] { return readFile(pidlessOut) == asTyped(QString::fromStdString(row.text)); }, 20))
        << "pasted: '" << readFile(pidlessOut).toStdString() << "' before: '" << readFile(frontOut).toStdString()
        << "'";
    AppSession::screenshot(testName() + "-2-pidless-window-with-text");
    EXPECT_EQ(readFile(frontOut), "");
    ASSERT_TRUE(tracker.frontmost());
    EXPECT_EQ(tracker.frontmost()->window, window);
    EXPECT_TRUE(session->terminate());
}

TEST_F(HoldToTalkEndToEnd, EscDuringAHoldSavesWithoutPasting) {
    startApp();
    openFront();
    ASSERT_TRUE(holdAndSpeak(speech, [&] { ASSERT_TRUE(xkey({"tap:Escape"})); }));
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 90)) << session->log();
    EXPECT_EQ(session->history().front().source, "push");
    spinFor(1.5); // past the insertion delay and the activation wait
    EXPECT_EQ(readFile(frontOut), QString());
    AppSession::screenshot(testName() + "-saved-not-inserted");
    EXPECT_TRUE(session->terminate());
}

// Two dictations in a row: the first into one program; the user clicks into another one as the
// key comes up and holds the key again at once. Each text reaches the window that was in front
// at its own key-down, and nothing is left on the clipboard for the user to paste by hand.
TEST_F(HoldToTalkEndToEnd, TwoHoldsInARowEachPasteIntoTheirOwnWindow) {
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    startApp();
    const QString otherOut = QString::fromStdString((session->folders().root() / "other.txt").string());
    auto pair = openSideBySide(frontOut, otherOut, tracker);
    ASSERT_TRUE(pair.first && pair.second);
    front = std::move(pair.first);
    const unsigned long second = pair.secondWindow;

    ASSERT_TRUE(holdAndSpeak(speech));
    pointer.click(middleOf(second)); // the user moves on at once
    ASSERT_TRUE(waitUntil([&] { return tracker.frontmost() && tracker.frontmost()->window == second; }, 5));
    AppSession::screenshot(testName() + "-1-clicked-into-the-other-window");
    ASSERT_TRUE(holdAndSpeak(speech, [&] { AppSession::screenshot(testName() + "-2-second-hold"); }));
    ASSERT_NO_FATAL_FAILURE(expectEachTextInItsWindow(otherOut, 20));
    AppSession::screenshot(testName() + "-3-each-text-in-its-window");
    EXPECT_EQ(session->countInLog("Copied to Clipboard"), 0) << session->log();
    EXPECT_TRUE(session->terminate());
}

// A busy program reads the clipboard 6 s after Ctrl+V, and the user dictates into the window
// beside it meanwhile: each window gets its own text (the second paste waits for the late read),
// neither is reported as not pasted, and the user's own clipboard comes back once both have read.
TEST_F(HoldToTalkEndToEnd, ASlowWindowGetsItsOwnTextWhenASecondDictationFollows) {
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    startApp();
    const QString otherOut = QString::fromStdString((session->folders().root() / "other.txt").string());
    auto pair = openSideBySide(frontOut, otherOut, tracker, 6000);
    ASSERT_TRUE(pair.first && pair.second);
    front = std::move(pair.first);
    const unsigned long second = pair.secondWindow;
    setUserClipboard("the user's own words");
    const auto other = makeSpeech("a second sentence for the window beside it", session->folders().root());
    ASSERT_TRUE(other);

    ASSERT_TRUE(holdAndSpeak(speech));
    ASSERT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 60)) << session->log();
    spinFor(1.0); // the chord went to the busy window, which has not read yet
    pointer.click(middleOf(second));
    ASSERT_TRUE(waitUntil([&] { return tracker.frontmost() && tracker.frontmost()->window == second; }, 5));
    ASSERT_TRUE(holdAndSpeak(*other));
    ASSERT_NO_FATAL_FAILURE(expectEachTextInItsWindow(otherOut, 30));
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == "the user's own words"; }, 10))
        << "the clipboard holds '" << QGuiApplication::clipboard()->text().toStdString() << "'";
    EXPECT_EQ(session->countInLog("Copied to Clipboard"), 0) << session->log();
    EXPECT_TRUE(session->terminate());
}

// On a German layout right Alt is AltGr: typing "@" with it holds the hold key past the activation
// wait, while someone talks nearby and background listening keeps the pre-roll filled. The front
// application gets the "@" and nothing else: no dictation, no row.
TEST_F(HoldToTalkEndToEnd, AltGrTypingOnAGermanLayoutGivesOnlyTheCharacter) {
    if (QStandardPaths::findExecutable("setxkbmap").isEmpty()) GTEST_SKIP() << "needs setxkbmap";
    ScopedLayout german("de");
    ASSERT_TRUE(german.ok()) << "setxkbmap de failed";
    prefs["enabled"] = true;
    startApp();
    openFront();
    auto talk = speakNearby(speech);
    ASSERT_TRUE(talk);
    ASSERT_TRUE(session->waitForLog("first buffer", 15)) << session->log();
    spinFor(1.5); // the pre-roll holds speech now
    // Right Alt (key code 108) down, q a quarter of a second later, then up.
    ASSERT_TRUE(xkey({"down:#108", "sleep:250", "tap:q", "sleep:150", "up:#108"}));
    ASSERT_TRUE(waitUntil([&] { return readFile(frontOut) == QStringLiteral("@"); }, 10))
        << "front application got: " << readFile(frontOut).toStdString();
    AppSession::screenshot(testName() + "-1-right-after-the-character");
    spinFor(4.0); // past any recognition, insertion delay and activation wait
    AppSession::screenshot(testName() + "-2-front-app-with-the-character");
    EXPECT_EQ(readFile(frontOut), QStringLiteral("@"));
    EXPECT_TRUE(session->history().empty()) << session->history().front().text;
    EXPECT_TRUE(frontIs(pid_t(front->pid)));
    talk->waitForFinished(20000);
    EXPECT_TRUE(session->terminate());
}

namespace {

// The icon the process docked in the tray: a small square window of it that nobody manages.
std::optional<ShownWindow> trayIconOf(pid_t pid) {
    return shownWindow(pid, [](const ShownWindow& w) {
        return !w.managed && w.frame.width() == w.frame.height() && w.frame.width() >= 16 && w.frame.width() <= 64;
    });
}

std::optional<ShownWindow> managedWindowTitled(pid_t pid, const std::string& title) {
    return shownWindow(pid, [&](const ShownWindow& w) { return w.managed && w.title == title; });
}

// Whether `upper` lies above `lower` on the screen: the order of their frames among the root
// window's children, bottom first.
bool stackedAbove(unsigned long upper, unsigned long lower) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const Window root = DefaultRootWindow(d);
    auto topLevel = [&](Window w) {
        while (true) {
            Window parent = 0, rootReturn, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count)) return Window(0);
            if (children) XFree(children);
            if (parent == root || !parent) return w;
            w = parent;
        }
    };
    const Window u = topLevel(upper), l = topLevel(lower);
    Window parent, rootReturn, *children = nullptr;
    unsigned count = 0;
    int up = -1, low = -1;
    if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children) {
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == u) up = int(i);
            if (children[i] == l) low = int(i);
        }
        XFree(children);
    }
    XCloseDisplay(d);
    return up >= 0 && low >= 0 && up > low;
}

// The right button at a point of the screen.
void rightClick(QPoint at) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XTestFakeMotionEvent(d, -1, at.x(), at.y(), CurrentTime);
    XSync(d, False);
    spinFor(0.1);
    XTestFakeButtonEvent(d, 3, True, CurrentTime);
    XSync(d, False);
    spinFor(0.05);
    XTestFakeButtonEvent(d, 3, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

// The rows of text on a screen area, top to bottom, as the eye finds them: bands of pixel rows
// holding dark pixels (a menu's entries; its separators are light lines).
std::vector<QRect> textRows(const QImage& shot, QRect area) {
    std::vector<QRect> rows;
    area = area.adjusted(3, 3, -3, -3) & shot.rect();
    int start = -1;
    for (int y = area.top(); y <= area.bottom() + 1; ++y) {
        bool dark = false;
        for (int x = area.left(); y <= area.bottom() && x <= area.right() && !dark; ++x)
            dark = QColor(shot.pixel(x, y)).lightness() < 110;
        if (dark && start < 0) start = y;
        if (!dark && start >= 0) {
            rows.emplace_back(area.left(), start, area.width(), y - start);
            start = -1;
        }
    }
    return rows;
}

// The first text field from the top of a window's area, as the eye finds it: the first white box
// at least 120 pixels wide.
std::optional<QRect> firstFieldIn(const QImage& shot, QRect area) {
    area &= shot.rect();
    const QRgb white = qRgb(255, 255, 255);
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int run = 0;
        for (int x = area.left(); x <= area.right(); ++x) {
            run = (shot.pixel(x, y) | 0xff000000) == white ? run + 1 : 0;
            if (run < 120) continue;
            int right = x;
            while (right + 1 <= area.right() && (shot.pixel(right + 1, y) | 0xff000000) == white) ++right;
            const int left = x - run + 1, middle = (left + right) / 2;
            int bottom = y;
            while (bottom + 1 <= area.bottom() && (shot.pixel(middle, bottom + 1) | 0xff000000) == white) ++bottom;
            return QRect(QPoint(left, y), QPoint(right, bottom));
        }
    }
    return std::nullopt;
}

// The names of the scenes the user made, as the application saved them.
std::vector<std::string> savedSceneNames() {
    std::vector<std::string> names;
    const auto scenes = talvora::PreferencesManager().json("customScenes");
    if (scenes && scenes->is_array())
        for (const auto& s : *scenes)
            if (s.is_object() && s.contains("name") && s["name"].is_string()) names.push_back(s["name"]);
    return names;
}

} // namespace

// Typing with AltGr on a German layout in the settings window, reached as a user reaches it: the
// tray icon's menu, "Settings…", the Scenes tab, a new scene, a click into its name field. Another
// program was in front before. AltGr+7 and AltGr+q give "{@" in the field (the scene is saved
// with that name); our window stays in front, the other one is neither raised nor typed into, and
// no bubble shows and no row is written.
TEST_F(HoldToTalkEndToEnd, AltGrTypingInTheSettingsWindowGivesTheCharactersThereAndRaisesNothing) {
    if (QStandardPaths::findExecutable("setxkbmap").isEmpty()) GTEST_SKIP() << "needs setxkbmap";
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    startApp();
    const pid_t app = pid_t(session->process().processId());
    openFront(); // the other program, in front before our window
    const unsigned long frontWindow = windowsOf(pid_t(front->pid)).front();
    std::filesystem::create_directories(TALVORA_ARTEFACTS_DIR);
    auto shot = [&](const std::string& step) {
        const auto file = std::filesystem::path(TALVORA_ARTEFACTS_DIR) / (testName() + "-" + step + ".png");
        return grabScreen(QString::fromStdString(file.string()));
    };

    // The tray icon's menu, and its second entry, "Settings…".
    std::optional<ShownWindow> icon;
    ASSERT_TRUE(waitUntil([&] { return (icon = trayIconOf(app)).has_value(); }, 10)) << "no icon in the tray";
    rightClick(icon->frame.center());
    std::optional<ShownWindow> menu;
    ASSERT_TRUE(waitUntil(
        [&] {
            menu = shownWindow(
                app, [&](const ShownWindow& w) { return !w.managed && w.id != icon->id && w.frame.height() > 40; });
            return menu.has_value();
        },
        5))
        << "the tray icon's menu did not open";
    spinFor(0.4);
    const auto menuRows = textRows(shot("1-tray-menu"), menu->frame);
    ASSERT_EQ(menuRows.size(), 3u) << "Open Talvora, Settings…, Quit Talvora";
    pointer.click(QPoint(menuRows[1].center().x(), menuRows[1].center().y()));
    std::optional<ShownWindow> settings;
    ASSERT_TRUE(waitUntil(
        [&] { return (settings = managedWindowTitled(app, "Talvora Settings")) && activeWindow() == settings->id; },
        10))
        << "the settings window did not come up in front";
    spinFor(0.5);
    shot("2-settings-window");

    // The Scenes tab (two tabs on), the "New Scene" button (five stops into it), and the editor.
    ASSERT_TRUE(
        xkey({"chord:Control_L+Tab", "sleep:200", "chord:Control_L+Tab", "sleep:300", "tap:Tab", "sleep:120", "tap:Tab",
              "sleep:120", "tap:Tab", "sleep:120", "tap:Tab", "sleep:120", "tap:Tab", "sleep:200", "tap:space"}));
    std::optional<ShownWindow> editor;
    ASSERT_TRUE(
        waitUntil([&] { return (editor = managedWindowTitled(app, "New Scene")) && activeWindow() == editor->id; }, 10))
        << "the scene editor did not open";
    spinFor(0.6);
    const auto name = firstFieldIn(shot("3-scene-editor"), editor->frame);
    ASSERT_TRUE(name) << "no text field found in the scene editor";
    pointer.click(name->center());
    spinFor(0.3);

    ScopedLayout german("de");
    ASSERT_TRUE(german.ok()) << "setxkbmap de failed";
    spinFor(0.5);
    // Right Alt (key code 108, AltGr here) with 7, then again with q. Meanwhile and for a while
    // after, what the screen shows is watched: the window in front and any bubble of ours.
    QProcess typing;
    typing.start(x11Tool("talvora-xkey"), {"down:#108", "sleep:200", "tap:7", "sleep:150", "up:#108", "sleep:300",
                                           "down:#108", "sleep:200", "tap:q", "sleep:150", "up:#108"});
    ASSERT_TRUE(typing.waitForStarted(5000));
    std::set<unsigned long> inFront;
    bool bubble = false;
    QElapsedTimer since;
    auto watch = [&] {
        inFront.insert(activeWindow());
        bubble = bubble || shownWindow(app, [](const ShownWindow& w) { return w.title == "Talvora overlay"; });
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            watch();
            return typing.state() == QProcess::NotRunning;
        },
        10));
    ASSERT_EQ(typing.exitCode(), 0);
    shot("4-right-after-the-characters");
    since.start();
    waitUntil(
        [&] {
            watch();
            return since.elapsed() > 4000;
        },
        6); // past the delays and waits of a delivery
    shot("5-scene-editor-with-the-characters");

    EXPECT_EQ(inFront, std::set<unsigned long>{editor->id}) << "another window came to the front meanwhile";
    EXPECT_TRUE(stackedAbove(editor->id, frontWindow)) << "the other program's window was raised";
    EXPECT_EQ(readFile(frontOut).toStdString(), "") << "the other program was typed or pasted into";
    EXPECT_FALSE(bubble) << "a bubble showed";
    EXPECT_TRUE(session->history().empty()) << session->history().front().text;

    // Return saves the scene under the name the field holds.
    ASSERT_TRUE(xkey({"tap:Return"}));
    EXPECT_TRUE(waitUntil([&] { return !managedWindowTitled(app, "New Scene") && activeWindow() == settings->id; }, 5))
        << "the editor stays open, or the settings window is not in front after it";
    EXPECT_TRUE(waitUntil([&] { return savedSceneNames() == std::vector<std::string>{"{@"}; }, 5))
        << "saved scenes: " << testing::PrintToString(savedSceneNames());
    shot("6-scene-saved");
    EXPECT_TRUE(session->terminate());
}

namespace {

// Every file below a folder with its contents.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root, const std::string& except = {}) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file() || (!except.empty() && it->path().filename() == except)) continue;
        QFile f(QString::fromStdString(it->path().string()));
        files[it->path().string()] = f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "(unreadable)";
    }
    return files;
}

} // namespace

TEST_F(HoldToTalkEndToEnd, SecondCopyShowsTheAlertAndChangesNothing) {
    startApp();
    const auto& f = session->folders();
    const auto config = snapshot(f.config()), data = snapshot(f.data()), cache = snapshot(f.cache());
    const auto state = snapshot(f.state(), "app.log");
    const int controllersBefore = session->countInLog("PermissionManager initialized");

    auto second = session->startSecondCopy();
    ASSERT_TRUE(second);
    ASSERT_TRUE(session->waitForLog(
        "Duplicate app launch detected. presenting Already running and quitting this instance", 15));
    spinFor(1.0); // the alert on screen
    AppSession::screenshot(testName() + "-already-running-alert");
    EXPECT_EQ(second->state(), QProcess::Running) << "the duplicate ended before its alert was answered";
    ASSERT_TRUE(xkey({"tap:Return"})); // "Quit"
    ASSERT_TRUE(waitUntil([&] { return second->state() == QProcess::NotRunning; }, 10));
    EXPECT_EQ(second->exitCode(), 0);

    EXPECT_EQ(snapshot(f.config()), config);
    EXPECT_EQ(snapshot(f.data()), data);
    EXPECT_EQ(snapshot(f.cache()), cache);
    EXPECT_EQ(snapshot(f.state(), "app.log"), state);
    EXPECT_EQ(session->countInLog("PermissionManager initialized"), controllersBefore)
        << "the duplicate built a controller";
    EXPECT_EQ(session->countInLog("App launching. version="), 2);
    EXPECT_EQ(session->process().state(), QProcess::Running);
    EXPECT_TRUE(session->terminate());
}

// A rewrite still pending when the application is asked to end, by SIGTERM or by its terminal being
// closed (SIGHUP), is kept in the history as its raw text, as "Quit Talvora" keeps it.
void HoldToTalkEndToEnd::pendingRewriteIsKeptOn(int signalNumber) {
    FakeChatService chat;
    talvora::test::HttpAnswer hang;
    hang.hang = true;
    chat.script({hang});
    prefs.insert({{"smartEditEnabled", true},
                  {"smartEditBackend", "groq"},
                  {"didMigrateToGroqOnly", true},
                  {"smartEditTimeoutSeconds", 100.0}});
    QProcessEnvironment env;
    env.insert("TALVORA_SMART_EDIT_BASE_URL", QString::fromStdString(chat.baseURL()));
    // The application starts with the signal's default, as from a terminal, even when this test
    // runs under nohup (an ignored signal would stay ignored in the child).
    ::signal(signalNumber, SIG_DFL);
    startApp(env);
    openFront();

    ASSERT_TRUE(holdAndSpeak(speech));
    ASSERT_TRUE(waitUntil([&] { return chat.requests().size() == 1; }, 90)) << session->log();
    EXPECT_TRUE(session->history().empty()); // the rewrite is still pending
    EXPECT_TRUE(session->endWithSignal(signalNumber));

    const auto rows = session->history();
    ASSERT_EQ(rows.size(), 1u) << session->log();
    EXPECT_EQ(rows.front().source, "push");
    EXPECT_FALSE(rows.front().text.empty());
    EXPECT_NE(messageTexts(chat.requests().front()).find(rows.front().text), std::string::npos);
    EXPECT_EQ(readFile(frontOut), QString()); // nothing was pasted
    const std::string log = session->log();
    const size_t terminating = log.find("App will terminate. shutting down engine");
    ASSERT_NE(terminating, std::string::npos);
    EXPECT_LT(terminating, log.find("shutdown: done"));
}

TEST_F(HoldToTalkEndToEnd, SigtermDuringAPendingRewriteKeepsTheRawText) { pendingRewriteIsKeptOn(SIGTERM); }

TEST_F(HoldToTalkEndToEnd, SighupDuringAPendingRewriteKeepsTheRawText) { pendingRewriteIsKeptOn(SIGHUP); }
