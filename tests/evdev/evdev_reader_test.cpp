// The evdev key reader under the hold-key monitor, on recorded event streams: each keyboard is a FIFO
// of struct input_event records that appears in (and vanishes from) a watched folder as the kernel's
// event nodes do, read through the same device seam as /dev/input's keyboards.

#include "support/Harness.h"

#include "base/Clock.h"
#include "output/hotkey/HotkeyManager.h"
#include "platform/evdev/EvdevKeyEventSource.h"
#include "platform/evdev/LogindSessionGate.h"
#include "platform/linux/HoldCommandBesideKeySource.h"
#include "platform/linux/SwitchableKeyEventSource.h"
#include "support/FakeKeyEventSource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <X11/keysym.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace talvora;
using namespace talvora::evdev;
using talvora::test::spinFor;
using talvora::test::waitUntil;

namespace {

// A recorded stream of input_event records: what a keyboard's event node gives. Gone at the end of
// the stream (the kernel's ENODEV of an unplugged device).
class RecordedStream : public InputDevice {
public:
    explicit RecordedStream(int fd) : fd_(fd) {}
    ~RecordedStream() override { ::close(fd_); }
    int fd() const override { return fd_; }
    bool read(std::vector<KeyChange>& out) override {
        for (;;) {
            input_event ev{};
            const ssize_t n = ::read(fd_, &ev, sizeof ev);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN;
            if (ev.type == EV_KEY && ev.value != 2) out.push_back(KeyChange{ev.code, ev.value != 0});
        }
    }

private:
    int fd_;
};

std::unique_ptr<InputDevice> openRecorded(const std::string& path, int& error) {
    if (path.find("mouse") != std::string::npos) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    return std::make_unique<RecordedStream>(fd);
}

// A keyboard plugged into the folder: its node appears at once with a writer behind it.
class Keyboard {
public:
    Keyboard(const QString& folder, const QString& node) : path_((folder + "/" + node).toStdString()) {
        const std::string staging = path_ + ".new";
        ::mkfifo(staging.c_str(), 0600);
        fd_ = ::open(staging.c_str(), O_RDWR | O_CLOEXEC); // held open: the stream has a writer
        ::rename(staging.c_str(), path_.c_str());
    }
    ~Keyboard() { unplug(); }
    void key(unsigned code, int value) {
        const input_event evs[2] = {{{0, 0}, EV_KEY, static_cast<__u16>(code), value}, {{0, 0}, EV_SYN, SYN_REPORT, 0}};
        ASSERT_EQ(::write(fd_, evs, sizeof evs), static_cast<ssize_t>(sizeof evs));
    }
    void unplug() {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

struct Monitor {
    explicit Monitor(const QString& folder) : source(folder.toStdString(), openRecorded), hotkeys(source, clock) {
        hotkeys.setHoldKeys({HoldKey::rightOption});
        hotkeys.onHoldStart = [this] { ++starts; };
        hotkeys.onHoldStop = [this] { ++stops; };
        hotkeys.onChordDuringHold = [this] { ++chords; };
    }
    EvdevKeyEventSource source;
    ManualClock clock;
    HotkeyManager hotkeys;
    int starts = 0, stops = 0, chords = 0;
};

} // namespace

TEST(EvdevKeyReader, ABareRightAltHeldAloneIsOneHoldAndItsRepeatsAreNotNewPresses) {
    QTemporaryDir folder;
    Keyboard keyboard(folder.path(), "event3");
    Monitor m(folder.path());
    ASSERT_TRUE(m.source.canListen());
    ASSERT_TRUE(m.hotkeys.start());

    keyboard.key(KEY_RIGHTALT, 1);
    ASSERT_TRUE(waitUntil([&] { return m.starts == 1; }));
    EXPECT_EQ(m.source.pressedKeycodes(), std::set<unsigned>{KEY_RIGHTALT + 8});
    keyboard.key(KEY_RIGHTALT, 2);
    keyboard.key(KEY_RIGHTALT, 2);
    keyboard.key(KEY_RIGHTALT, 0);
    ASSERT_TRUE(waitUntil([&] { return m.stops == 1; }));
    EXPECT_EQ(m.starts, 1);
    EXPECT_EQ(m.chords, 0);
    EXPECT_TRUE(m.source.pressedKeycodes().empty());
}

TEST(EvdevKeyReader, AnotherKeyTypedWithTheHoldKeyDownIsAChordNotADictation) {
    QTemporaryDir folder;
    Keyboard keyboard(folder.path(), "event0");
    Monitor m(folder.path());
    ASSERT_TRUE(m.hotkeys.start());
    keyboard.key(KEY_RIGHTALT, 1);
    ASSERT_TRUE(waitUntil([&] { return m.starts == 1; }));
    keyboard.key(KEY_E, 1);
    ASSERT_TRUE(waitUntil([&] { return m.chords == 1; }));
    keyboard.key(KEY_E, 0);
    keyboard.key(KEY_RIGHTALT, 0);
    spinFor(0.2);
    EXPECT_EQ(m.stops, 0); // the chord ended the hold already
    EXPECT_FALSE(m.hotkeys.isHeld());
}

TEST(EvdevKeyReader, AKeyboardUnpluggedDuringAHoldEndsItAndOnePluggedInLaterIsRead) {
    QTemporaryDir folder;
    auto first = std::make_unique<Keyboard>(folder.path(), "event5");
    Monitor m(folder.path());
    ASSERT_TRUE(m.hotkeys.start());
    first->key(KEY_RIGHTALT, 1);
    ASSERT_TRUE(waitUntil([&] { return m.starts == 1; }));

    first->unplug();
    ASSERT_TRUE(waitUntil([&] { return m.stops == 1; }));
    EXPECT_EQ(m.source.openKeyboards(), 0u);
    EXPECT_TRUE(m.source.pressedKeycodes().empty());

    // Plugged in again (the kernel gives it a new node), and a second keyboard beside it.
    Keyboard again(folder.path(), "event6");
    Keyboard other(folder.path(), "event7");
    ASSERT_TRUE(waitUntil([&] { return m.source.openKeyboards() == 2; }));
    again.key(KEY_RIGHTALT, 1);
    ASSERT_TRUE(waitUntil([&] { return m.starts == 2; }));
    // The same key down on both keyboards is up only when both let it go.
    other.key(KEY_RIGHTALT, 1);
    spinFor(0.2); // read before the release on the first keyboard, as a user's two hands would
    again.key(KEY_RIGHTALT, 0);
    spinFor(0.2);
    EXPECT_EQ(m.stops, 1);
    other.key(KEY_RIGHTALT, 0);
    EXPECT_TRUE(waitUntil([&] { return m.stops == 2; }));
}

TEST(EvdevKeyReader, OnlyKeyboardEventNodesAreRead) {
    QTemporaryDir folder;
    Keyboard mouse(folder.path(), "mouse0"); // not an event node
    Monitor m(folder.path());
    EXPECT_EQ(m.source.probe().deviceNodes, 0);
    EXPECT_EQ(m.source.probe().keyboards, 0);
    // No keyboard yet: the folder is watched for one.
    ASSERT_TRUE(m.hotkeys.start());
    Keyboard keyboard(folder.path(), "event1");
    EXPECT_TRUE(waitUntil([&] { return m.source.openKeyboards() == 1; }));
    EXPECT_TRUE(m.source.canListen());
}

TEST(EvdevKeyReader, ANodeThatIsNoInputDeviceIsNoKeyboardToLibevdev) {
    QTemporaryDir folder;
    const std::string path = (folder.path() + "/event0").toStdString();
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    int error = -1;
    EXPECT_EQ(openEvdevKeyboard(path, error), nullptr);
    EXPECT_NE(error, 0);
    EvdevKeyEventSource source(folder.path().toStdString());
    const KeyboardAccess access = source.probe();
    EXPECT_EQ(access.deviceNodes, 1);
    EXPECT_EQ(access.keyboards, 0);
    EXPECT_EQ(access.unreadable, 0);
}

// The user's switch flipped while the monitor runs: the source chosen afresh takes over at once, a
// hold open in the old one ends, and the old one's keys count no more.
TEST(EvdevKeyReader, TheSourceChosenAfreshWhileTheMonitorRunsTakesOverAndEndsAHoldOfTheOld) {
    QTemporaryDir before, after;
    Keyboard first(before.path(), "event1");
    Keyboard second(after.path(), "event2");
    bool switched = false;
    auto live = std::make_shared<std::set<SwitchableKeyEventSource*>>();
    SwitchableKeyEventSource source(
        [&]() -> std::unique_ptr<KeyEventSource> {
            return std::make_unique<EvdevKeyEventSource>((switched ? after : before).path().toStdString(),
                                                         openRecorded);
        },
        live);
    ManualClock clock;
    HotkeyManager hotkeys(source, clock);
    hotkeys.setHoldKeys({HoldKey::rightOption});
    int starts = 0, stops = 0;
    hotkeys.onHoldStart = [&] { ++starts; };
    hotkeys.onHoldStop = [&] { ++stops; };
    ASSERT_TRUE(hotkeys.start());
    first.key(KEY_RIGHTALT, 1);
    ASSERT_TRUE(waitUntil([&] { return starts == 1; }));

    switched = true;
    SwitchableKeyEventSource::rechooseAll(*live);
    ASSERT_TRUE(waitUntil([&] { return stops == 1; }));
    EXPECT_FALSE(hotkeys.isHeld());
    first.key(KEY_RIGHTALT, 0);
    first.key(KEY_RIGHTALT, 1);
    spinFor(0.3);
    EXPECT_EQ(starts, 1); // the old source is read no more

    second.key(KEY_RIGHTALT, 1);
    ASSERT_TRUE(waitUntil([&] { return starts == 2; }));
    second.key(KEY_RIGHTALT, 0);
    ASSERT_TRUE(waitUntil([&] { return stops == 2; }));
    hotkeys.stop();
    EXPECT_EQ(live->size(), 1u);
}

// Right Alt types characters where the layout makes it AltGr, and only there: judged by the layout,
// a US keyboard's holds never wait with the microphone closed.
TEST(EvdevKeyReader, RightAltTypesCharactersOnlyWhereTheLayoutMakesItAltGr) {
    struct Case {
        const char* layout;
        const char* options;
        bool types;
    } cases[] = {{"us", "", false},
                 {"de", "", true},
                 {"gb", "", true},
                 {"fr", "", true},
                 {"us", "lv3:ralt_switch", true},
                 {"de", "lv3:ralt_alt", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.options);
        QTemporaryDir folder;
        Monitor m(folder.path());
        const LayoutNames names{c.layout, "", c.options, ""};
        m.source.setLayout([names](unsigned long sym) { return keycodesInLayout(names, sym); });
        EXPECT_EQ(m.hotkeys.holdKeyTypesCharacters(), c.types);
    }
}

// The keyboards deliver every key of the seat; logind says whose they are. While the screen is
// locked or another session is in front nothing is read, and a hold under way ends.
TEST(EvdevKeyReader, NoKeyIsReadWhileTheSessionIsLockedOrNotInFront) {
    if (!QFile::exists("/usr/lib/python3/dist-packages/dbusmock")) GTEST_SKIP() << "needs python3-dbusmock";
    // A bus of the test's own stands for the system bus, with logind's mock on it.
    QProcess bus, logind;
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    QByteArray printed;
    ASSERT_TRUE(waitUntil([&] {
        printed += bus.readAllStandardOutput();
        return printed.contains('\n');
    }));
    const QString address = QString::fromUtf8(printed.trimmed());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", address);
    logind.setProcessEnvironment(env);
    logind.start("/usr/bin/python3", {"-m", "dbusmock", "--system", "-t", "logind"});
    struct Stop {
        QProcess& p;
        ~Stop() {
            p.terminate();
            p.waitForFinished(3000);
        }
    } stopBus{bus}, stopLogind{logind};
    QDBusConnection system = QDBusConnection::connectToBus(address, "evdev-logind-test");
    auto mock = [&](const QString& path, const QString& iface, const QString& method, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.login1", path, iface, method);
        m.setArguments(args);
        return system.call(m, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return mock("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                        {"c7", "seat0", uint(::getuid()), "user", true});
        },
        10));
    const QString session = "/org/freedesktop/login1/session/c7";
    auto setActive = [&](bool active) {
        return mock(session, "org.freedesktop.DBus.Mock", "UpdateProperties",
                    {"org.freedesktop.login1.Session", QVariantMap{{"Active", active}}});
    };

    QTemporaryDir folder;
    Keyboard keyboard(folder.path(), "event2");
    auto m = std::make_unique<Monitor>(folder.path());
    auto gate = std::make_unique<LogindSessionGate>(system, "c7");
    LogindSessionGate* seen = gate.get();
    m->source.setSessionGate(std::move(gate));
    ASSERT_TRUE(m->hotkeys.start());
    ASSERT_TRUE(waitUntil([&] { return seen->known(); }));

    keyboard.key(KEY_RIGHTALT, 1);
    ASSERT_TRUE(waitUntil([&] { return m->starts == 1; }));
    // The screen locks during the hold: it ends, and keys typed into the lock screen are not read.
    ASSERT_TRUE(mock(session, "org.freedesktop.login1.Session", "SetLockedHint", {true}));
    EXPECT_TRUE(waitUntil([&] { return m->stops == 1; }));
    keyboard.key(KEY_RIGHTALT, 0);
    keyboard.key(KEY_RIGHTALT, 1);
    spinFor(0.3);
    EXPECT_EQ(m->starts, 1);
    EXPECT_TRUE(m->source.pressedKeycodes().empty());
    keyboard.key(KEY_RIGHTALT, 0);
    ASSERT_TRUE(mock(session, "org.freedesktop.login1.Session", "SetLockedHint", {false}));
    ASSERT_TRUE(waitUntil([&] { return seen->open(); }));
    keyboard.key(KEY_RIGHTALT, 1);
    EXPECT_TRUE(waitUntil([&] { return m->starts == 2; }));
    keyboard.key(KEY_RIGHTALT, 0);
    EXPECT_TRUE(waitUntil([&] { return m->stops == 2; }));

    // Another user's session comes to the front (a user switch): nothing of theirs is read.
    ASSERT_TRUE(setActive(false));
    ASSERT_TRUE(waitUntil([&] { return !seen->open(); }));
    keyboard.key(KEY_RIGHTALT, 1);
    keyboard.key(KEY_RIGHTALT, 0);
    spinFor(0.3);
    EXPECT_EQ(m->starts, 2);
    m.reset(); // the gate's connection goes before the bus does
    QDBusConnection::disconnectFromBus("evdev-logind-test");
}

// Beside the keyboard devices the hold command serves too; the hold key is still the devices' key,
// so a German layout's AltGr still counts as typing and a US layout's right Alt does not.
TEST(EvdevKeyReader, TheHoldCommandServesBesideTheDevicesWhoseKeysTheLayoutStillJudges) {
    for (const char* layout : {"us", "de"}) {
        SCOPED_TRACE(layout);
        QTemporaryDir folder;
        Keyboard keyboard(folder.path(), "event4");
        auto devices = std::make_unique<EvdevKeyEventSource>(folder.path().toStdString(), openRecorded);
        const LayoutNames names{layout, "", "", ""};
        devices->setLayout([names](unsigned long sym) { return keycodesInLayout(names, sym); });
        auto command = std::make_unique<test::FakeKeyEventSource>();
        command->keycodes = {{XK_Alt_R, 1}, {XK_Escape, 2}};
        test::FakeKeyEventSource* bound = command.get();
        HoldCommandBesideKeySource source(std::move(devices), std::move(command));
        ManualClock clock;
        HotkeyManager hotkeys(source, clock);
        hotkeys.setHoldKeys({HoldKey::rightOption});
        int starts = 0, stops = 0;
        hotkeys.onHoldStart = [&] { ++starts; };
        hotkeys.onHoldStop = [&] { ++stops; };
        ASSERT_TRUE(hotkeys.start());
        EXPECT_EQ(hotkeys.holdKeyTypesCharacters(), std::string(layout) == "de");

        keyboard.key(KEY_RIGHTALT, 1);
        ASSERT_TRUE(waitUntil([&] { return starts == 1; }));
        keyboard.key(KEY_RIGHTALT, 0);
        ASSERT_TRUE(waitUntil([&] { return stops == 1; }));
        bound->press(1); // `talvora hold down`
        ASSERT_TRUE(waitUntil([&] { return starts == 2; }));
        bound->release(1);
        EXPECT_TRUE(waitUntil([&] { return stops == 2; }));
    }
}
