// A clipboard manager is handed what we hold on the clipboard at every quit: also when the quit's
// bound is spent before the hand-off comes (a recognition ran up to it), it still gets its moments.
#include "ControllerFixture.h"

#include <gtest/gtest.h>

namespace talvora::test {
namespace {

// Our owner as the road sees it, which says how long the hand-off may take.
class HandOffOwner : public FakeClipboardOwner {
public:
    bool handOff(double seconds) override {
        given.push_back(seconds);
        return true;
    }
    std::vector<double> given;
};

class QuitHandOff : public ControllerTest {};

TEST_F(QuitHandOff, AQuitWhoseBoundIsSpentStillHandsTheClipboardOver) {
    HandOffOwner owner;
    installModel();
    AppStateServices s = services();
    s.shutdownJoinSeconds = 0; // spent before the hand-off comes
    s.makePasteRoad = [&](FrontApplicationTracker* windows) {
        return std::make_unique<PasteRoad>(clipboardStore, owner, paste, clock, windows);
    };
    app = std::make_unique<AppState>(*history, true, s);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    ASSERT_TRUE(owner.own("a text left on the clipboard"));
    app->shutdown();
    ASSERT_EQ(owner.given.size(), 1u);
    EXPECT_GE(owner.given[0], 1.0);
}

} // namespace
} // namespace talvora::test
