// The menu-bar window on the harness display at the default font and at larger ones: every row of
// the controls (the scene menu and the buttons, the three mode switches with their subtitles, the
// lock text wrapped over several lines included) shows whole, and a real click on the Background row
// reaches it.

#include "menubar_window/MenuBarFixture.h"

#include "support/XTestInput.h"
#include "ui/widgets/LockRule.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QToolButton>

namespace talvora::test {
namespace {

class MenuBarFontsOnDisplay : public MenuBarTest {
protected:
    QFont original = QApplication::font();
    void TearDown() override {
        view.reset();
        QApplication::setFont(original);
        MenuBarTest::TearDown();
    }
    // The widget lies whole inside each of its parents up to the window: nothing of it is clipped.
    static bool whole(const QWidget* w, const QWidget* window, std::string* where) {
        for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            const QRect r(w->mapTo(p, QPoint(0, 0)), w->size());
            if (!p->rect().contains(r)) {
                *where = p->metaObject()->className();
                return false;
            }
            if (p == window) break;
        }
        return true;
    }
    // A label is as tall as its text needs at its width.
    static bool textWhole(const QLabel* l) {
        const int needed = l->wordWrap() ? l->heightForWidth(l->width()) : l->sizeHint().height();
        return l->height() >= needed && l->width() >= (l->wordWrap() ? 0 : l->minimumSizeHint().width());
    }
    void expectEveryRowWhole() {
        std::vector<QWidget*> parts{view->pushToTalkRow(),      view->backgroundRow(),   view->sceneMenuButton(),
                                    view->settingsButton(),     view->quitButton(),      view->pushToTalkSwitch(),
                                    view->smartRewriteSwitch(), view->backgroundSwitch()};
        for (QWidget* w : parts) {
            std::string where;
            EXPECT_TRUE(whole(w, view.get(), &where))
                << w->metaObject()->className() << " " << w->accessibleName().toStdString() << " cut by " << where;
        }
        for (QLabel* l : {view->pushToTalkSubtitle(), view->backgroundSubtitle()}) {
            std::string where;
            EXPECT_TRUE(whole(l, view.get(), &where)) << l->text().toStdString() << " cut by " << where;
            EXPECT_TRUE(textWhole(l)) << l->text().toStdString() << ": " << l->height() << " px for "
                                      << l->heightForWidth(l->width());
        }
        for (auto* l : view->pushToTalkRow()->parentWidget()->findChildren<QLabel*>()) {
            if (!l->isVisibleTo(view.get()) || l->text().isEmpty()) continue;
            std::string where;
            EXPECT_TRUE(whole(l, view.get(), &where)) << l->text().toStdString() << " cut by " << where;
            EXPECT_TRUE(textWhole(l)) << l->text().toStdString();
        }
    }
};

TEST_F(MenuBarFontsOnDisplay, EveryRowShowsWholeFromTheDefaultFontTo16Points) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    makeReadyApp();
    const double defaultPoints = original.pointSizeF();
    for (double points : {0.0, 11.0, 14.0, 16.0}) {
        for (bool locked : {true, false}) {
            const std::string name = (points == 0 ? std::string("default") : std::to_string(int(points)) + "pt") +
                                     (locked ? "-locked" : "-unlocked");
            SCOPED_TRACE(name);
            view.reset();
            QFont f = original;
            f.setPointSizeF(points == 0 ? defaultPoints : points);
            QApplication::setFont(f);
            // Locked: all three accesses missing, the longest lock text.
            grant(!locked, !locked, !locked);
            makeView();
            ASSERT_TRUE(placedForPointer(view.get()));
            spinFor(0.1);
            if (locked) {
                ASSERT_TRUE(view->backgroundSubtitle()->text().startsWith("Requires: "));
            }
            expectEveryRowWhole();
            EXPECT_LE(view->frameGeometry().height(), view->screen()->availableGeometry().height());
            screenshot(*view, "window-font-" + name);

            // The Background row where the user sees it: a click on its middle is the row's.
            opened.clear();
            const bool wasOn = app->enabled();
            pointer.click(view->backgroundRow());
            spinFor(0.2);
            if (locked)
                EXPECT_EQ(openedCount("onboarding"), 1) << "a click on the locked row opens setup";
            else
                EXPECT_EQ(app->enabled(), wasOn) << "a click beside the switch does nothing";
            if (!locked) {
                pointer.click(view->backgroundSwitch());
                EXPECT_TRUE(waitUntil([&] { return app->enabled() != wasOn; })) << "the switch is reachable";
                app->setEnabled(wasOn);
            }
        }
    }
}

} // namespace
} // namespace talvora::test
