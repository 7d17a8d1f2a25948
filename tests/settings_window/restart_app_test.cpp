// Settings changed through the window survive a run of the built application: the window changes
// them on the controller (real settings file, real Secret Service), the built application starts on
// the same folders, gets ready and quits, and a controller made afterwards reads every value back.

#include "settings_window/SettingsWindowFixture.h"

#include "core/KeychainHelper.h"
#include "output/rewrite/VoiceAction.h"
#include "ui/settings/GeneralSettingsTab.h"
#include "ui/settings/SceneEditorSheet.h"
#include "ui/settings/SceneSettingsTab.h"
#include "ui/settings/SpeechSettingsTab.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>

#include <csignal>
#include <fstream>

#ifdef TALVORA_APP_PATH

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

const std::string apiKey = "gsk_settings_restart_check";

class SettingsWindowRestart : public SettingsWindow {
protected:
    void TearDown() override {
        if (app) app->shutdown();
        app.reset();
        KeychainHelper::setStoreForTesting(nullptr);
        KeychainHelper::remove(AppState::groqAPIKeyAccount);
        SettingsWindow::TearDown();
    }

    // The tiny real-format model where the baseline model is looked for, so the built
    // application gets ready.
    void installTinyModel() {
        const fs::path folder = *ModelManager().downloadFolder(baselineRepo);
        fs::create_directories(folder);
        fs::copy(fixturesDir() / "asr-tiny" / "models" / "tiny-q8", folder,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::ofstream(folder / ModelManager::markerName).flush();
    }

    // The built application's own log in this test's folders.
    std::string appLog() {
        std::ifstream in(home.state() / "Talvora" / "app.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool appLogged(const std::string& text) { return appLog().find(text) != std::string::npos; }

    // Runs the built application on this test's folders until it is ready, then ends it.
    void runBuiltApplication() {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment(); // this test's XDG folders
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home.root().string()));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(QString::fromStdString((home.root() / "talvora.out").string()));
        process.start(QStringLiteral(TALVORA_APP_PATH), {});
        ASSERT_TRUE(process.waitForStarted(10000));
        const bool ready = waitUntil([&] { return appLogged("initialize: complete, state=ready"); }, 90);
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        const bool ended = waitUntil([&] { return process.state() == QProcess::NotRunning; }, 20);
        if (!ended) process.kill();
        std::ifstream out(home.root() / "talvora.out");
        ASSERT_TRUE(ready) << appLog() << std::string(std::istreambuf_iterator<char>(out), {});
        ASSERT_TRUE(ended);
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_TRUE(appLogged("App launching. version=")); // the built application, not this process
        EXPECT_TRUE(appLogged("loadPreferences: language=zh")); // it read what the window stored
    }
};

TEST_F(SettingsWindowRestart, TheBuiltApplicationKeepsEverySettingChangedInTheWindow) {
    TALVORA_REQUIRE(x11);
    TALVORA_REQUIRE(keyring);
    KeychainHelper::setStoreForTesting(nullptr); // the harness's Secret Service
    KeychainHelper::remove(AppState::groqAPIKeyAccount);
    installTinyModel();
    prefs().saveRaw("hasCompletedOnboarding", true);
    makeApp(false);
    makeView();

    // General.
    view->generalTab()->smartRewriteSwitch()->click();
    view->generalTab()->backgroundSwitch()->click();
    // Speech.
    auto* speech = view->speechTab();
    menuEntry(speech->languageMenu(), "Chinese")->trigger();
    menuEntry(speech->holdKeysMenu(), QString::fromStdString(displayName(HoldKey::leftCommand)))->setChecked(true);
    speech->prerollStepper()->setValue(2.5);
    view->generalTab()->backgroundSwitch()->click(); // the time-outs show with background listening
    emit speech->acPicker()->activated(2);
    emit speech->batteryPicker()->activated(4);
    view->generalTab()->backgroundSwitch()->click();
    // Scenes: the key, a voice action, the global hotwords, a scene of the user's own, made active.
    view->tabs()->setCurrentIndex(2);
    auto* scenes = view->scenesTab();
    scenes->apiKeyField()->setText(QString::fromStdString(apiKey));
    emit scenes->apiKeyField()->editingFinished();
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == apiKey; })) << "stored off the main thread";
    ASSERT_FALSE(scenes->failureNotice()->isVisibleTo(scenes)) << scenes->failureNotice()->text().toStdString();
    const auto switches = scenes->voiceActionsPopup()->findChildren<ui::ToggleSwitch*>();
    ASSERT_EQ(switches.size(), qsizetype(VoiceAction::builtIn().size()));
    switches[2]->click(); // toggle_bg
    scenes->hotwordsEditor()->setPlainText("alpha; beta");
    scenes->addScene();
    scenes->editor()->nameField()->setText("Notes");
    scenes->editor()->hotwordsField()->setText("kappa, lambda");
    scenes->editor()->timeoutToggle()->setChecked(true);
    scenes->editor()->saveButton()->click();
    ASSERT_EQ(app->customScenes().size(), 1u);
    const ASRScene added = app->customScenes()[0];
    scenes->clickScene(added.id);
    view->close(); // writes the pending hotword edit

    view.reset();
    app->shutdown();
    app.reset();
    runBuiltApplication();
    if (HasFatalFailure()) return;

    makeApp(false);
    EXPECT_TRUE(app->smartEditEnabled());
    EXPECT_FALSE(app->enabled());
    EXPECT_EQ(app->preferredLanguage(), ASRLanguage::zh);
    EXPECT_EQ(app->holdKeys(), (HoldKeySet{HoldKey::rightOption, HoldKey::leftCommand}));
    EXPECT_DOUBLE_EQ(app->holdPrerollSeconds(), 2.5);
    EXPECT_EQ(app->acTimeoutMinutes(), 5.0);
    EXPECT_EQ(app->batteryTimeoutMinutes(), 60.0);
    EXPECT_TRUE(waitUntil([&] { return app->groqAPIKey() == apiKey; })) << "read off the main thread";
    EXPECT_FALSE(app->isActionEnabled(VoiceAction::builtIn()[2].id));
    EXPECT_TRUE(app->isActionEnabled(VoiceAction::builtIn()[0].id));
    EXPECT_EQ(app->hotwordsText(), "alpha; beta");
    ASSERT_EQ(app->customScenes().size(), 1u);
    EXPECT_EQ(app->customScenes()[0], added);
    EXPECT_EQ(app->selectedSceneId(), added.id);
}

} // namespace
} // namespace talvora::test

#endif // TALVORA_APP_PATH
