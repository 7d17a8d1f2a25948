// The paste keystroke through the RemoteDesktop portal: the real frontend with our scripted back end.

#include "PortalFixture.h"

#include "platform/portal/PortalPasteKeystroke.h"
#include "platform/portal/RemoteDesktopSession.h"

using namespace talvora;
using namespace talvora::portal;
using talvora::test::PortalDesktop;
using talvora::test::waitUntil;

namespace {

bool becomes(const RemoteDesktopSession& s, PortalSessionState state) {
    return waitUntil([&] { return s.state() == state; }, 10);
}

QStringList keysOf(PortalDesktop& desktop) {
    QStringList keys;
    for (const QString& line : desktop.callsStartingWith("RemoteDesktop.NotifyKeyboard")) keys << line.section(' ', 1);
    return keys;
}

} // namespace

TEST(RemoteDesktopPortal, OneSessionSendsEachChordAsKeySymbolsPressedAndReleasedInOrder) {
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
    const Case cases[] = {
        {PasteChord::ctrlV, {"65507 1", "118 1", "118 0", "65507 0"}},
        {PasteChord::ctrlShiftV, {"65507 1", "65505 1", "118 1", "118 0", "65505 0", "65507 0"}},
        {PasteChord::shiftInsert, {"65505 1", "65379 1", "65379 0", "65505 0"}},
    };
    QStringList expected;
    for (const Case& c : cases) {
        EXPECT_TRUE(paste.sendPaste(c.chord));
        expected += c.keys;
    }
    EXPECT_EQ(keysOf(desktop), expected);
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

    desktop.control("CloseSessions");
    ASSERT_TRUE(becomes(*session, PortalSessionState::closed));
    EXPECT_FALSE(paste.sendPaste(PasteChord::ctrlV));
    EXPECT_EQ(keysOf(desktop).size(), 4);
}

TEST(RemoteDesktopPortal, APortalWithoutTheInterfaceIsUnavailable) {
    PortalDesktop desktop({"GlobalShortcuts"});
    TALVORA_REQUIRE_PORTAL(desktop);
    RemoteDesktopSession session(desktop.bus(), QString());
    EXPECT_FALSE(session.available());
    session.start();
    EXPECT_EQ(session.state(), PortalSessionState::unavailable);
}
