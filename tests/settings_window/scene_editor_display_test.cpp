// The scene editor opened from the Scenes tab on the harness display (1280×800, the panel along the
// bottom), with the default font and larger ones: every field shows whole, none over another, the
// sheet stays on the screen, and where the groups must scroll, the keyboard reaches every field and
// what is typed there is what Save hands on.

#include "settings_window/SettingsWindowFixture.h"
#include "support/X11TestTools.h"
#include "ui/settings/SceneEditorSheet.h"
#include "ui/settings/SceneSettingsTab.h"

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "support/XTestInput.h"

namespace talvora::test {
namespace {

class SceneEditorOnDisplay : public SettingsWindow {
protected:
    QFont defaultFont = QApplication::font();

    void TearDown() override {
        SettingsWindow::TearDown();
        QApplication::setFont(defaultFont);
    }
    void scaleFont(double factor) {
        QFont f = defaultFont;
        f.setPointSizeF(defaultFont.pointSizeF() * factor);
        QApplication::setFont(f);
    }
    // The settings window on the Scenes tab, and the sheet opened by a click on its "New Scene" button.
    SceneEditorSheet* openNewSceneSheet(XTestInput& pointer) {
        makeView();
        view->tabs()->setCurrentIndex(2);
        if (!placedForPointer(view.get())) return nullptr;
        QToolButton* add = nullptr;
        for (auto* b : view->scenesTab()->findChildren<QToolButton*>())
            if (b->accessibleName() == "New Scene" && b->isVisible()) add = b;
        if (!add) return nullptr;
        pointer.click(add);
        SceneEditorSheet* sheet = nullptr;
        waitUntil([&] {
            sheet = view->scenesTab()->editor();
            return sheet && sheet->isVisible() && QTest::qWaitForWindowExposed(sheet);
        });
        if (sheet) placedForPointer(sheet);
        spinFor(0.2);
        return sheet;
    }
    // The part of the sheet that shows the groups: the scroll area's, when they scroll.
    static QRect groupsShown(SceneEditorSheet& s) {
        if (auto* area = s.findChild<QScrollArea*>())
            return QRect(area->viewport()->mapTo(&s, QPoint(0, 0)), area->viewport()->size());
        return s.rect();
    }
    static QScrollBar* groupsScrollBar(SceneEditorSheet& s) {
        auto* area = s.findChild<QScrollArea*>();
        return area ? area->verticalScrollBar() : nullptr;
    }
    static std::vector<QWidget*> fields(SceneEditorSheet& s) {
        return {s.nameField(),        s.descriptionField(), s.transcriptionPromptEditor(), s.hotwordsField(),
                s.rewritePromptEditor(), s.timeoutToggle(),   s.enterCommandField(),         s.leaveCommandField()};
    }
    // The fields lie whole inside the scroll area's visible part, at least as tall as they need and
    // clear of each other; the buttons show below them. `what` names the case in failures.
    static void expectEveryFieldShown(SceneEditorSheet& s, const std::string& what) {
        const QRect visible = groupsShown(s);
        std::vector<QRect> rects;
        for (QWidget* f : fields(s)) {
            const QRect r(f->mapTo(&s, QPoint(0, 0)), f->size());
            EXPECT_TRUE(visible.contains(r)) << what << ": " << f->metaObject()->className() << " at " << r.y()
                                             << "+" << r.height() << " outside the visible " << visible.y() << "+"
                                             << visible.height();
            // As tall as the layout would make it with room enough: its own least height, else its hint's.
            const int least = f->minimumHeight() > 0 ? f->minimumHeight() : f->minimumSizeHint().height();
            EXPECT_GE(r.height(), least) << what << ": " << f->metaObject()->className() << " squeezed";
            for (const QRect& other : rects) EXPECT_FALSE(r.intersects(other)) << what << ": fields overlap";
            rects.push_back(r);
        }
        for (QWidget* b : {static_cast<QWidget*>(s.saveButton()), static_cast<QWidget*>(s.cancelButton())}) {
            const QRect r(b->mapTo(&s, QPoint(0, 0)), b->size());
            EXPECT_TRUE(s.rect().contains(r)) << what << ": a button outside the sheet";
            EXPECT_GE(r.top(), visible.bottom()) << what << ": a button over the fields";
        }
    }
    static void expectOnTheScreen(SceneEditorSheet& s, const std::string& what) {
        const QRect area = s.screen()->availableGeometry();
        EXPECT_TRUE(area.contains(s.frameGeometry()))
            << what << ": the sheet " << s.frameGeometry().y() << "+" << s.frameGeometry().height()
            << " leaves the work area " << area.y() << "+" << area.height();
    }
};

#define REQUIRE_DISPLAY()                                                                                              \
    TALVORA_REQUIRE(x11);                                                                                              \
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen"

TEST_F(SceneEditorOnDisplay, EveryFieldShowsWholeAtTheDefaultAndALargerFont) {
    REQUIRE_DISPLAY();
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    makeApp(false);
    const struct {
        double scale;
        const char* shot;
    } cases[] = {{1.0, "scene-editor-on-screen"}, {1.25, "scene-editor-font-125"}};
    for (const auto& c : cases) {
        const std::string what = "font x" + std::to_string(c.scale);
        scaleFont(c.scale);
        SceneEditorSheet* sheet = openNewSceneSheet(pointer);
        ASSERT_TRUE(sheet) << what;
        grabScreen(QString::fromStdString(
            (std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts" / "settings" / (std::string(c.shot) + ".png"))
                .string()));
        screenshot(sheet, c.shot);
        expectOnTheScreen(*sheet, what);
        expectEveryFieldShown(*sheet, what);
        EXPECT_FALSE(groupsScrollBar(*sheet) && groupsScrollBar(*sheet)->isVisible()) << what << ": room for all of it";
        pointer.click(sheet->cancelButton());
        EXPECT_TRUE(waitUntil([&] { return !sheet->isVisible(); })) << what;
        view.reset();
    }
}

TEST_F(SceneEditorOnDisplay, WhereTheScreenIsTooLowTheGroupsScrollAndTheKeyboardReachesEveryField) {
    REQUIRE_DISPLAY();
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    makeApp(false);
    scaleFont(2.4);
    SceneEditorSheet* sheet = openNewSceneSheet(pointer);
    ASSERT_TRUE(sheet);
    grabScreen(QString::fromStdString(
        (std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts" / "settings" / "scene-editor-font-240.png").string()));
    expectOnTheScreen(*sheet, "font x2.4");
    QScrollBar* bar = groupsScrollBar(*sheet);
    ASSERT_TRUE(bar && bar->isVisible()) << "this font needs more than the screen's height";

    // From the name field down, one field after the other with Tab, typing into each as it comes into sight.
    pointer.click(sheet->nameField());
    ASSERT_TRUE(waitUntil([&] { return sheet->nameField()->hasFocus(); }, 1.0));
    const struct {
        QWidget* field;
        const char* text;
    } steps[] = {
        {sheet->nameField(), "Notes"},          {sheet->descriptionField(), "mine"},
        {sheet->transcriptionPromptEditor(), "ctx"}, {sheet->hotwordsField(), "alpha, beta"},
        {sheet->rewritePromptEditor(), "tidy"},  {sheet->timeoutToggle(), " "}, // switched on with the space bar
        {sheet->timeoutStepper(), ""},           {sheet->enterCommandField(), "true"},
        {sheet->leaveCommandField(), "false"},
    };
    int shot = 0;
    for (const auto& step : steps) {
        ASSERT_TRUE(waitUntil([&] { return step.field->hasFocus(); }, 1.0)) << step.field->metaObject()->className();
        spinFor(0.1);
        EXPECT_TRUE(groupsShown(*sheet).contains(QRect(step.field->mapTo(sheet, QPoint(0, 0)), step.field->size())))
            << step.field->metaObject()->className() << " has the focus out of sight";
        pointer.type(QString::fromUtf8(step.text));
        screenshot(sheet, "scene-editor-font-240-field-" + std::to_string(++shot));
        pointer.tap("Tab");
    }
    EXPECT_GT(bar->value(), 0) << "the groups scrolled down with the focus";

    const SceneList before = app->customScenes();
    pointer.click(sheet->saveButton());
    ASSERT_TRUE(waitUntil([&] { return app->customScenes().size() == before.size() + 1; }));
    const ASRScene& s = app->customScenes().back();
    EXPECT_EQ(s.name, "Notes");
    EXPECT_EQ(s.description, "mine");
    EXPECT_EQ(s.transcriptionPrompt, "ctx");
    EXPECT_EQ(s.hotwords, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(s.rewritePrompt, "tidy");
    EXPECT_EQ(s.idleTimeoutMinutes, std::optional<double>(10.0));
    EXPECT_EQ(s.enterCommand, "true");
    EXPECT_EQ(s.leaveCommand, "false");
}

// What is typed into the sheet is not thrown away by Escape or the window's close button without a
// question; an untouched sheet closes at once, and Cancel drops the edit as it says.
TEST_F(SceneEditorOnDisplay, EscapeOrTheCloseButtonAskBeforeDiscardingWhatWasTyped) {
    REQUIRE_DISPLAY();
    XTestInput user;
    ASSERT_TRUE(user.ok());
    makeApp(false);
    const size_t scenes = app->customScenes().size();
    auto button = [](QMessageBox* box, const char* text) -> QAbstractButton* {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == text) return b;
        return nullptr;
    };
    // Dismisses the sheet as the user does: Escape, or a click on the close button of its frame.
    auto dismiss = [&](SceneEditorSheet* sheet, bool closeButton) {
        if (!closeButton) {
            user.tap("Escape");
            return;
        }
        const QRect frame = sheet->frameGeometry();
        const int title = sheet->geometry().top() - frame.top();
        user.click(QPoint(frame.right() - title / 2, frame.top() + title / 2));
    };

    for (bool closeButton : {false, true}) {
        SCOPED_TRACE(closeButton ? "close button" : "Escape");
        // Untouched: closes without a question.
        SceneEditorSheet* sheet = openNewSceneSheet(user);
        ASSERT_TRUE(sheet);
        dismiss(sheet, closeButton);
        EXPECT_TRUE(waitUntil([&] { return !sheet->isVisible(); })) << "an untouched sheet closes at once";
        EXPECT_FALSE(sheet->discardQuestion());
        view.reset();

        // Typed into: the question comes, and the sheet with the text stays behind it.
        sheet = openNewSceneSheet(user);
        ASSERT_TRUE(sheet);
        user.click(sheet->nameField());
        ASSERT_TRUE(waitUntil([&] { return sheet->nameField()->hasFocus(); }, 1.0));
        user.type("Draft");
        ASSERT_TRUE(waitUntil([&] { return sheet->nameField()->text() == "Draft"; }, 1.0));
        dismiss(sheet, closeButton);
        ASSERT_TRUE(waitUntil([&] { return sheet->discardQuestion() && sheet->discardQuestion()->isVisible(); }, 2.0))
            << "nothing asked before throwing the typed name away";
        EXPECT_TRUE(sheet->isVisible());
        spinFor(0.2);
        grabScreen(QString::fromStdString((std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts" / "settings" /
                                           (closeButton ? "scene-editor-close-asks.png" : "scene-editor-escape-asks.png"))
                                              .string()));
        // Return takes the default answer: go on editing, with everything still there.
        user.tap("Return");
        ASSERT_TRUE(waitUntil([&] { return !sheet->discardQuestion(); }, 2.0));
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->nameField()->text(), "Draft");

        // Asked again, "Discard" drops it; the Scenes tab has no new scene.
        dismiss(sheet, closeButton);
        ASSERT_TRUE(waitUntil([&] { return sheet->discardQuestion() && sheet->discardQuestion()->isVisible(); }, 2.0));
        spinFor(0.2);
        QAbstractButton* discard = button(sheet->discardQuestion(), "Discard");
        ASSERT_TRUE(discard);
        user.click(discard);
        EXPECT_TRUE(waitUntil([&] { return !sheet->isVisible(); }));
        EXPECT_EQ(app->customScenes().size(), scenes);
        view.reset();
    }

    // "Save" in the question keeps the scene as typed; Cancel on the sheet itself asks nothing.
    SceneEditorSheet* sheet = openNewSceneSheet(user);
    ASSERT_TRUE(sheet);
    user.click(sheet->nameField());
    ASSERT_TRUE(waitUntil([&] { return sheet->nameField()->hasFocus(); }, 1.0));
    user.type("Kept");
    user.tap("Escape");
    ASSERT_TRUE(waitUntil([&] { return sheet->discardQuestion() && sheet->discardQuestion()->isVisible(); }, 2.0));
    spinFor(0.2);
    QAbstractButton* save = button(sheet->discardQuestion(), "Save");
    ASSERT_TRUE(save);
    user.click(save);
    ASSERT_TRUE(waitUntil([&] { return app->customScenes().size() == scenes + 1; }));
    EXPECT_EQ(app->customScenes().back().name, "Kept");
    EXPECT_FALSE(sheet->isVisible());
    view.reset();

    sheet = openNewSceneSheet(user);
    ASSERT_TRUE(sheet);
    user.click(sheet->nameField());
    ASSERT_TRUE(waitUntil([&] { return sheet->nameField()->hasFocus(); }, 1.0));
    user.type("Dropped");
    user.click(sheet->cancelButton());
    EXPECT_TRUE(waitUntil([&] { return !sheet->isVisible(); }));
    EXPECT_FALSE(sheet->discardQuestion());
    EXPECT_EQ(app->customScenes().size(), scenes + 1);
}

} // namespace
} // namespace talvora::test
