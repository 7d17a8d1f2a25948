// The settings tabs on the offscreen platform against the controller on fakes.

#include "core/PreferenceKeys.h"
#include "settings_window/SettingsWindowFixture.h"
#include "support/FakeSecretStore.h"
#include "ui/menubar/DebugReport.h"
#include "ui/settings/AboutSettingsTab.h"
#include "ui/settings/FormMenuButton.h"
#include "ui/settings/GeneralSettingsTab.h"
#include "ui/settings/ModelsSettingsTab.h"
#include "ui/settings/PermissionsSettingsTab.h"
#include "ui/settings/SceneEditorSheet.h"
#include "ui/settings/SceneSettingsTab.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SpeechSettingsTab.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <filesystem>

using namespace talvora;
using namespace talvora::settings;

namespace talvora::test {

TEST_F(SettingsWindow, ShowingRefreshesAndPollsClosingStops) {
    makeApp(false);
    *switches.mic = false;
    // The microphone switch is off before the view is made, so the status read on showing must
    // already be denied.
    makeView();
    EXPECT_EQ(permissions->microphoneStatus(), PermissionStatus::denied);
    EXPECT_TRUE(permissions->isMonitoring());
    EXPECT_EQ(view->windowTitle(), "Talvora Settings"); // the title the menu-bar window finds it by
    // The window is fixed at 640 wide, since its minimum and maximum width are equal, and at least
    // 500 high.
    EXPECT_EQ(view->tabs()->count(), 6);
    EXPECT_EQ(view->tabs()->currentIndex(), 0);
    EXPECT_EQ(view->minimumWidth(), 640);
    EXPECT_EQ(view->maximumWidth(), 640);
    EXPECT_EQ(view->minimumHeight(), 500);
    view->hide();
    EXPECT_FALSE(permissions->isMonitoring());
}

TEST_F(SettingsWindow, GeneralTabLockRule) {
    makeApp(false);
    makeView();
    auto* general = view->generalTab();
    // A case's lock text names the permissions that are off, in the order Microphone, Key
    // Monitoring, Key Synthesis; accessibility off shows as Key Synthesis and input monitoring off
    // as Key Monitoring. An empty text means nothing is locked.
    struct Case {
        bool mic, accessibility, inputMonitoring;
        const char* lock;
    };
    const Case cases[] = {
        {true, true, true, ""},
        {false, true, true, "Requires: Microphone"},
        {false, false, false, "Requires: Microphone, Key Monitoring, Key Synthesis"},
        {true, false, true, "Requires: Key Synthesis"},
    };
    for (const auto& c : cases) {
        setPermissions(c.mic, c.accessibility, c.inputMonitoring);
        // An empty lock text gives false, so in the first case both switches must be enabled and
        // the label hidden.
        const bool locked = *c.lock != 0;
        EXPECT_EQ(general->holdToTalkSwitch()->isEnabled(), !locked) << c.lock;
        EXPECT_EQ(general->backgroundSwitch()->isEnabled(), !locked) << c.lock;
        EXPECT_TRUE(general->smartRewriteSwitch()->isEnabled());
        // isVisibleTo(general) checks visibility within the tab itself, whether or not the window
        // is on screen.
        EXPECT_EQ(general->lockLabel()->isVisibleTo(general), locked);
        if (locked) EXPECT_EQ(general->lockLabel()->text(), c.lock);
    }
    // Locked modes keep their values; smart rewrite still switches.
    EXPECT_TRUE(general->holdToTalkSwitch()->isChecked());
    // The last case leaves accessibility off, so the hold and background switches are still locked
    // here, yet smart rewrite can still be switched on.
    general->smartRewriteSwitch()->click();
    EXPECT_TRUE(app->smartEditEnabled());
    // With every permission granted, the hold switch is enabled again, and one click turns
    // hold-to-talk off because it was checked.
    setPermissions(true, true, true);
    general->holdToTalkSwitch()->click();
    EXPECT_FALSE(app->holdToTalkEnabled());
    app->setHoldToTalkEnabled(true); // switched elsewhere: shows here
    EXPECT_TRUE(general->holdToTalkSwitch()->isChecked());
}

TEST_F(SettingsWindow, SpeechTabShowsStoredValuesWithoutRewritingThem) {
    // The values are stored before the controller is made, so it loads them when it starts.
    prefs().save(prefName(PrefKey::holdPrerollSeconds), 4.0);
    prefs().save(prefName(PrefKey::acTimeoutMinutes), 7.0);
    makeApp(false);
    makeView();
    auto* speech = view->speechTab();
    EXPECT_EQ(app->holdPrerollSeconds(), 4.0);
    EXPECT_EQ(speech->prerollStepper()->value(), 4.0);
    EXPECT_EQ(speech->prerollLabel()->text(), "Pre-roll: 4.0s");
    // Showing the tab leaves the stored pre-roll as it was.
    EXPECT_EQ(prefs().number(prefName(PrefKey::holdPrerollSeconds)).value_or(-1), 4.0);
    // The picker shows no choice, index -1, for a value outside its list, and does not move to a
    // nearby choice.
    EXPECT_EQ(speech->acPicker()->currentIndex(), -1); // 7 minutes matches no choice
    // One step down takes 0.1 off, so 4.0 gives 3.9; DOUBLE_EQ allows for floating-point rounding.
    speech->prerollStepper()->stepDown();
    EXPECT_DOUBLE_EQ(app->holdPrerollSeconds(), 3.9);

    // Emitting activated stands for the user picking a row. AC index 0 stores infinity and battery
    // index 0 stores 0.0.
    emit speech->acPicker()->activated(0);
    EXPECT_TRUE(std::isinf(app->acTimeoutMinutes()));
    emit speech->batteryPicker()->activated(0);
    EXPECT_EQ(app->batteryTimeoutMinutes(), 0.0);
    // After the AC value is set to one of its choices, the picker shows that choice, where before
    // it showed none.
    EXPECT_EQ(speech->acPicker()->currentIndex(), 0);

    // The background section follows the controller's enabled state.
    app->setEnabled(false);
    EXPECT_FALSE(speech->backgroundSection()->isVisibleTo(speech));
    app->setEnabled(true);
    EXPECT_TRUE(speech->backgroundSection()->isVisibleTo(speech));
}

TEST_F(SettingsWindow, HoldKeyAndLanguageMenus) {
    makeApp(false);
    makeView();
    auto* menu = view->speechTab()->holdKeysMenu();
    QAction* rightAlt = menuEntry(menu, QString::fromStdString(displayName(HoldKey::rightOption)));
    ASSERT_TRUE(rightAlt);
    EXPECT_TRUE(rightAlt->isChecked());
    // Right Alt is the only checked key, so unchecking it leaves the set as it was.
    rightAlt->setChecked(false); // the last key stays
    EXPECT_EQ(app->holdKeys(), HoldKeySet{HoldKey::rightOption});
    QAction* fn = menuEntry(menu, QString::fromStdString(displayName(HoldKey::fn)));
    ASSERT_TRUE(fn);
    EXPECT_FALSE(fn->isEnabled()); // not watchable on this desktop
    // Left Control is checked before Right Alt is unchecked; in the other order Right Alt would be
    // the last key and would stay.
    menuEntry(menu, QString::fromStdString(displayName(HoldKey::leftControl)))->setChecked(true);
    menuEntry(menu, QString::fromStdString(displayName(HoldKey::rightOption)))->setChecked(false);
    EXPECT_EQ(app->holdKeys(), HoldKeySet{HoldKey::leftControl});
    EXPECT_EQ(menu->text().toStdString(), app->holdKeysDisplayText());

    menuEntry(view->speechTab()->languageMenu(), "English")->trigger();
    EXPECT_EQ(app->preferredLanguage(), ASRLanguage::en);
    EXPECT_EQ(view->speechTab()->languageMenu()->text(), "English");
    // The microphone menu starts with "Auto", then a separator before any device.
    const auto entries = view->speechTab()->microphoneMenu()->populatedMenu().actions();
    ASSERT_GE(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), "Auto");
    EXPECT_TRUE(entries[1]->isSeparator());
}

TEST_F(SettingsWindow, HotwordsFlushOnlyAPendingEdit) {
    makeApp(false);
    app->setHotwords("alpha");
    makeView();
    view->tabs()->setCurrentIndex(2);
    auto* scenes = view->scenesTab();
    EXPECT_EQ(scenes->hotwordsEditor()->toPlainText(), "alpha");
    // A voice action adds a hotword while the tab shows; leaving the tab must not undo it.
    app->setHotwords("alpha, beta");
    // The hotwords changed outside the editor while the tab showed; leaving the tab writes only a
    // pending edit, so it keeps "alpha, beta".
    view->tabs()->setCurrentIndex(0);
    EXPECT_EQ(app->hotwordsText(), "alpha, beta");

    view->tabs()->setCurrentIndex(2);
    scenes->hotwordsEditor()->setPlainText("gamma");
    EXPECT_EQ(app->hotwordsText(), "alpha, beta"); // waits for the pause
    // An edit is written only after a pause in typing, so the test waits up to 2 seconds for it.
    EXPECT_TRUE(waitUntil([&] { return app->hotwordsText() == "gamma"; }, 2.0));

    scenes->hotwordsEditor()->setPlainText("delta; epsilon");
    view->close(); // closing writes it at once
    EXPECT_EQ(app->hotwordsText(), "delta; epsilon");
    // "delta; epsilon" splits on the semicolon into 2 hotwords, and the title shows that count as
    // "(2)".
    EXPECT_TRUE(scenes->hotwordsTitle()->text().contains("(2)"));

    view->show();
    view->scenesTab()->hotwordsEditor()->setPlainText("zeta");
    // Destroying the open view writes a pending edit as well.
    view.reset(); // quitting with the window open writes it too
    EXPECT_EQ(app->hotwordsText(), "zeta");
}

TEST_F(SettingsWindow, ApiKeyIsSavedWhenEditingEnds) {
    makeApp(false);
    app->setSmartEditEnabled(true);
    makeView();
    auto* scenes = view->scenesTab();
    EXPECT_TRUE(scenes->apiKeyNotice()->isVisibleTo(scenes));
    // Spaces around the key are trimmed when it is stored, so "  gsk_test  " is stored as
    // "gsk_test".
    scenes->apiKeyField()->setText("  gsk_test  ");
    EXPECT_EQ(app->groqAPIKey(), ""); // not on each keystroke
    emit scenes->apiKeyField()->editingFinished();
    // The key is stored off the main thread, so the test waits for it rather than checking at
    // once.
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_test"; })) << "stored off the main thread";
    EXPECT_EQ(KeychainHelper::load(AppState::groqAPIKeyAccount).value_or(""), "gsk_test");
    EXPECT_FALSE(scenes->apiKeyNotice()->isVisibleTo(scenes));
    EXPECT_FALSE(scenes->failureNotice()->isVisibleTo(scenes));

    // The Secret Service refuses: the tab says so instead of only logging it.
    auto refusing = std::make_shared<FakeSecretStore>();
    refusing->failWith = SecretStatus::refused;
    KeychainHelper::setStoreForTesting(refusing);
    scenes->apiKeyField()->setText("gsk_other");
    emit scenes->apiKeyField()->editingFinished();
    ASSERT_TRUE(waitUntil([&] { return scenes->failureNotice()->isVisibleTo(scenes); }));
    EXPECT_EQ(scenes->failureNotice()->text(),
              "The API key could not be saved: the Secret Service refused the request.");
    EXPECT_FALSE(scenes->failureNotice()->text().contains("gsk_")); // the key is never shown
    EXPECT_EQ(scenes->apiKeyField()->text(), "gsk_other") << "kept for another try";
    // After a refusal the stored key stays the one stored before.
    EXPECT_EQ(app->groqAPIKey(), "gsk_test");
    KeychainHelper::setStoreForTesting(secrets);
    // The text did not change, yet the edit ending again retries the save, since the last one
    // failed.
    emit scenes->apiKeyField()->editingFinished(); // the same key, tried again
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_other"; }));
    EXPECT_FALSE(scenes->failureNotice()->isVisibleTo(scenes));
    scenes->apiKeyField()->setText("gsk_third");
    emit scenes->apiKeyField()->editingFinished();
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_third"; }));
    EXPECT_FALSE(scenes->failureNotice()->isVisibleTo(scenes));

    // With smart edit off, the key field and the voice actions button are hidden.
    app->setSmartEditEnabled(false);
    EXPECT_FALSE(scenes->apiKeyField()->isVisibleTo(scenes));
    EXPECT_FALSE(scenes->voiceActionsButton()->isVisibleTo(scenes));
}

TEST_F(SettingsWindow, ScenesAddEditActivateDelete) {
    makeApp(false);
    makeView();
    auto* scenes = view->scenesTab();
    std::vector<QString> asked;
    bool answer = false;
    // The confirm hook records each question and returns `answer`, so a deletion can be refused
    // and then accepted without a dialog.
    scenes->setConfirm([&](const QString& q) {
        asked.push_back(q);
        return answer;
    });

    scenes->addScene();
    ASSERT_TRUE(scenes->editor());
    auto* editor = scenes->editor();
    // A name of line breaks only counts as empty and keeps Save disabled.
    editor->nameField()->setText("\n\n");
    EXPECT_FALSE(editor->saveButton()->isEnabled()); // line breaks only
    editor->nameField()->setText(" Notes ");
    // Hotwords split on ";", "," and the full-width comma "，", so this gives a, b, c.
    editor->hotwordsField()->setText("a; b，c");
    editor->timeoutToggle()->setChecked(true);
    // Turning the timeout on starts it at 10 minutes; one step up gives the 15 checked below.
    EXPECT_EQ(editor->timeoutStepper()->value(), 10);
    editor->timeoutStepper()->stepUp();
    editor->saveButton()->click();
    ASSERT_EQ(app->customScenes().size(), 1u);
    const ASRScene added = app->customScenes()[0];
    // The name is stored as typed, spaces included.
    EXPECT_EQ(added.name, " Notes ");
    EXPECT_EQ(added.hotwords, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(added.idleTimeoutMinutes, 15.0);
    // A new scene's id has 36 characters, the length of a hyphenated UUID text.
    EXPECT_EQ(added.id.size(), 36u);
    EXPECT_EQ(app->selectedSceneId(), "clean"); // not activated

    // Keyboard choice previews; a click activates.
    scenes->chooseScene(added.id);
    EXPECT_TRUE(scenes->activateButton()->isVisibleTo(scenes));
    EXPECT_TRUE(scenes->deleteButton()->isVisibleTo(scenes));
    scenes->clickScene(added.id);
    EXPECT_EQ(app->selectedSceneId(), added.id);
    EXPECT_TRUE(scenes->activeMark()->isVisibleTo(scenes));

    scenes->editPreviewedScene();
    // Stored hotwords are joined with ", " in the editor.
    EXPECT_EQ(scenes->editor()->hotwordsField()->text(), "a, b, c");
    scenes->editor()->descriptionField()->setText("mine");
    scenes->editor()->saveButton()->click();
    EXPECT_EQ(app->customScenes()[0].description, "mine");
    EXPECT_EQ(app->customScenes()[0].id, added.id);

    // The first delete is asked and refused, so the scene stays.
    scenes->deletePreviewedScene(); // asked, refused
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(app->customScenes().size(), 1u);
    answer = true;
    scenes->deletePreviewedScene();
    EXPECT_TRUE(app->customScenes().empty());
    // Deleting the active scene makes "clean" the active one again.
    EXPECT_EQ(app->selectedSceneId(), "clean");
    EXPECT_FALSE(scenes->detailPane()->isVisibleTo(scenes)); // the chosen id is gone
    EXPECT_FALSE(scenes->failureNotice()->isVisibleTo(scenes));

    // After a restart the list is still empty, so the deletion was stored.
    restart();
    EXPECT_TRUE(app->customScenes().empty());
}

TEST_F(SettingsWindow, AnEditOfAVanishedSceneIsKeptAndAFailedSaveIsShown) {
    makeApp(false);
    ASRScene s;
    s.id = "00000000-0000-0000-0000-000000000001";
    s.name = "Old";
    app->setCustomScenes({s});
    app->saveCustomScenes();
    makeView();
    auto* scenes = view->scenesTab();
    scenes->chooseScene(s.id);
    scenes->editPreviewedScene();
    // The scene is deleted while its editor is open; saving then lists it again with the edit, and
    // the notice is shown.
    app->deleteScene(s.id); // a voice action or another window removes it meanwhile
    scenes->editor()->nameField()->setText("Edited");
    scenes->editor()->saveButton()->click();
    ASSERT_EQ(app->customScenes().size(), 1u);
    EXPECT_EQ(app->customScenes()[0].name, "Edited");
    EXPECT_TRUE(scenes->failureNotice()->isVisibleTo(scenes));

    // The settings file can no longer be replaced: the save fails, the change stays listed.
    const std::filesystem::path file = app->prefs().filePath();
    ASSERT_FALSE(file.empty());
    // Putting a directory where the settings file was makes the next write fail.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    scenes->addScene();
    scenes->editor()->nameField()->setText("Unsaved");
    scenes->editor()->saveButton()->click();
    // The unsaved scene still stays in the list, next to the edited one.
    EXPECT_EQ(app->customScenes().size(), 2u);
    EXPECT_TRUE(scenes->failureNotice()->isVisibleTo(scenes));
    EXPECT_TRUE(scenes->failureNotice()->text().contains("could not be saved"));
    // remove_all clears the directory made above.
    std::filesystem::remove_all(file);
}

TEST_F(SettingsWindow, ChangedSettingsSurviveARestart) {
    makeApp(false);
    makeView();
    auto* speech = view->speechTab();
    menuEntry(speech->languageMenu(), "Chinese")->trigger();
    // Left Command is added to the default Right Alt, giving the two-key set checked after the
    // restart.
    menuEntry(speech->holdKeysMenu(), QString::fromStdString(displayName(HoldKey::leftCommand)))->setChecked(true);
    speech->prerollStepper()->setValue(2.5);
    // Battery index 4 is stored as 60 minutes.
    emit speech->batteryPicker()->activated(4);
    view->generalTab()->smartRewriteSwitch()->click();
    // Smart rewrite starts off and background starts on, so these clicks give on and off after the
    // restart.
    view->generalTab()->backgroundSwitch()->click();
    restart();
    EXPECT_EQ(app->preferredLanguage(), ASRLanguage::zh);
    EXPECT_EQ(app->holdKeys(), (HoldKeySet{HoldKey::rightOption, HoldKey::leftCommand}));
    EXPECT_DOUBLE_EQ(app->holdPrerollSeconds(), 2.5);
    EXPECT_EQ(app->batteryTimeoutMinutes(), 60.0);
    EXPECT_TRUE(app->smartEditEnabled());
    EXPECT_FALSE(app->enabled());
}

TEST_F(SettingsWindow, PermissionsAboutAndScreenshots) {
    makeApp(false);
    *switches.xinput = false;
    // The input switch is off before the view is made, so the onboarding button shows.
    makeView();
    auto* perms = view->permissionsTab();
    EXPECT_TRUE(perms->onboardingButton()->isVisibleTo(perms));
    perms->onboardingButton()->click();
    // `opened` records each window the tabs ask to open; the button asks for "onboarding".
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "onboarding");
    setPermissions(true, true, true);
    EXPECT_FALSE(perms->onboardingButton()->isVisibleTo(perms));
    // About and the diagnostics report show the one build version.
    const std::string version = ui::appVersionText();
    EXPECT_EQ(view->aboutTab()->versionLabel()->text().toStdString(), version);
    EXPECT_NE(ui::makeDebugText(*app, *permissions).find("Version: " + version), std::string::npos);
    // The version text begins with the TALVORA_VERSION build value.
    EXPECT_TRUE(QString::fromStdString(version).startsWith(QStringLiteral(TALVORA_VERSION)));
    for (QLabel* label : view->aboutTab()->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("http")) << label->text().toStdString(); // no invented link

    // Smart edit is on so the scenes screenshot includes the key field.
    app->setSmartEditEnabled(true);
    // The names follow the tab order; six names cover the six tabs checked in the first test.
    const char* names[] = {"general", "speech", "scenes", "models", "permissions", "about"};
    for (int i = 0; i < view->tabs()->count(); ++i) {
        view->tabs()->setCurrentIndex(i);
        spinFor(0.02);
        screenshot(view.get(), std::string("tab-") + names[i]);
    }
    view->scenesTab()->addScene();
    spinFor(0.02);
    screenshot(view->scenesTab()->editor(), "scene-editor");
}

} // namespace talvora::test
