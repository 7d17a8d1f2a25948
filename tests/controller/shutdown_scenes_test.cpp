// Shutdown keeps what was dictated; scenes, voice-action switches and the action dispatch.

#include "ControllerFixture.h"

#include "app/TalvoraApp.h"
#include "app/TrayIcon.h"
#include "output/rewrite/ActionExecutor.h"
#include "rewrite/FakeChatService.h"

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QTest>

#include <csignal>
#include <functional>

namespace talvora::test {
namespace {

class Shutdown : public ControllerTest {};

TEST_F(Shutdown, RawTextOfUnfinishedRewritesIsSavedOnce) {
    FakeChatService chat;
    HttpAnswer hang;
    hang.hang = true;
    chat.script({hang});
    chatBaseURL = chat.baseURL();
    front->front = FrontApplication{editorPid, 1, "editor"};
    loader.texts[baselineRepo] = "first dictation";
    makeReadyApp();
    ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
    app->setSmartEditEnabled(true);
    for (int i = 0; i < 2; ++i) {
        app->holdKeyDown();
        advance(0.24); // held alone for a glance: its bubble shows
        ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
        speak(0.5);
        app->holdKeyUp();
        ASSERT_TRUE(
            waitUntil([&] { return app->rewriteQueue().pendingCount() + app->rewriteQueue().isBusy() == i + 1u; }));
    }
    ASSERT_TRUE(waitUntil([&] { return chat.requests().size() == 1; }));
    EXPECT_TRUE(rows().empty());

    app->shutdown();
    auto saved = rows();
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& r : saved) {
        EXPECT_EQ(r.text, "first dictation");
        EXPECT_EQ(r.rawText, "first dictation");
        EXPECT_EQ(r.source, TranscriptItem::Source::push);
    }
    EXPECT_EQ(app->asrEngine().state().kind, ASREngine::State::Kind::unloaded);
    EXPECT_FALSE(app->audioCaptureManager().isCapturing());
    app->shutdown();
    app.reset();
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(paste.pastes, 0);
}

// Quitting while the key is still down, each way the user or the system asks for it: the tray
// menu's "Quit Talvora" (clicked as the user does), SIGTERM, SIGINT and SIGHUP (its terminal was
// closed). The application quits as on any termination, the hold's text is stored as a history
// row, and nothing is pasted.
struct QuitWay {
    const char* name;
    std::function<void(TalvoraApp&)> quit;
};

const QuitWay quitWays[] = {
    {"QuitTalvoraInTheTrayMenu",
     [](TalvoraApp& entry) {
         QMenu* menu = entry.tray().contextMenu();
         ASSERT_TRUE(menu);
         QAction* quit = nullptr;
         for (QAction* a : menu->actions())
             if (a->text() == QStringLiteral("Quit Talvora")) quit = a;
         ASSERT_TRUE(quit);
         menu->popup(QPoint(200, 200));
         ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
         const QRect item = menu->actionGeometry(quit);
         const QString shots = QStringLiteral(TALVORA_BINARY_DIR "/artefacts/controller");
         QDir().mkpath(shots);
         menu->grab().save(shots + "/tray-menu-during-a-hold.png");
         QTest::mouseMove(menu, item.center());
         QTest::mouseClick(menu, Qt::LeftButton, {}, item.center());
     }},
    {"Sigterm", [](TalvoraApp&) { ::raise(SIGTERM); }},
    {"Sigint", [](TalvoraApp&) { ::raise(SIGINT); }},
    {"Sighup", [](TalvoraApp&) { ::raise(SIGHUP); }},
};

void PrintTo(const QuitWay& way, std::ostream* os) { *os << way.name; }

class QuitDuringAHold : public ControllerTest, public ::testing::WithParamInterface<QuitWay> {};

TEST_P(QuitDuringAHold, StoresItsTextWithoutPasting) {
    front->front = FrontApplication{editorPid, 1, "editor"};
    loader.texts[baselineRepo] = "said before quitting";
    // Setup completed: the tray label's own opener would put the setup window over the tray menu.
    prefs().save("hasCompletedOnboarding", true);
    makeReadyApp();
    ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
    int quits = 0;
    TalvoraApp entry(*app, [&] { ++quits; });
    app->holdKeyDown();
    advance(0.24); // held alone for a glance: its bubble shows
    ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
    speak(1.0);
    GetParam().quit(entry);
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    entry.terminate(); // what the entry does once the event loop has ended
    EXPECT_TRUE(app->isShutDown());
    auto saved = rows();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].text, "said before quitting");
    EXPECT_EQ(saved[0].source, TranscriptItem::Source::push);
    advance(0.5);
    EXPECT_EQ(paste.pastes, 0);
    EXPECT_TRUE(clipboardFallback.empty());
    EXPECT_EQ(quits, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitDuringAHold, ::testing::ValuesIn(quitWays),
                         [](const ::testing::TestParamInfo<QuitWay>& info) { return std::string(info.param.name); });

// A quit in the short wait between storing a hold's row and pasting its text: no chord is sent,
// and the text is what the clipboard holds for the user.
TEST_F(Shutdown, AQuitDuringTheInsertDelayLeavesTheTextOnTheClipboard) {
    front->front = FrontApplication{editorPid, 1, "editor"};
    loader.texts[baselineRepo] = "said just before quitting";
    prefs().save("hasCompletedOnboarding", true);
    makeReadyApp();
    ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));
    app->holdKeyDown();
    advance(0.24);
    ASSERT_TRUE(waitUntil([&] { return app->isHolding(); }));
    speak(1.0);
    app->holdKeyUp();
    ASSERT_TRUE(waitUntil([&] { return rows().size() == 1; })); // the paste waits its delay
    app->shutdown();
    advance(0.5);
    EXPECT_EQ(paste.pastes, 0);
    EXPECT_EQ(clipboardOwner.text_.toStdString(), "said just before quitting");
}

using Scenes = ControllerTest;

TEST_F(Scenes, SelectionAndTheUsersScenes) {
    makeApp(false);
    app->setSelectedSceneId("nope");
    EXPECT_EQ(PreferencesManager().string("selectedSceneId"), "nope");
    EXPECT_EQ(app->activeScene().id, "clean");

    ASRScene mine = ASRScene::clean();
    mine.id = "mine";
    mine.name = "Mine";
    mine.isBuiltIn = false;
    ASRScene impostor = mine;
    impostor.id = "email";
    impostor.name = "Not the built-in";
    app->setCustomScenes({mine, impostor, mine});
    app->saveCustomScenes();
    app->setSelectedSceneId("email");
    EXPECT_EQ(app->activeScene().name, ASRScene::email().name); // the built-in wins
    app->setSelectedSceneId("mine");
    EXPECT_EQ(app->activeScene().name, "Mine");
    app->deleteScene("mine"); // both copies go; the selection falls back
    EXPECT_EQ(app->customScenes().size(), 1u);
    EXPECT_EQ(app->selectedSceneId(), "clean");
    EXPECT_EQ(PreferencesManager().string("selectedSceneId"), "clean");
    app.reset();
    makeApp(false);
    ASSERT_EQ(app->customScenes().size(), 1u);
    EXPECT_EQ(app->customScenes()[0].id, "email");
}

TEST_F(Scenes, ActionSwitchesAndTheDispatch) {
    VoiceAction custom;
    custom.id = "my_bg";
    custom.name = "My background";
    custom.triggerTag = "toggle_bg";
    custom.actionType = VoiceAction::ActionType::insertText;
    custom.actionPayload = "bg {content}!";
    PreferencesManager().save("customActions", QByteArray::fromStdString(VoiceAction::encodeList({custom})));
    makeApp(false);

    EXPECT_EQ(app->rewriteQueueExecuteActions({}), "");
    EXPECT_EQ(app->rewriteQueueExecuteActions({{"toggle_bg", "off"}, {"toggle_rewrite", "on"}}),
              "Background: OFF  ·  Rewrite: ON");
    EXPECT_FALSE(app->enabled());
    EXPECT_TRUE(app->smartEditEnabled());

    // The built-in switched off: the user's action with the same tag runs in its place.
    app->setActionEnabled("toggle_bg", false);
    EXPECT_EQ(PreferencesManager().boolean("voiceAction_toggle_bg_enabled"), false);
    EXPECT_FALSE(PreferencesManager().data("customActions")->contains("\"isEnabled\":false"));
    EXPECT_EQ(app->rewriteQueueExecuteActions({{"toggle_bg", "on"}}), "bg on!");
    EXPECT_FALSE(app->enabled());

    app->setActionEnabled("my_bg", false);
    EXPECT_FALSE(app->customActions()[0].isEnabled);
    EXPECT_EQ(PreferencesManager().boolean("voiceAction_my_bg_enabled"), false);
    // Neither tag has an enabled action left: nothing is done and nothing is inserted.
    EXPECT_EQ(app->rewriteQueueExecuteActions({{"toggle_bg", "on"}, {"TOGGLE_REWRITE", "off"}}), "");
    EXPECT_FALSE(app->enabled());
    EXPECT_TRUE(app->smartEditEnabled());
}

TEST_F(Scenes, DiagnosticsChecks) {
    makeApp(false);
    app->checkCatalogAvailability();
    EXPECT_EQ(app->modelCheckStatus(), "catalog availability: local 0/10");
    installModel();
    installModel("mlx-community/Qwen3-ASR-1.7B-4bit");
    app->checkConfiguredModels();
    EXPECT_EQ(app->modelCheckStatus(), "configured models: asr=ok");
    app->checkCatalogAvailability();
    EXPECT_EQ(app->modelCheckStatus(), "catalog availability: local 2/10");
    std::filesystem::remove_all(home.cache());
    app->checkConfiguredModels();
    EXPECT_EQ(app->modelCheckStatus(), "configured models: asr=missing");
}

} // namespace
} // namespace talvora::test
