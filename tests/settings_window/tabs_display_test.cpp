// The Scenes and Speech tabs on the harness display, worked with the real pointer and keyboard while
// the controller keeps publishing changes (as a download, a hold or the resource figures make it do):
// one click on a scene activates it, also when a change arrives between press and release; the
// scrolled list stays where the user put it; a pre-roll value being typed is not replaced; an API key
// the secret store refuses stays typed, and only "Clear" removes the stored key.

#include "settings_window/SettingsWindowFixture.h"
#include "support/FakeSecretStore.h"
#include "support/X11TestTools.h"
#include "ui/settings/SceneSettingsTab.h"
#include "ui/settings/SpeechSettingsTab.h"

#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

#include "support/XTestInput.h"

namespace talvora::test {
namespace {

class TabsOnDisplay : public SettingsWindow {
protected:
    // The window shown and active, on the tab with this index.
    void showTab(int index) {
        makeView();
        view->tabs()->setCurrentIndex(index);
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get())); // keys reach only the active window
        spinFor(0.1);
    }
    // Scrolls the tab so that the widget is in sight.
    static void bringIntoSight(QWidget* w) {
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(p)) {
                area->ensureWidgetVisible(w);
                break;
            }
        spinFor(0.1);
    }
    // Some published change that has nothing to do with the tab in front.
    void publishSomething() {
        app->setBatteryTimeoutMinutes(app->batteryTimeoutMinutes() == 5.0 ? 10.0 : 5.0);
        spinFor(0.02);
    }
};

#define REQUIRE_DISPLAY()                                                                                              \
    TALVORA_REQUIRE(x11);                                                                                              \
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen"

TEST_F(TabsOnDisplay, OneClickOnASceneActivatesItAndTheListHoldsStillWhileTheStateChanges) {
    REQUIRE_DISPLAY();
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    makeApp(false);
    SceneList mine;
    for (int i = 1; i <= 30; ++i) {
        ASRScene s;
        s.id = "mine-" + std::to_string(i);
        s.name = "Mine " + std::to_string(i);
        s.rewritePrompt = "Prompt " + std::to_string(i);
        mine.push_back(s);
    }
    app->setCustomScenes(mine);
    showTab(2);
    auto* scenes = view->scenesTab();
    QListWidget* list = scenes->sceneListWidget();
    bringIntoSight(list);
    auto rowAt = [&](int row) { return list->viewport()->mapToGlobal(list->visualItemRect(list->item(row)).center()); };
    ASSERT_EQ(list->count(), 34);
    ASSERT_EQ(app->selectedSceneId(), "clean");

    // One click on a row makes its scene the active one.
    pointer.click(rowAt(1));
    EXPECT_TRUE(waitUntil([&] { return app->selectedSceneId() == "email"; }, 1.0)) << "one click activates";
    EXPECT_TRUE(scenes->activeMark()->isVisibleTo(scenes));
    screenshot(view.get(), "scenes-one-click");

    // A change published between the press and the release does not swallow the click.
    pointer.moveTo(rowAt(2));
    pointer.press();
    publishSomething();
    pointer.release();
    EXPECT_TRUE(waitUntil([&] { return app->selectedSceneId() == "code"; }, 1.0)) << "the click was lost";

    // Scrolled down with the wheel, the list stays there while changes keep coming, and a click on
    // a row down there activates it.
    pointer.moveTo(rowAt(3));
    pointer.wheel(4);
    const int scrolled = list->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0) << "the wheel scrolls the list";
    for (int i = 0; i < 5; ++i) publishSomething();
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled) << "a refresh moved the list";
    const int lowest = list->indexAt(QPoint(4, list->viewport()->height() - 4)).row();
    ASSERT_GT(lowest, 20) << "the list shows its lower part";
    const std::string lowestId = list->item(lowest)->data(Qt::UserRole).toString().toStdString();
    pointer.click(rowAt(lowest));
    EXPECT_TRUE(waitUntil([&] { return app->selectedSceneId() == lowestId; }, 1.0));
    EXPECT_EQ(list->verticalScrollBar()->value(), scrolled);
    EXPECT_EQ(scenes->detailName()->text().toStdString(), "Mine " + lowestId.substr(5));
    screenshot(view.get(), "scenes-scrolled-list-after-refreshes");
}

TEST_F(TabsOnDisplay, APreRollValueBeingTypedIsNotReplacedByRefreshes) {
    REQUIRE_DISPLAY();
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    makeApp(false);
    showTab(1);
    auto* speech = view->speechTab();
    QDoubleSpinBox* stepper = speech->prerollStepper();
    bringIntoSight(stepper);
    ASSERT_EQ(stepper->text().toStdString(), "1.0");

    pointer.click(stepper->mapToGlobal(QPoint(8, stepper->height() / 2)));
    ASSERT_TRUE(waitUntil([&] { return stepper->hasFocus(); }, 1.0));
    ASSERT_TRUE(xkey({"chord:Control_L+a", "tap:2", "tap:period"}));
    ASSERT_TRUE(waitUntil([&] { return stepper->text() == "2."; }, 1.0)) << stepper->text().toStdString();
    publishSomething();
    ASSERT_TRUE(xkey({"tap:5"}));
    spinFor(0.1);
    publishSomething();
    EXPECT_EQ(stepper->text().toStdString(), "2.5") << "a refresh replaced the value being typed";
    screenshot(view.get(), "speech-preroll-typing");
    EXPECT_EQ(app->holdPrerollSeconds(), 1.0) << "nothing is stored before the edit ends";

    ASSERT_TRUE(xkey({"tap:Return"}));
    EXPECT_TRUE(waitUntil([&] { return app->holdPrerollSeconds() == 2.5; }, 1.0));
    EXPECT_EQ(speech->prerollLabel()->text().toStdString(), "Pre-roll: 2.5s");
    publishSomething();
    EXPECT_EQ(stepper->text().toStdString(), "2.5");
    screenshot(view.get(), "speech-preroll-entered");
}

// The key is stored when the edit ends, here by leaving the field with Tab. A key the store refuses
// stays in the field with the refusal shown, through later refreshes; an emptied field deletes
// nothing; "Clear" removes the stored key.
TEST_F(TabsOnDisplay, ARefusedKeyStaysTypedAndOnlyClearRemovesTheStoredKey) {
    REQUIRE_DISPLAY();
    XTestInput input;
    ASSERT_TRUE(input.ok());
    makeApp(false);
    app->setSmartEditEnabled(true);
    ASSERT_TRUE(app->setGroqAPIKey("gsk_stored"));
    showTab(2);
    auto* scenes = view->scenesTab();
    QLineEdit* field = scenes->apiKeyField();
    bringIntoSight(field);
    auto retype = [&](const QString& text) {
        input.click(field);
        ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
        input.tap("End");
        for (int i = field->text().size(); i > 0; --i) input.tap("BackSpace");
        if (!text.isEmpty()) input.type(text);
        input.tap("Tab"); // the edit ends by leaving the field
        ASSERT_TRUE(waitUntil([&] { return !field->hasFocus(); }));
    };

    auto refusing = std::make_shared<FakeSecretStore>();
    refusing->failWith = SecretStatus::refused;
    KeychainHelper::setStoreForTesting(refusing);
    ASSERT_NO_FATAL_FAILURE(retype("gsk_Refused_Key"));
    ASSERT_TRUE(waitUntil([&] { return scenes->failureNotice()->isVisible(); }));
    EXPECT_EQ(field->text(), "gsk_Refused_Key") << "the refused key was wiped from the field";
    EXPECT_TRUE(scenes->failureNotice()->text().startsWith("The API key could not be saved: "));
    EXPECT_EQ(app->groqAPIKey(), "gsk_stored");
    for (int i = 0; i < 3; ++i) publishSomething();
    app->setSmartEditEnabled(false);
    app->setSmartEditEnabled(true);
    spinFor(0.1);
    EXPECT_EQ(field->text(), "gsk_Refused_Key") << "a refresh put the stored key back";
    screenshot(view.get(), "scenes-key-refused");

    // The store takes it on the next try.
    KeychainHelper::setStoreForTesting(secrets);
    input.click(field);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    input.tap("Return");
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_Refused_Key"; }));
    EXPECT_FALSE(scenes->failureNotice()->isVisible());

    // Emptying the field is not deleting the key: the stored key comes back into the field.
    ASSERT_NO_FATAL_FAILURE(retype(QString()));
    EXPECT_EQ(app->groqAPIKey(), "gsk_Refused_Key") << "an emptied field deleted the key";
    EXPECT_EQ(KeychainHelper::load(AppState::groqAPIKeyAccount), "gsk_Refused_Key");
    EXPECT_EQ(field->text(), "gsk_Refused_Key");
    EXPECT_FALSE(scenes->apiKeyNotice()->isVisible());
    screenshot(view.get(), "scenes-key-field-emptied");

    // "Clear" deletes it, at once.
    ASSERT_TRUE(scenes->clearKeyButton()->isVisible());
    input.click(scenes->clearKeyButton());
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey().empty(); }));
    EXPECT_FALSE(KeychainHelper::load(AppState::groqAPIKeyAccount));
    EXPECT_EQ(field->text(), "");
    EXPECT_TRUE(waitUntil([&] { return scenes->apiKeyNotice()->isVisible(); }));
    EXPECT_FALSE(scenes->clearKeyButton()->isVisible());
    screenshot(view.get(), "scenes-key-cleared");
}

// Saving goes on off the main thread: while the store takes its time (as a locked keyring does
// while the user types its password at the unlock prompt, here six seconds, past any time-out the
// save once had) the field says "Saving…", the window answers clicks, and the key is stored once
// the store is done. A dismissed prompt is told as that, not as a missing Secret Service.
TEST_F(TabsOnDisplay, SavingTheKeyKeepsTheWindowWorkingAndTellsADismissedPrompt) {
    REQUIRE_DISPLAY();
    XTestInput input;
    ASSERT_TRUE(input.ok());
    makeApp(false);
    app->setSmartEditEnabled(true);
    auto slow = std::make_shared<FakeSecretStore>();
    slow->writeSeconds = 6.0;
    KeychainHelper::setStoreForTesting(slow);
    showTab(2);
    auto* scenes = view->scenesTab();
    QLineEdit* field = scenes->apiKeyField();
    bringIntoSight(field);
    input.click(field);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    input.type("gsk_Slow_Keyring");
    input.tap("Return");

    auto* saving = field->parentWidget()->findChild<QLabel*>();
    ASSERT_NE(saving, nullptr);
    EXPECT_TRUE(waitUntil([&] { return saving->isVisible() && saving->text() == "Saving…"; }, 1.0));
    // A click elsewhere works at once, while the save is still out.
    input.click(scenes->voiceActionsButton());
    EXPECT_TRUE(waitUntil([&] { return scenes->voiceActionsPopup()->isVisible(); }, 1.5))
        << "the window did not answer during the save";
    EXPECT_EQ(slow->stores, 0) << "the save was already done";
    screenshot(view.get(), "scenes-key-saving");
    input.tap("Escape");
    ASSERT_TRUE(waitUntil([&] { return !scenes->voiceActionsPopup()->isVisible(); }));

    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_Slow_Keyring"; }, 15.0));
    EXPECT_EQ(KeychainHelper::load(AppState::groqAPIKeyAccount), "gsk_Slow_Keyring");
    EXPECT_FALSE(saving->isVisible());
    EXPECT_FALSE(scenes->failureNotice()->isVisible());
    EXPECT_EQ(field->text(), "gsk_Slow_Keyring");
    screenshot(view.get(), "scenes-key-saved-after-wait");

    // The user dismisses the keyring's prompt.
    slow->writeSeconds = 0.5;
    slow->failWith = SecretStatus::cancelled;
    input.click(field);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
    input.tap("End");
    input.type("2");
    input.tap("Return");
    ASSERT_TRUE(waitUntil([&] { return scenes->failureNotice()->isVisible(); }, 5.0));
    EXPECT_EQ(scenes->failureNotice()->text(),
              "The API key could not be saved: the keyring's unlock prompt was cancelled.");
    EXPECT_EQ(field->text(), "gsk_Slow_Keyring2") << "kept for another try";
    EXPECT_EQ(app->groqAPIKey(), "gsk_Slow_Keyring");
    screenshot(view.get(), "scenes-key-prompt-dismissed");
}

// A key that is stored but could not be read at start (the keyring stayed locked, its prompt was
// dismissed) is not shown as a missing key.
TEST_F(TabsOnDisplay, AStoredKeyThatCouldNotBeReadIsNotShownAsMissing) {
    REQUIRE_DISPLAY();
    struct Case {
        SecretStatus read;
        const char* shot;
        const char* notice;
    } cases[] = {
        {SecretStatus::locked, "locked",
         "The stored API key could not be read: the keyring is locked. Smart Rewrite needs it."},
        {SecretStatus::cancelled, "prompt-dismissed",
         "The stored API key could not be read: the keyring's unlock prompt was cancelled. Smart Rewrite needs it."},
        {SecretStatus::notFound, "none-stored", "API key required for Smart Rewrite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.read));
        view.reset();
        app.reset();
        auto store = std::make_shared<FakeSecretStore>();
        store->items["com.brennic.talvora/groqAPIKey"] = "gsk_stored";
        if (c.read != SecretStatus::notFound)
            store->lookupFailWith = c.read;
        else
            store->items.clear();
        KeychainHelper::setStoreForTesting(store);
        makeApp(false);
        app->setSmartEditEnabled(true);
        showTab(2);
        auto* scenes = view->scenesTab();
        bringIntoSight(scenes->apiKeyNotice());
        EXPECT_TRUE(waitUntil([&] { return scenes->apiKeyNotice()->text() == c.notice; }))
            << scenes->apiKeyNotice()->text().toStdString();
        EXPECT_TRUE(scenes->apiKeyNotice()->isVisible());
        screenshot(view.get(), std::string("scenes-key-read-") + c.shot);
    }
    KeychainHelper::setStoreForTesting(secrets);
}

} // namespace
} // namespace talvora::test
