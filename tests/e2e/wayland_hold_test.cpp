// The hold-to-talk road of the built application in a Wayland session, on a headless sway with a
// native Wayland Qt or GTK entry in front: the hold through the compositor's binding (`talvora hold
// down` and `up`, as the sway line runs them), speech from the test microphone, the text pasted
// exactly into the entry, which keeps the keyboard while the bubble shows on screen, and the user's
// clipboard (several types) back afterwards; on a US and a German layout. In foot the paste is its
// terminal chord, Ctrl+Shift+V, chosen by the application id the compositor tells (Ctrl+V would
// reach the program inside as a control character).
#include "e2e/AppSession.h"
#include "support/FrontAppWindows.h"

#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/ForeignToplevelTracker.h"
#include "platform/wayland/WaylandClient.h"
#include "wayland/SwaySession.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>

using namespace talvora;
using namespace talvora::test;

namespace {

QString asTyped(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QString frontApp() {
    return QString::fromStdString(
        (std::filesystem::path(TALVORA_BINARY_DIR) / "tests/harness/tools/x11/talvora-front-app").string());
}
QString gtkEntry() { return QStringLiteral(TALVORA_SOURCE_DIR "/tests/harness/wayland/gtk-entry.py"); }

// What the compositor's binding runs: `talvora hold down|up` as the application's own user.
bool hold(const char* what) {
    QProcess p;
    p.start(QStringLiteral(TALVORA_APP_PATH), {QStringLiteral("hold"), QString::fromLatin1(what)});
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Pixels that differ between two screenshots of the same size.
int differingPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return -1;
    int n = 0;
    for (int y = 0; y < a.height(); y += 2)
        for (int x = 0; x < a.width(); x += 2)
            if (a.pixel(x, y) != b.pixel(x, y)) ++n;
    return n;
}

struct WaylandCase {
    const char* layout;
    const char* entry; // "qt", "gtk" or "foot"
};

// A headless sway with the entry in front, the user's clipboard of several types on it, and the
// built application started in that Wayland session.
class WaylandDesk {
public:
    // Fatal failures and skips end the caller's test (check HasFatalFailure / IsSkipped).
    void open(const WaylandCase& c) {
        TALVORA_REQUIRE(x11);
        TALVORA_REQUIRE(pulse);
        TALVORA_REQUIRE(sessionBus);
        sway = std::make_unique<SwaySession>(c.layout);
        if (!sway->ok()) GTEST_SKIP() << sway->why().toStdString();
        name = std::string("WaylandHold-") + c.layout + "-" + c.entry;
        std::filesystem::create_directories(artefacts);
        session.installTinyModel();
        auto made = makeSpeech("Hello from the test microphone, this is a dictation check.", session.folders().root());
        ASSERT_TRUE(made);
        wav = *made;
        ASSERT_TRUE(drainMicrophone());
        out = QString::fromStdString((session.folders().root() / "entry.txt").string());

        // The entry in front, with the keyboard.
        const std::string entry = c.entry;
        appId = entry == "qt" ? "talvora-front-app" : entry == "gtk" ? "gtk-entry.py" : "foot";
        if (entry == "qt") {
            sway->start(frontApp(), {"--out", out, "--title", "Qt entry"}, true);
        } else if (entry == "gtk") {
            sway->start("/usr/bin/python3", {gtkEntry(), out}, true);
        } else {
            if (QStandardPaths::findExecutable("foot").isEmpty()) GTEST_SKIP() << "foot is not installed";
            // What foot sends its program lands in the file as it is: no echo, no line editing.
            // The ready file says the terminal runs its program: its window is up and reads keys.
            ready = out + ".ready";
            sway->start("foot",
                        {"--app-id", "foot", "sh", "-c",
                         "stty -icanon -echo; : > '" + ready + "'; exec cat > '" + out + "'"},
                        false);
        }
        tracker = std::make_unique<wayland::ForeignToplevelTracker>(&sway->client());
        ASSERT_TRUE(waitUntil([&] { return entryInFront(); }, 10));
        if (entry == "foot") ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }, 20)) << "foot did not start";

        // The user's program copied several types.
        user = std::make_unique<wayland::WaylandClient>(sway->display().toUtf8().constData());
        ASSERT_TRUE(user->isOpen());
        user->watchOnMainLoop();
        userDevice = std::make_unique<wayland::DataControlDevice>(*user);
        QByteArray picture;
        for (int i = 0; i < 100000; ++i) picture.append(char(i % 251));
        users = {{"text/plain;charset=utf-8", "the user's note"},
                 {"text/html", "<i>the user's note</i>"},
                 {"image/png", picture}};
        usersSource = userDevice->take(ClipboardSelection::clipboard, users);
        ASSERT_TRUE(usersSource);
        ASSERT_TRUE(waitUntil([&] { return wlPaste("text/html") == users[1].second; }, 10));

        session.setPreferences({{"hasCompletedOnboarding", true}, {"enabled", false}, {"asrModel", "0.6B-8bit"}});
        QProcessEnvironment env;
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("WAYLAND_DISPLAY", sway->display());
        ASSERT_TRUE(session.start(env));
        ASSERT_TRUE(session.waitUntilReady()) << session.log();
        ASSERT_TRUE(entryInFront());
    }

    bool entryInFront() {
        auto f = tracker->frontmost();
        return f && f->wmClass == appId;
    }
    QByteArray wlPaste(const QString& type) {
        QByteArray bytes;
        return sway->run("wl-paste", {"--no-newline", "--type", type}, {}, &bytes) == 0 ? bytes : QByteArray("<none>");
    }
    // Every type the user had is on the clipboard.
    void expectUsersClipboard() {
        EXPECT_TRUE(waitUntil([&] { return wlPaste("text/html") == users[1].second; }, 15)) << session.log();
        for (const auto& [type, bytes] : users) {
            SCOPED_TRACE(type.toStdString());
            EXPECT_EQ(wlPaste(type), bytes);
        }
    }
    QString artefact(const std::string& what) const {
        return QString::fromStdString((artefacts / (name + "-" + what + ".png")).string());
    }

    const std::filesystem::path artefacts = TALVORA_ARTEFACTS_DIR;
    std::unique_ptr<SwaySession> sway;
    AppSession session;
    std::string name, wav, appId;
    QString out, ready;
    std::unique_ptr<wayland::ForeignToplevelTracker> tracker;
    std::unique_ptr<wayland::WaylandClient> user;
    std::unique_ptr<wayland::DataControlDevice> userDevice;
    ClipboardSnapshot users;
    std::unique_ptr<wayland::DataControlSource> usersSource;
};

class WaylandHoldEndToEnd : public ::testing::TestWithParam<WaylandCase> {};

TEST_P(WaylandHoldEndToEnd, HoldThroughTheBindingPastesIntoTheEntryAndGivesEveryTypeBack) {
    WaylandDesk desk;
    desk.open(GetParam());
    if (HasFatalFailure() || IsSkipped()) return;
    const QString before = desk.artefact("1-before"), during = desk.artefact("2-bubble-during-hold");
    ASSERT_EQ(desk.sway->run("grim", {before}), 0);
    bool focusKept = false;
    ASSERT_TRUE(holdAndSpeakWith([] { return hold("down"); }, [] { return hold("up"); }, desk.wav, [&] {
        desk.sway->run("grim", {during});
        focusKept = desk.entryInFront();
    }));
    EXPECT_TRUE(focusKept) << "the bubble took the keyboard";
    const int changed = differingPixels(QImage(before), QImage(during));
    EXPECT_GT(changed, 500) << "no bubble on screen (see " << during.toStdString() << ")";

    ASSERT_TRUE(waitUntil([&] { return desk.session.history().size() == 1; }, 90)) << desk.session.log();
    const auto row = desk.session.history().front();
    EXPECT_EQ(row.source, "push");
    ASSERT_FALSE(row.text.empty());
    EXPECT_TRUE(waitUntil([&] { return readFile(desk.out) == asTyped(QString::fromStdString(row.text)); }, 20))
        << "pasted: " << readFile(desk.out).toStdString() << "\nstored: " << row.text;
    EXPECT_TRUE(desk.entryInFront());
    desk.sway->run("grim", {desk.artefact("3-entry-with-text")});
    desk.expectUsersClipboard();
    EXPECT_TRUE(desk.session.terminate());
}

// Esc during the hold, through the binding's `talvora hold cancel` (the README's sway mode): the
// dictation up to the Esc is saved, nothing is pasted, the user's clipboard stays.
TEST(WaylandHoldCancelEndToEnd, EscThroughTheBindingSavesWithoutPasting) {
    WaylandDesk desk;
    desk.open({"us", "qt"});
    if (HasFatalFailure() || IsSkipped()) return;
    // sway sends no release after its Esc binding: the binding's `up` never comes, and the
    // recording ends at the Esc, before the speech does (so the feed's own end is not waited for).
    bool cancelled = false;
    holdAndSpeakWith([] { return hold("down"); }, [] { return true; }, desk.wav,
                     [&] { cancelled = hold("cancel"); });
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(waitUntil([&] { return desk.session.history().size() == 1; }, 90)) << desk.session.log();
    EXPECT_EQ(desk.session.history().front().source, "push");
    spinFor(1.5); // past the insertion delay and the activation wait
    EXPECT_EQ(readFile(desk.out), QString());
    desk.expectUsersClipboard();
    EXPECT_TRUE(desk.session.terminate());
}

INSTANTIATE_TEST_SUITE_P(Layouts, WaylandHoldEndToEnd,
                         ::testing::Values(WaylandCase{"us", "qt"}, WaylandCase{"us", "gtk"}, WaylandCase{"de", "qt"},
                                           WaylandCase{"de", "gtk"}, WaylandCase{"us", "foot"}),
                         [](const auto& info) { return std::string(info.param.layout) + "_" + info.param.entry; });

} // namespace
