// The hold through the desktop's GlobalShortcuts portal: the real frontend with our scripted back end.

#include "PortalFixture.h"

#include "base/Clock.h"
#include "output/hotkey/HotkeyManager.h"
#include "platform/portal/GlobalShortcutsSession.h"
#include "platform/portal/PortalKeyEventSource.h"

using namespace talvora;
using namespace talvora::portal;
using talvora::test::PortalDesktop;
using talvora::test::spinFor;
using talvora::test::waitUntil;

namespace {

struct Hold {
    explicit Hold(QDBusConnection bus)
        : session(std::make_shared<GlobalShortcutsSession>(bus)), source(session), monitor(source, clock) {
        monitor.setHoldKeys({HoldKey::rightOption});
        monitor.onHoldStart = [this] { ++starts; };
        monitor.onHoldStop = [this] { ++stops; };
        monitor.onPermissionDenied = [this] { ++denied; };
    }
    std::shared_ptr<GlobalShortcutsSession> session;
    PortalKeyEventSource source;
    ManualClock clock;
    HotkeyManager monitor;
    int starts = 0, stops = 0, denied = 0;
};

bool becomes(const GlobalShortcutsSession& s, PortalSessionState state) {
    return waitUntil([&] { return s.state() == state; }, 10);
}

} // namespace

TEST(GlobalShortcutsPortal, BoundOnceThroughTheDialogActivatedStartsAndDeactivatedEndsTheHold) {
    PortalDesktop desktop({"GlobalShortcuts"});
    TALVORA_REQUIRE_PORTAL(desktop);
    {
        Hold hold(desktop.bus());
        ASSERT_TRUE(hold.monitor.start());
        ASSERT_TRUE(becomes(*hold.session, PortalSessionState::active));
        // A key that types nothing is offered, since a bare modifier cannot be bound there.
        EXPECT_EQ(desktop.callsStartingWith("GlobalShortcuts.BindShortcuts"),
                  QStringList{"GlobalShortcuts.BindShortcuts hold:Pause"});
        EXPECT_EQ(hold.session->triggerDescription(), "Pause");
        // The bubble names the key the desktop bound, as the desktop names it.
        auto bound = [&] { return hold.monitor.boundHoldKey().value_or(BoundHoldKey{"<none>"}); };
        EXPECT_EQ(bound().name, "Pause");
        EXPECT_FALSE(bound().endsOnPress);
        // The desktop takes the key's presses: it types nothing, so no AltGr wait and no AltGr note.
        EXPECT_FALSE(hold.monitor.holdKeyTypesCharacters());

        desktop.control("Activate", {"hold"});
        ASSERT_TRUE(waitUntil([&] { return hold.starts == 1; }));
        EXPECT_TRUE(hold.monitor.isHeld());
        EXPECT_EQ(hold.source.pressedKeycodes().size(), 1u);
        desktop.control("Deactivate", {"hold"});
        ASSERT_TRUE(waitUntil([&] { return hold.stops == 1; }));
        EXPECT_FALSE(hold.monitor.isHeld());
        // A shortcut of another program's id is not ours.
        desktop.control("Activate", {"other"});
        spinFor(0.3);
        EXPECT_EQ(hold.starts, 1);

        // The user binds another key in the desktop's settings: the new name is what the windows show.
        desktop.control("Rebind", {"Ctrl+Alt+D"});
        EXPECT_TRUE(waitUntil([&] { return bound().name == "Ctrl+Alt+D"; })) << bound().name;
    }
    // The next start finds the shortcut the desktop keeps and opens no dialog again.
    Hold again(desktop.bus());
    ASSERT_TRUE(again.monitor.start());
    ASSERT_TRUE(becomes(*again.session, PortalSessionState::active))
        << static_cast<int>(again.session->state()) << " " << desktop.calls().join(" | ").toStdString();
    EXPECT_EQ(desktop.callsStartingWith("GlobalShortcuts.BindShortcuts").size(), 1);
    EXPECT_EQ(again.session->triggerDescription(), "Ctrl+Alt+D");
}

TEST(GlobalShortcutsPortal, ARefusedDialogLeavesNoListeningAndAskingAgainOpensItOnceMore) {
    PortalDesktop desktop({"GlobalShortcuts"});
    TALVORA_REQUIRE_PORTAL(desktop);
    desktop.control("Refuse", {true});
    Hold hold(desktop.bus());
    hold.monitor.start();
    ASSERT_TRUE(becomes(*hold.session, PortalSessionState::refused));
    EXPECT_FALSE(hold.source.canListen());
    hold.monitor.stop();

    // The user allows it the second time: the monitor's next start asks again and then listens.
    desktop.control("Refuse", {false});
    EXPECT_FALSE(hold.monitor.start());
    EXPECT_EQ(hold.denied, 1);
    ASSERT_TRUE(becomes(*hold.session, PortalSessionState::active));
    EXPECT_TRUE(hold.monitor.start());
    desktop.control("Activate", {"hold"});
    EXPECT_TRUE(waitUntil([&] { return hold.starts == 1; }));
}

TEST(GlobalShortcutsPortal, ASessionClosedByTheDesktopEndsTheHoldUnderWay) {
    PortalDesktop desktop({"GlobalShortcuts"});
    TALVORA_REQUIRE_PORTAL(desktop);
    Hold hold(desktop.bus());
    ASSERT_TRUE(hold.monitor.start());
    ASSERT_TRUE(becomes(*hold.session, PortalSessionState::active));
    desktop.control("Activate", {"hold"});
    ASSERT_TRUE(waitUntil([&] { return hold.starts == 1; }));

    desktop.control("CloseSessions");
    ASSERT_TRUE(becomes(*hold.session, PortalSessionState::closed));
    EXPECT_TRUE(waitUntil([&] { return hold.stops == 1; }));
    EXPECT_TRUE(hold.source.pressedKeycodes().empty());
}

// The portal is found again when it comes back: a restarted frontend ends the session (the hold
// under way with it), and the session is made anew, with the shortcut the desktop keeps.
TEST(GlobalShortcutsPortal, ARestartedPortalIsFoundAgainAndTheSessionMadeAnew) {
    PortalDesktop desktop({"GlobalShortcuts"});
    TALVORA_REQUIRE_PORTAL(desktop);
    Hold hold(desktop.bus());
    ASSERT_TRUE(hold.monitor.start());
    ASSERT_TRUE(becomes(*hold.session, PortalSessionState::active));
    desktop.control("Activate", {"hold"});
    ASSERT_TRUE(waitUntil([&] { return hold.starts == 1; }));

    desktop.restartFrontend();
    EXPECT_TRUE(waitUntil([&] { return hold.stops == 1; }, 10));
    ASSERT_TRUE(waitUntil([&] { return desktop.callsStartingWith("GlobalShortcuts.CreateSession").size() == 2; }, 15))
        << desktop.calls().join(" | ").toStdString();
    ASSERT_TRUE(becomes(*hold.session, PortalSessionState::active));
    EXPECT_EQ(desktop.callsStartingWith("GlobalShortcuts.BindShortcuts").size(), 1); // no second dialog
    desktop.control("Activate", {"hold"});
    EXPECT_TRUE(waitUntil([&] { return hold.starts == 2; }));
}

TEST(GlobalShortcutsPortal, APortalWithoutTheInterfaceOffersNoListening) {
    PortalDesktop desktop({"RemoteDesktop"});
    TALVORA_REQUIRE_PORTAL(desktop);
    Hold hold(desktop.bus());
    ASSERT_TRUE(waitUntil([&] { return hold.session->probed(); }));
    EXPECT_FALSE(hold.source.canListen());
    EXPECT_FALSE(hold.monitor.start());
    EXPECT_EQ(hold.denied, 1);
    EXPECT_EQ(hold.session->state(), PortalSessionState::unavailable);
}
