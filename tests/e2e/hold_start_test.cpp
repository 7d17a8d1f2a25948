// The first moments of a hold with the built application on the harness: how soon a key held alone
// shows its bubble, and that AltGr characters typed on a laptop on battery never open the
// microphone (no recording stream on the sound server).
#include "e2e/AppSession.h"
#include "e2e/HoldDriver.h"

#include "support/FrontAppWindows.h"
#include "support/ScopedLayout.h"
#include "support/X11TestTools.h"
#include "platform/x11/X11FrontApplicationTracker.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

using namespace talvora::test;

namespace {

constexpr unsigned rightAlt = 108;

// Runs a harness control script (tests/harness is on PATH under the harness).
bool harnessTool(const QString& name, const QStringList& args) {
    QProcess p;
    p.start(name, args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The laptop on battery for the length of a test, back on mains at its end.
class OnBattery {
public:
    OnBattery() : ok_(harnessTool("sysbus-ctl", {"on-battery", "true"})) {}
    ~OnBattery() { harnessTool("sysbus-ctl", {"on-battery", "false"}); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Every recording stream the sound server opens while it watches (pactl subscribe).
class RecordingStreams {
public:
    RecordingStreams() {
        watch_.setProcessChannelMode(QProcess::MergedChannels);
        watch_.start("pactl", {"subscribe"});
    }
    ~RecordingStreams() {
        watch_.kill();
        watch_.waitForFinished(2000);
    }
    bool ok() { return watch_.waitForStarted(5000); }
    int opened() {
        spinFor(0.05);
        seen_ += QString::fromUtf8(watch_.readAll());
        return int(seen_.count(QStringLiteral("'new' on source-output")));
    }

private:
    QProcess watch_;
    QString seen_;
};

// The harness's sound server stopped for a while, as a server that stalls or restarts (a headset
// switching profile): it answers nothing until it goes on. Found by its socket's peer, so only
// the server of this harness is touched.
class StalledSoundServer {
public:
    StalledSoundServer() {
        const QString server = qEnvironmentVariable("PULSE_SERVER");
        if (!server.startsWith("unix:")) return;
        const QByteArray path = server.mid(5).toLocal8Bit();
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd < 0 || size_t(path.size()) >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0 &&
            ::kill(peer.pid, SIGSTOP) == 0)
            pid_ = peer.pid;
        ::close(fd);
    }
    ~StalledSoundServer() { goOn(); }
    bool ok() const { return pid_ > 0; }
    void goOn() {
        if (pid_ > 0) ::kill(std::exchange(pid_, 0), SIGCONT);
    }

private:
    pid_t pid_ = 0;
};

class HoldStartEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TALVORA_REQUIRE(x11);
        TALVORA_REQUIRE(pulse);
        session = std::make_unique<AppSession>();
        session->installTinyModel();
        frontOut = QString::fromStdString((session->folders().root() / "front.txt").string());
        display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
    }

    void startApp(const std::map<std::string, QVariant>& prefs) {
        session->setPreferences(prefs);
        ASSERT_TRUE(session->start());
        ASSERT_TRUE(session->waitUntilReady()) << session->log();
        front = openFrontApp(frontOut, tracker);
        ASSERT_TRUE(front);
    }

    void key(unsigned code, bool down) {
        XTestFakeKeyEvent(display, code, down, CurrentTime);
        XSync(display, False);
    }

    std::unique_ptr<AppSession> session;
    QString frontOut;
    std::unique_ptr<FrontApp> front;
    Display* display = nullptr;
    talvora::x11::X11FrontApplicationTracker tracker;
};

} // namespace

// A key held alone shows "Listening..." within 0.3 s of going down, whether the microphone already
// listens or the hold starts capture itself: the bubble does not wait for the sound server's
// stream. Measured from the key-down sent here to the bubble mapped on the screen, so the time also
// holds the X server's and the window manager's part.
TEST_F(HoldStartEndToEnd, AKeyHeldAloneShowsItsBubbleWithinAThirdOfASecond) {
    struct Case {
        const char* name;
        bool backgroundListening;
    };
    constexpr double within = 0.3; // seconds
    const Case cases[] = {{"capture starts with the hold", false}, {"the microphone already listens", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each: the last one's folders go first, so that it puts back no variable
        // the new one has set.
        front.reset();
        session.reset();
        session = std::make_unique<AppSession>();
        session->installTinyModel();
        frontOut = QString::fromStdString((session->folders().root() / "front.txt").string());
        ASSERT_TRUE(drainMicrophone());
        ASSERT_NO_FATAL_FAILURE(
            startApp({{"hasCompletedOnboarding", true}, {"enabled", c.backgroundListening}, {"asrModel", "0.6B-8bit"}}));
        const pid_t app = pid_t(session->process().processId());
        // The microphone gives silence while it is recorded, as a real one does.
        QProcess feed;
        feed.start(QStringLiteral(TALVORA_BINARY_DIR "/tests/harness/bin/fifo-feed"),
                   {"--wait-capture", qEnvironmentVariable("TALVORA_TEST_MIC_SOURCE"), "--timeout", "20", "--post",
                    "4.0", "none", qEnvironmentVariable("TALVORA_TEST_MIC_FIFO")});
        ASSERT_TRUE(feed.waitForStarted(5000));
        if (c.backgroundListening) {
            ASSERT_TRUE(session->waitForLog("first buffer", 15)) << session->log();
        }

        QElapsedTimer since;
        key(rightAlt, true);
        since.start();
        double shownAfter = -1;
        waitUntil(
            [&] {
                if (bubbleShown(app, display)) shownAfter = since.nsecsElapsed() / 1e9;
                return shownAfter >= 0;
            },
            3);
        std::printf("[ measured ] %s: key-down to bubble %.3f s\n", c.name, shownAfter);
        AppSession::screenshot("hold-start-bubble-" + std::string(c.backgroundListening ? "listening" : "cold"));
        spinFor(0.5);
        key(rightAlt, false);
        EXPECT_GE(shownAfter, 0.0) << "no bubble showed\n" << session->log();
        EXPECT_LE(shownAfter, within);
        feed.waitForFinished(20000);
        spinFor(1.0);
        EXPECT_TRUE(session->terminate());
    }
}

// Background listening off and the sound server stalled as the key goes down: the bubble shows,
// and the release before the stream opened tells the user that nothing was recorded; nothing is
// stored or pasted, and the next hold, once the server goes on, is dictated as ever.
TEST_F(HoldStartEndToEnd, AReleaseBeforeAStalledSoundServerOpensTheStreamSaysNothingWasRecorded) {
    ASSERT_NO_FATAL_FAILURE(
        startApp({{"hasCompletedOnboarding", true}, {"enabled", false}, {"asrModel", "0.6B-8bit"}}));
    const pid_t app = pid_t(session->process().processId());
    {
        StalledSoundServer stalled;
        ASSERT_TRUE(stalled.ok()) << "the sound server's process was not found";
        key(rightAlt, true);
        EXPECT_TRUE(waitUntil([&] { return bubbleShown(app, display); }, 3)) << "no bubble while the stream opens";
        spinFor(1.0); // held alone past the first second: a dictation
        key(rightAlt, false);
        EXPECT_TRUE(session->waitForLog("Notification: Nothing Recorded", 5)) << session->log();
        spinFor(0.5);
    }
    spinFor(2.0); // the stream the hold asked for opens, and closes again
    EXPECT_TRUE(session->history().empty());
    EXPECT_EQ(readFile(frontOut).toStdString(), "");

    const auto speech = makeSpeech("the sound server is back", session->folders().root());
    ASSERT_TRUE(speech);
    ASSERT_TRUE(holdAndSpeak(*speech));
    EXPECT_TRUE(waitUntil([&] { return session->history().size() == 1; }, 60)) << session->log();
    EXPECT_TRUE(session->terminate());
}

// A fast AltGr typist on a laptop on battery (background listening suspended, the default): five
// AltGr+q on a German layout give "@@@@@" in the front application, and the sound server sees no
// recording stream at all: no microphone indicator, no headset switching to its call profile.
TEST_F(HoldStartEndToEnd, AltGrCharactersOnBatteryOpenNoMicrophone) {
    TALVORA_REQUIRE(systemBus);
    if (QStandardPaths::findExecutable("setxkbmap").isEmpty()) GTEST_SKIP() << "needs setxkbmap";
    if (QStandardPaths::findExecutable("pactl").isEmpty()) GTEST_SKIP() << "needs pactl";
    OnBattery battery;
    ASSERT_TRUE(battery.ok()) << "sysbus-ctl on-battery true failed";
    ScopedLayout german("de");
    ASSERT_TRUE(german.ok()) << "setxkbmap de failed";
    ASSERT_NO_FATAL_FAILURE(startApp({{"hasCompletedOnboarding", true}, {"enabled", true}, {"asrModel", "0.6B-8bit"}}));
    ASSERT_TRUE(session->waitForLog("suspended=true", 10)) << session->log();
    spinFor(0.5);

    RecordingStreams streams;
    ASSERT_TRUE(streams.ok());
    spinFor(0.3);
    const int before = streams.opened();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(xkey({"down:#108", "sleep:90", "tap:q", "sleep:60", "up:#108", "sleep:150"}));
    ASSERT_TRUE(waitUntil([&] { return readFile(frontOut) == QStringLiteral("@@@@@"); }, 10))
        << "front application got: " << readFile(frontOut).toStdString();
    spinFor(1.5); // past anything a key-down could still start
    EXPECT_EQ(streams.opened(), before) << "a recording stream was opened\n" << session->log();
    EXPECT_EQ(readFile(frontOut), QStringLiteral("@@@@@"));
    EXPECT_TRUE(session->history().empty()) << session->history().front().text;
    EXPECT_TRUE(session->terminate());
}
