// Typing with AltGr on a German layout in the settings window, on the harness display with the
// desktop's own hotkey watch, window tracker and inserter: another program was in front before, our
// window is in front now. AltGr+7 and AltGr+q give "{@" in the field typed into; no other window is
// raised, our window stays in front, nothing is shown, recorded or pasted.

#include "platform/x11/X11FrontApplicationTracker.h"
#include "settings_window/SettingsWindowFixture.h"
#include "support/X11TestTools.h"
#include "ui/settings/SceneEditorSheet.h"
#include "ui/settings/SceneSettingsTab.h"

#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <unistd.h>

#include "support/FrontAppWindows.h"
#include "support/XTestInput.h"
#include "support/ScopedLayout.h"

namespace talvora::test {
namespace {

using AltGrInTheSettingsWindow = SettingsWindow;

TEST_F(AltGrInTheSettingsWindow, GivesTheCharactersThereAndRaisesNothing) {
    TALVORA_REQUIRE(x11);
    if (QStandardPaths::findExecutable("setxkbmap").isEmpty()) GTEST_SKIP() << "needs setxkbmap";
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    auto model = loader.model(baselineRepo);
    model->setPreviewText("typed");
    installModel();
    // The desktop's parts: the hotkey watch on the display's raw keys, the window tracker, the
    // clipboard and paste keys.
    AppStateServices s = services();
    s.makeHotkeyManager = nullptr;
    s.makePasteRoad = [](FrontApplicationTracker*) { return std::unique_ptr<PasteRoad>(); };
    auto tracker = std::make_shared<x11::X11FrontApplicationTracker>();
    s.frontApplications = tracker;
    s.ownPid = ::getpid();
    s.processIdentity = nullptr; // /proc
    app = std::make_unique<AppState>(*history, true, s);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }, 20));
    ASSERT_TRUE(waitUntil([&] { return audio.streaming() && !app->isStartingAudioCapture(); }));

    // Another program in front first: the last other window.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString otherOut = dir.filePath("other.txt");
    auto other = startFrontApp(otherOut);
    ASSERT_TRUE(other);
    ASSERT_TRUE(waitUntil(
        [&] {
            return tracker->activate(pid_t(other->pid)) && tracker->frontmost() &&
                   tracker->frontmost()->pid == pid_t(other->pid);
        },
        10));
    spinFor(0.4);

    ScopedLayout german("de");
    ASSERT_TRUE(german.ok()) << "setxkbmap de failed";
    // The settings window, on the Scenes tab, with the new scene's name field focused by a click.
    makeView();
    view->tabs()->setCurrentIndex(2);
    ASSERT_TRUE(placedForPointer(view.get()));
    QToolButton* add = nullptr;
    for (auto* b : view->scenesTab()->findChildren<QToolButton*>())
        if (b->accessibleName() == "New Scene" && b->isVisible()) add = b;
    ASSERT_TRUE(add);
    pointer.click(add);
    SceneEditorSheet* sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        sheet = view->scenesTab()->editor();
        return sheet && sheet->isVisible() && QTest::qWaitForWindowExposed(sheet);
    }));
    ASSERT_TRUE(placedForPointer(sheet));
    QLineEdit* name = sheet->nameField();
    pointer.click(name);
    ASSERT_TRUE(waitUntil([&] { return name->hasFocus(); }));
    ASSERT_TRUE(waitUntil([&] { return tracker->frontmost() && tracker->frontmost()->ours; }));
    const unsigned long ourWindow = tracker->frontmost()->window;
    name->clear();
    speak(1.0); // a second of pre-roll
    int popupHides = 0;
    QObject::connect(app.get(), &AppState::hidePopupWindowRequested, [&] { ++popupHides; });

    // Right Alt (key code 108, AltGr here) with 7, then again with q.
    ASSERT_TRUE(xkey({"down:#108", "sleep:200", "tap:7", "sleep:150", "up:#108", "sleep:300", "down:#108", "sleep:200",
                      "tap:q", "sleep:150", "up:#108"}));
    ASSERT_TRUE(waitUntil([&] { return name->text() == QStringLiteral("{@"); }, 5)) << name->text().toStdString();
    advance(2.0); // past the first second, the delays and waits of a delivery
    spinFor(0.5);
    screenshot(sheet, "altgr-typing-in-the-scene-editor");
    EXPECT_EQ(name->text(), QStringLiteral("{@"));
    ASSERT_TRUE(tracker->frontmost());
    EXPECT_EQ(tracker->frontmost()->window, ourWindow);
    EXPECT_EQ(readFile(otherOut), QString()); // neither the characters nor a paste
    EXPECT_EQ(popupHides, 0);
    EXPECT_FALSE(overlay->bubbleVisible()) << overlayText();
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(model->previewCycles(), 0);
    EXPECT_EQ(model->recognitions(), 0);
    sheet->close();
}

} // namespace
} // namespace talvora::test
