// The wlroots back ends on a real headless sway: the globals it offers, the paste through our own
// virtual keyboard into native Wayland Qt and GTK entries (and foot) on a US and a German layout,
// the window in front and its raise, the bubble's layer surface on screen while the entry keeps
// the keyboard, and the hold command reaching the hold-key monitor from the built application.

#include "base/Clock.h"
#include "output/hotkey/HotkeyManager.h"
#include "platform/wayland/CompositorBindingKeySource.h"
#include "platform/wayland/DataControlClipboard.h"
#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/ForeignToplevelTracker.h"
#include "platform/wayland/LayerShellOverlaySurface.h"
#include "platform/wayland/VirtualKeyboard.h"
#include "platform/wayland/VirtualKeyboardPaste.h"
#include "platform/wayland/WaylandBackends.h"
#include "support/Harness.h"
#include "wayland/SwaySession.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>
#include <unistd.h>

#include <X11/keysym.h>

namespace talvora::test {
namespace {

#define REQUIRE_SWAY(session)                                                                                          \
    if (!(session).ok()) GTEST_SKIP() << (session).why().toStdString()

QString readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString frontApp() { return QString::fromStdString((std::filesystem::path(TALVORA_BINARY_DIR) / "tests/harness/tools/x11/talvora-front-app").string()); }
QString gtkEntry() { return QString::fromStdString((sourceDir() / "tests/harness/wayland/gtk-entry.py").string()); }
QString talvoraBinary() { return QString::fromStdString((std::filesystem::path(TALVORA_BINARY_DIR) / "talvora").string()); }

// Puts the text on a selection with wl-copy and waits until wl-paste reads it back: wl-copy's
// foreground part ends before the part it leaves behind has taken the selection.
bool copy(SwaySession& sway, const QByteArray& text, bool primary = false) {
    QStringList args;
    if (primary) args << "--primary";
    if (sway.run("wl-copy", args, text) != 0) return false;
    args << "--no-newline";
    return waitUntil([&] {
        QByteArray out;
        return sway.run("wl-paste", args, {}, &out) == 0 && out == text;
    }, 10);
}

// Waits until the toplevel of the application id is the activated one.
bool waitFront(wayland::ForeignToplevelTracker& tracker, const std::string& appId) {
    return waitUntil([&] {
        auto front = tracker.frontmost();
        return front && front->wmClass == appId;
    }, 10);
}

TEST(WlrBackends, TheReportNamesWhatTheCompositorOffersAndWhyNot) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    const auto globals = sway.client().globalNames();
    const wayland::WlrOffer offer = wayland::wlrOfferFrom(globals);
    EXPECT_TRUE(offer.virtualKeyboard && offer.dataControl && offer.layerShell && offer.foreignToplevel);
    const SessionBackends all = wayland::wlrSessionBackends(offer, globals, true);
    EXPECT_EQ(all.waylandGlobals.size(), 4u);
    EXPECT_EQ(all.holdKey.backend, "compositor binding");
    EXPECT_EQ(all.paste.backend, "virtual keyboard");
    EXPECT_EQ(all.overlay.backend, "layer shell");
    EXPECT_EQ(all.frontWindow.backend, "foreign toplevel");

    // A compositor with only the core globals (GNOME's shape): nothing served, each says why.
    const std::vector<std::string> core = {"wl_compositor", "wl_shm", "wl_seat", "xdg_wm_base"};
    const SessionBackends none = wayland::wlrSessionBackends(wayland::wlrOfferFrom(core), core, false);
    for (const CapabilityBackend* c : {&none.holdKey, &none.paste, &none.clipboard, &none.overlay, &none.frontWindow}) {
        EXPECT_FALSE(c->served());
        EXPECT_FALSE(c->whyNone.empty());
    }
    EXPECT_TRUE(none.waylandGlobals.empty());
}

// The compositor ends while we are connected: the loss is told once, with why, and the back ends
// made on the connection serve nothing any more (a paste fails rather than waits).
TEST(WlrConnection, ALostCompositorIsToldAndItsBackEndsStop) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    sway.client().watchOnMainLoop();
    wayland::DataControlDevice device(sway.client());
    ASSERT_TRUE(device.isReady());
    wayland::DataControlClipboardOwner owner(ClipboardSelection::clipboard, &device);
    wayland::VirtualKeyboard keyboard(sway.client());
    wayland::VirtualKeyboardPaste paste(&keyboard);
    std::vector<std::string> told;
    sway.client().onLost = [&](const std::string& why) { told.push_back(why); };
    ASSERT_TRUE(sway.stopCompositor());
    EXPECT_TRUE(waitUntil([&] { return !told.empty(); }, 10));
    EXPECT_FALSE(sway.client().isOpen());
    EXPECT_FALSE(device.isReady());
    EXPECT_FALSE(owner.own("after the loss"));
    EXPECT_FALSE(paste.sendPaste(PasteChord::ctrlV));
    spinFor(0.3);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].empty());
}

struct PasteCase {
    const char* layout;
    const char* entry; // "qt" or "gtk"
};

class WlrPaste : public ::testing::TestWithParam<PasteCase> {};

TEST_P(WlrPaste, CtrlVFromOurKeymapPastesTheTextExactly) {
    SwaySession sway(GetParam().layout);
    REQUIRE_SWAY(sway);
    QTemporaryDir tmp;
    const QString out = tmp.filePath("entry.txt");
    const bool qt = std::string(GetParam().entry) == "qt";
    if (qt)
        sway.start(frontApp(), {"--out", out, "--title", "Qt entry"}, true);
    else
        sway.start("/usr/bin/python3", {gtkEntry(), out}, true);
    wayland::ForeignToplevelTracker tracker(&sway.client());
    ASSERT_TRUE(tracker.isWatching());
    ASSERT_TRUE(waitUntil([&] { return tracker.frontmost().has_value(); }, 10));

    // Letters that sit elsewhere on a German keyboard (y, z) and some it types with AltGr.
    const QString text = QString::fromUtf8("Grüße aus Köln: zyx @ 42 € {ok}");
    ASSERT_TRUE(copy(sway, text.toUtf8()));
    wayland::VirtualKeyboard keyboard(sway.client());
    ASSERT_TRUE(keyboard.isReady());
    wayland::VirtualKeyboardPaste paste(&keyboard);
    ASSERT_TRUE(paste.sendPaste(PasteChord::ctrlV));
    EXPECT_TRUE(waitUntil([&] { return readAll(out) == text; }, 10)) << readAll(out).toStdString();
    // The same keyboard pastes again: one keyboard for the run loses no keys.
    ASSERT_TRUE(paste.sendPaste(PasteChord::ctrlV));
    EXPECT_TRUE(waitUntil([&] { return readAll(out) == text + text; }, 10)) << readAll(out).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Entries, WlrPaste,
                         ::testing::Values(PasteCase{"us", "qt"}, PasteCase{"us", "gtk"}, PasteCase{"de", "qt"},
                                           PasteCase{"de", "gtk"}),
                         [](const auto& info) { return std::string(info.param.layout) + "_" + info.param.entry; });

// Where the program in front cannot be known: with both selections holding the text, Shift+Insert
// pastes in a terminal (foot reads PRIMARY) and in the toolkits' entries (they read CLIPBOARD).
TEST(WlrPasteUnknownFront, ShiftInsertWithBothSelectionsPastesInFootQtAndGtk) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    if (QStandardPaths::findExecutable("foot").isEmpty()) GTEST_SKIP() << "foot is not installed";
    QTemporaryDir tmp;
    const QString text = "paste everywhere 7";
    ASSERT_TRUE(copy(sway, text.toUtf8()));
    ASSERT_TRUE(copy(sway, text.toUtf8(), true));
    wayland::ForeignToplevelTracker tracker(&sway.client());
    wayland::VirtualKeyboard keyboard(sway.client());
    ASSERT_TRUE(keyboard.isReady());
    wayland::VirtualKeyboardPaste paste(&keyboard);

    struct Target {
        const char* appId;
        QString program;
        QStringList args;
        QString out;
    };
    const QString footOut = tmp.filePath("foot.txt");
    const std::vector<Target> targets = {
        {"foot", "foot", {"--app-id", "foot", "sh", "-c", "stty -icanon -echo; exec cat > " + footOut}, footOut},
        {"talvora-front-app", frontApp(), {"--out", tmp.filePath("qt.txt")}, tmp.filePath("qt.txt")},
        {"gtk-entry.py", "/usr/bin/python3", {gtkEntry(), tmp.filePath("gtk.txt")}, tmp.filePath("gtk.txt")},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.appId);
        sway.start(t.program, t.args, false);
        ASSERT_TRUE(waitFront(tracker, t.appId));
        spinFor(0.5); // the program's own start-up (foot's shell) behind its window
        ASSERT_TRUE(paste.sendPaste(PasteChord::shiftInsert));
        EXPECT_TRUE(waitUntil([&] { return readAll(t.out) == text; }, 10)) << readAll(t.out).toStdString();
    }
}

TEST(WlrFrontWindow, SeesTheActivatedAppIdAndTitleAndRaisesAnother) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    QTemporaryDir tmp;
    wayland::ForeignToplevelTracker tracker(&sway.client());
    ASSERT_TRUE(tracker.isWatching());
    std::vector<FrontApplication> activated;
    tracker.onActivated = [&](const FrontApplication& app) { activated.push_back(app); };
    sway.start(frontApp(), {"--out", tmp.filePath("a.txt"), "--title", "First entry"}, true);
    ASSERT_TRUE(waitFront(tracker, "talvora-front-app"));
    const FrontApplication first = *tracker.frontmost();
    EXPECT_EQ(first.title, "First entry");
    EXPECT_FALSE(first.ours);
    sway.start("/usr/bin/python3", {gtkEntry(), tmp.filePath("b.txt")}, true);
    ASSERT_TRUE(waitFront(tracker, "gtk-entry.py"));
    EXPECT_EQ(tracker.frontmost()->title, "GTK entry");
    EXPECT_TRUE(waitUntil([&] { return !activated.empty() && activated.back().wmClass == "gtk-entry.py"; }));
    EXPECT_EQ(tracker.lastExternal()->wmClass, "gtk-entry.py");

    ASSERT_TRUE(tracker.activateWindow(first.window));
    EXPECT_TRUE(waitFront(tracker, "talvora-front-app"));
    EXPECT_TRUE(tracker.isFocused(first.window));
    EXPECT_EQ(tracker.describeWindow(first.window)->title, "First entry");
    EXPECT_FALSE(tracker.activateWindow(9999));
}

// The bubble's picture on the overlay layer: on screen (a grim screenshot, kept with the build's
// artefacts) over the entry, which keeps the keyboard: a paste still lands in it.
TEST(WlrOverlay, BubbleShowsOverTheEntryWhichKeepsTheKeyboard) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    if (QStandardPaths::findExecutable("grim").isEmpty()) GTEST_SKIP() << "grim is not installed";
    QTemporaryDir tmp;
    const QString out = tmp.filePath("entry.txt");
    sway.start(frontApp(), {"--out", out}, true);
    wayland::ForeignToplevelTracker tracker(&sway.client());
    ASSERT_TRUE(waitFront(tracker, "talvora-front-app"));

    wayland::LayerShellOverlaySurface bubble(&sway.client());
    ASSERT_TRUE(bubble.isAvailable());
    QImage picture(400, 80, QImage::Format_ARGB32_Premultiplied);
    picture.fill(QColor(200, 30, 40));
    ASSERT_TRUE(bubble.show(picture, 300));
    ASSERT_TRUE(sway.client().roundtrip());
    spinFor(0.3);
    const QString artefacts = QString::fromStdString((std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts").string());
    QDir().mkpath(artefacts);
    const QString shot = artefacts + "/wayland-overlay-bubble.png";
    ASSERT_EQ(sway.run("grim", {shot}), 0);
    const QImage screen(shot);
    ASSERT_FALSE(screen.isNull());
    // Centred across the 1280-wide output, its top 300 below the output's top.
    EXPECT_EQ(screen.pixelColor(640, 340).rgb(), QColor(200, 30, 40).rgb());
    EXPECT_NE(screen.pixelColor(640, 300 - 10).rgb(), QColor(200, 30, 40).rgb());
    EXPECT_NE(screen.pixelColor(640 - 210, 340).rgb(), QColor(200, 30, 40).rgb());

    // The entry is still the one in front and takes the keys.
    EXPECT_EQ(tracker.frontmost()->wmClass, "talvora-front-app");
    ASSERT_TRUE(copy(sway, "under the bubble"));
    wayland::VirtualKeyboard keyboard(sway.client());
    wayland::VirtualKeyboardPaste paste(&keyboard);
    ASSERT_TRUE(paste.sendPaste(PasteChord::ctrlV));
    EXPECT_TRUE(waitUntil([&] { return readAll(out) == "under the bubble"; }, 10));

    bubble.hide();
    ASSERT_TRUE(sway.client().roundtrip());
    spinFor(0.3);
    ASSERT_EQ(sway.run("grim", {tmp.filePath("after.png")}), 0);
    EXPECT_NE(QImage(tmp.filePath("after.png")).pixelColor(640, 340).rgb(), QColor(200, 30, 40).rgb());
}

// On an output of scale 2 the bubble is drawn two pixels per logical pixel and shows at its logical
// size, every pixel as drawn (not one picture pixel stretched over two).
TEST(WlrOverlay, OnAScaledOutputTheBubbleIsSharpAtItsLogicalSize) {
    SwaySession sway;
    REQUIRE_SWAY(sway);
    if (QStandardPaths::findExecutable("grim").isEmpty()) GTEST_SKIP() << "grim is not installed";
    sway.swaymsg({"output", "HEADLESS-1", "scale", "2"});
    wayland::LayerShellOverlaySurface bubble(&sway.client());
    ASSERT_TRUE(bubble.isAvailable());
    EXPECT_EQ(bubble.scale(), 2);
    // Columns of single device pixels, red and blue by turns.
    QImage picture(800, 160, QImage::Format_ARGB32_Premultiplied);
    for (int x = 0; x < picture.width(); ++x)
        for (int y = 0; y < picture.height(); ++y) picture.setPixelColor(x, y, x % 2 ? Qt::blue : Qt::red);
    picture.setDevicePixelRatio(2);
    ASSERT_TRUE(bubble.show(picture, 100));
    ASSERT_TRUE(sway.client().roundtrip());
    spinFor(0.3);
    QTemporaryDir tmp;
    const QString shot = tmp.filePath("scaled.png");
    ASSERT_EQ(sway.run("grim", {"-s", "2", shot}), 0);
    const QImage screen(shot);
    // The 1280 pixels of the output are 640 logical ones: the bubble, 400 wide, centred and 100
    // below the top, covers device columns 240 to 1039 and rows 200 to 359.
    ASSERT_EQ(screen.width(), 1280);
    EXPECT_EQ(screen.pixelColor(300, 250).rgb(), QColor(Qt::red).rgb());
    EXPECT_EQ(screen.pixelColor(301, 250).rgb(), QColor(Qt::blue).rgb());
    EXPECT_EQ(screen.pixelColor(1039, 355).rgb(), QColor(Qt::blue).rgb());
    for (const QPoint outside : {QPoint(1044, 250), QPoint(300, 365), QPoint(235, 250)}) {
        EXPECT_NE(screen.pixelColor(outside).rgb(), QColor(Qt::red).rgb());
        EXPECT_NE(screen.pixelColor(outside).rgb(), QColor(Qt::blue).rgb());
    }
}

// `talvora hold down|up|toggle|cancel` from the built application reaches the hold-key monitor over
// the session bus: the same hold road as a key watched on X11, Esc during a hold among it.
TEST(WlrHoldCommand, DownUpAndToggleStartAndEndHolds) {
    TALVORA_REQUIRE(sessionBus);
    wayland::CompositorBindingKeySource source;
    HotkeyManager monitor(source, Clock::system());
    int starts = 0, stops = 0, escapes = 0;
    monitor.onHoldStart = [&] { ++starts; };
    monitor.onHoldStop = [&] { ++stops; };
    monitor.onEscPressedDuringHold = [&] { ++escapes; };
    ASSERT_TRUE(monitor.start());
    auto hold = [&](const char* what) {
        QProcess p;
        p.start(talvoraBinary(), {"hold", what});
        return waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10) ? p.exitCode() : -1;
    };
    // The compositor's configuration names the key; nothing tells us which. A toggled hold ends at
    // the next press.
    auto bound = [&] { return monitor.boundHoldKey().value_or(BoundHoldKey{"<none>"}); };
    EXPECT_EQ(hold("down"), 0);
    EXPECT_TRUE(waitUntil([&] { return starts == 1; }));
    EXPECT_EQ(bound().name, "");
    EXPECT_FALSE(bound().endsOnPress);
    // The compositor takes the key's presses: it types nothing, whatever the layout, so the hold
    // neither waits as for AltGr nor says so in the setup.
    EXPECT_FALSE(monitor.holdKeyTypesCharacters());
    EXPECT_EQ(hold("down"), 0); // a key repeat of the binding starts nothing more
    spinFor(0.4);               // a heartbeat passes: the bound key counts as held
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(hold("up"), 0);
    EXPECT_TRUE(waitUntil([&] { return stops == 1; }));
    EXPECT_EQ(hold("toggle"), 0);
    EXPECT_TRUE(waitUntil([&] { return starts == 2; }));
    EXPECT_TRUE(bound().endsOnPress);
    EXPECT_EQ(hold("toggle"), 0);
    EXPECT_TRUE(waitUntil([&] { return stops == 2; }));
    EXPECT_FALSE(bound().endsOnPress);
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(hold("sideways"), 2);

    // Esc while the bound key is down cancels the hold, as on X11; outside a hold it is nothing.
    EXPECT_EQ(hold("cancel"), 0);
    spinFor(0.2);
    EXPECT_EQ(escapes, 0);
    // The compositor sends no release after its Esc binding: the cancel lets the key go.
    EXPECT_EQ(hold("down"), 0);
    EXPECT_TRUE(waitUntil([&] { return starts == 3; }));
    EXPECT_EQ(hold("cancel"), 0);
    EXPECT_TRUE(waitUntil([&] { return escapes == 1 && stops == 3; }));
    EXPECT_EQ(hold("up"), 0);
    EXPECT_EQ(hold("down"), 0); // the next hold is a hold, not a repeat
    EXPECT_TRUE(waitUntil([&] { return starts == 4; }));
    EXPECT_EQ(hold("up"), 0);
    EXPECT_TRUE(waitUntil([&] { return stops == 4; }));
    EXPECT_EQ(escapes, 1);

    monitor.stop();
    EXPECT_EQ(hold("down"), 1); // nobody answers once the watch is gone
}

// The sway lines the README gives, as a user's configuration, with the keys pressed on the seat:
// the press runs `hold down`, the release `hold up`, Esc during the hold `hold cancel` (after which
// sway runs no release binding); outside a hold Esc runs nothing (it stays the programs').
TEST(WlrHoldBinding, TheReadmeSwayLinesRunDownCancelAndUp) {
    // sway runs the bound commands as its own user: a recorder it may run and write for.
    QTemporaryDir tmp;
    QFile::setPermissions(tmp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    const QString log = tmp.filePath("calls.log"), recorder = tmp.filePath("hold");
    {
        QFile f(recorder);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("#!/bin/sh\necho \"$1\" >> '" + log + "'\n").toUtf8());
    }
    QFile::setPermissions(recorder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                        QFileDevice::ReadOther | QFileDevice::ExeOther);
    // The indented lines after "~/.config/sway/config" in the README, with the recorder for talvora.
    const QString readme = readAll(QString::fromStdString((sourceDir() / "README.md").string()));
    const int at = readme.indexOf("`~/.config/sway/config`:");
    ASSERT_GE(at, 0);
    QByteArray config;
    bool inBlock = false;
    for (const QString& line : readme.mid(at).split('\n').mid(1)) {
        if (line.startsWith("    ")) {
            inBlock = true;
            config +=
                QString(line).replace(QRegularExpression("exec \\S*talvora hold "), "exec " + recorder + " ").toUtf8() +
                "\n";
        } else if (inBlock && !line.trimmed().isEmpty()) {
            break;
        }
    }
    ASSERT_TRUE(config.contains("talvora-hold")) << config.toStdString();
    SwaySession sway("us", config);
    REQUIRE_SWAY(sway);
    wayland::VirtualKeyboard keyboard(sway.client());
    ASSERT_TRUE(keyboard.isReady());
    // sway starts a tap's two commands at once, and they may write in either order: the calls are
    // compared as counts.
    auto calls = [&] {
        QMap<QString, int> counts;
        for (const QString& call : readAll(log).split('\n', Qt::SkipEmptyParts)) ++counts[call];
        return QString("down %1 up %2 cancel %3").arg(counts["down"]).arg(counts["up"]).arg(counts["cancel"]);
    };
    auto after = [&](const char* expected) {
        return waitUntil([&] { return calls() == expected; }, 5) && (spinFor(0.3), calls() == expected);
    };

    ASSERT_TRUE(keyboard.tap({XK_Escape}));
    ASSERT_TRUE(keyboard.tap({XK_Alt_R}));
    EXPECT_TRUE(after("down 1 up 1 cancel 0")) << calls().toStdString();
    ASSERT_TRUE(keyboard.tap({XK_Alt_R, XK_Escape}));
    EXPECT_TRUE(after("down 2 up 1 cancel 1")) << calls().toStdString();
    // Back in sway's default mode: Esc is no binding any more, right Alt is the hold again.
    ASSERT_TRUE(keyboard.tap({XK_Escape}));
    ASSERT_TRUE(keyboard.tap({XK_Alt_R}));
    EXPECT_TRUE(after("down 3 up 2 cancel 1")) << calls().toStdString();

    // Another key during the hold: sway drops the release's command, and the next tap of the key
    // ends the hold and leaves the mode; after it Esc is the programs' again and the key holds.
    ASSERT_TRUE(keyboard.tap({XK_Alt_R, XK_Tab}));
    EXPECT_TRUE(after("down 4 up 2 cancel 1")) << calls().toStdString();
    ASSERT_TRUE(keyboard.tap({XK_Alt_R}));
    EXPECT_TRUE(after("down 5 up 3 cancel 1")) << calls().toStdString();
    ASSERT_TRUE(keyboard.tap({XK_Escape}));
    ASSERT_TRUE(keyboard.tap({XK_Alt_R}));
    EXPECT_TRUE(after("down 6 up 4 cancel 1")) << calls().toStdString();
}

// The press's and the release's commands started a millisecond apart, as a quick tap makes them:
// whichever reaches the running copy first, each tap is one hold, begun and ended.
TEST(WlrHoldCommand, CommandsAMillisecondApartEndEachHold) {
    TALVORA_REQUIRE(sessionBus);
    wayland::CompositorBindingKeySource source;
    HotkeyManager monitor(source, Clock::system());
    int starts = 0, stops = 0;
    monitor.onHoldStart = [&] { ++starts; };
    monitor.onHoldStop = [&] { ++stops; };
    ASSERT_TRUE(monitor.start());
    for (int tap = 1; tap <= 20; ++tap) {
        SCOPED_TRACE(tap);
        QProcess down, up;
        down.start(talvoraBinary(), {"hold", "down"});
        usleep(1000);
        up.start(talvoraBinary(), {"hold", "up"});
        // The main loop answers their calls meanwhile.
        ASSERT_TRUE(
            waitUntil([&] { return down.state() == QProcess::NotRunning && up.state() == QProcess::NotRunning; }, 10));
        EXPECT_TRUE(waitUntil([&] { return starts == tap && stops == tap; }, 5)) << starts << " " << stops;
        if (stops < starts) source.command("up"); // the next tap on its own
    }
}

// A hold whose release never comes (the compositor dropped it) ends by itself after the longest
// hold, through the monitor's heartbeat as a lost release does on X11; the late release changes
// nothing and the next press is a hold of its own.
TEST(WlrHoldCommand, AHoldWhoseReleaseNeverComesEndsByItself) {
    wayland::CompositorBindingKeySource source(1.0);
    HotkeyManager monitor(source, Clock::system());
    int starts = 0, stops = 0;
    monitor.onHoldStart = [&] { ++starts; };
    monitor.onHoldStop = [&] { ++stops; };
    ASSERT_TRUE(monitor.start());
    EXPECT_EQ(monitor.boundHoldKey()->longestHoldSeconds, 1.0);
    ASSERT_TRUE(source.command("down"));
    EXPECT_TRUE(waitUntil([&] { return starts == 1; }));
    spinFor(0.5);
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(waitUntil([&] { return stops == 1; }, 5));
    source.command("up");
    spinFor(0.4);
    EXPECT_EQ(stops, 1);
    source.command("down");
    EXPECT_TRUE(waitUntil([&] { return starts == 2; }));
    source.command("up");
    EXPECT_TRUE(waitUntil([&] { return stops == 2; }));
}

} // namespace
} // namespace talvora::test
