// The paste keystroke through the RemoteDesktop portal: the real frontend with our scripted back end.

#include "PortalFixture.h"

#include "platform/portal/PortalPasteKeystroke.h"
#include "platform/portal/RemoteDesktopSession.h"

using namespace talvora;
using namespace talvora::portal;
using talvora::test::PortalDesktop;
using talvora::test::spinFor;
using talvora::test::waitUntil;

namespace {

bool becomes(const RemoteDesktopSession& s, PortalSessionState state) {
    return waitUntil([&] { return s.state() == state; }, 10);
}

// The keys the desktop received as key codes (a key symbol is no key here).
QStringList keysOf(PortalDesktop& desktop) {
    QStringList keys;
    for (const QString& line : desktop.callsStartingWith("RemoteDesktop.NotifyKeyboard"))
        keys << (line.startsWith("RemoteDesktop.NotifyKeyboardKeycode ") ? line.section(' ', 1) : line);
    return keys;
}

// The calls go out without waiting: the record is read once it has them all.
QStringList keysOnceThere(PortalDesktop& desktop, qsizetype count) {
    waitUntil([&] { return keysOf(desktop).size() >= count; }, 10);
    return keysOf(desktop);
}

} // namespace

TEST(RemoteDesktopPortal, OneSessionSendsEachChordAsKeyCodesModifiersFirstAndReleasedLast) {
    PortalDesktop desktop({"RemoteDesktop"});
    TALVORA_REQUIRE_PORTAL(desktop);
    auto session = std::make_shared<RemoteDesktopSession>(desktop.bus(), desktop.folder() + "/token");
    PortalPasteKeystroke paste(session);
    EXPECT_FALSE(paste.sendPaste(PasteChord::ctrlV)); // not started: nothing is sent
    session->start();
    ASSERT_TRUE(becomes(*session, PortalSessionState::active));

    struct Case {
        PasteChord chord;
        QStringList keys;
    };
    // evdev codes: 29 left Control, 42 left Shift, 47 the V key, 110 Insert. The session opens with a
    // lone Control tap, the event mutter loses.
    const Case cases[] = {
        {PasteChord::ctrlV, {"29 1", "47 1", "47 0", "29 0"}},
        {PasteChord::ctrlShiftV, {"29 1", "42 1", "47 1", "47 0", "42 0", "29 0"}},
        {PasteChord::shiftInsert, {"42 1", "110 1", "110 0", "42 0"}},
    };
    QStringList expected{"29 1", "29 0"};
    for (const Case& c : cases) {
        EXPECT_TRUE(paste.sendPaste(c.chord));
        expected += c.keys;
    }
    EXPECT_EQ(keysOnceThere(desktop, expected.size()), expected);
    // One session for every paste, asking only for the keyboard. This frontend's RemoteDesktop (version 1)
    // cannot remember a grant, so none is asked for.
    EXPECT_EQ(desktop.callsStartingWith("RemoteDesktop.CreateSession").size(), 1);
    EXPECT_EQ(desktop.callsStartingWith("RemoteDesktop.SelectDevices"),
              QStringList{"RemoteDesktop.SelectDevices types=1 persist_mode=0 restored=False"});
}

TEST(RemoteDesktopPortal, ARefusedConsentAndASessionClosedByTheDesktopPasteNothing) {
    PortalDesktop desktop({"RemoteDesktop"});
    TALVORA_REQUIRE_PORTAL(desktop);
    auto session = std::make_shared<RemoteDesktopSession>(desktop.bus(), QString());
    PortalPasteKeystroke paste(session);

    desktop.control("Refuse", {true});
    session->start();
    ASSERT_TRUE(becomes(*session, PortalSessionState::refused));
    EXPECT_FALSE(paste.sendPaste(PasteChord::ctrlV));

    desktop.control("Refuse", {false});
    session->start();
    ASSERT_TRUE(becomes(*session, PortalSessionState::active));
    EXPECT_TRUE(paste.sendPaste(PasteChord::ctrlV));
    EXPECT_EQ(keysOnceThere(desktop, 6).size(), 6); // the opening tap and one chord

    desktop.control("CloseSessions");
    ASSERT_TRUE(becomes(*session, PortalSessionState::closed));
    EXPECT_FALSE(paste.sendPaste(PasteChord::ctrlV));
    spinFor(0.3);
    EXPECT_EQ(keysOf(desktop).size(), 6);
}

TEST(RemoteDesktopPortal, APortalWithoutTheInterfaceIsUnavailable) {
    PortalDesktop desktop({"GlobalShortcuts"});
    TALVORA_REQUIRE_PORTAL(desktop);
    RemoteDesktopSession session(desktop.bus(), QString());
    EXPECT_FALSE(session.available());
    session.start();
    EXPECT_TRUE(becomes(session, PortalSessionState::unavailable));
    EXPECT_FALSE(session.available());
}
