// Pictures of the tray label and the menu-bar window in each of their states, for review, saved under
// the build's artefacts/menubar folder: everything granted, a permission missing, no model, the
// engine failed, background listening suspended, and recents with a rewritten row.

#include "menubar_window/MenuBarFixture.h"

#include "ui/menubar/MenuBarLabel.h"
#include "ui/widgets/Card.h"

#include <QGuiApplication>
#include <QPainter>

namespace talvora::test {
namespace {

class MenuBarScreenshots : public MenuBarTest {
protected:
    // The label as a panel would show it: the icon at 22 pixels on the panel's colour, and its tooltip.
    void saveLabel(const std::string& name) {
        const QPalette palette = QGuiApplication::palette();
        const ui::LabelColour colour = ui::labelColour(app->enabled(), app->isHolding());
        const QString tip = ui::labelToolTip(ui::sceneTag(app->activeScene()));
        QPixmap strip(240, 48);
        strip.fill(palette.color(QPalette::Window));
        QPainter p(&strip);
        p.drawPixmap(8, 13, ui::labelIcon(colour, palette).pixmap(22, 22));
        p.setPen(palette.color(QPalette::WindowText));
        p.drawText(QRect(40, 0, 196, 48), Qt::AlignVCenter | Qt::AlignLeft,
                   QString(tip).replace('\n', QStringLiteral(" · ")));
        p.end();
        savePixmap(strip, "label-" + name);
    }
    void save(const std::string& name) {
        screenshot(*view, "window-" + name);
        saveLabel(name);
    }
};

TEST_F(MenuBarScreenshots, EachStateOfTheLabelAndTheWindow) {
    makeReadyApp();
    app->setEnabled(true);
    makeView();
    ASSERT_FALSE(view->banner()->isVisible());
    save("all-granted");

    grant(true, false, true);
    ASSERT_TRUE(view->banner()->isVisible());
    save("permission-missing");
    grant(true, true, true);

    selectSuspendingScene("Quiet hours");
    ASSERT_TRUE(app->backgroundSuspended());
    save("suspended");
    app->setSelectedSceneId("clean");

    addRow("Remind me to call the plumber tomorrow at nine.", {}, {}, 26 * 3600);
    addRow("Let's move the review to Thursday afternoon, if that works for everyone.",
           "uh let's move the the review to thursday afternoon if that works for everyone",
           std::string("Let's move the review to Thursday afternoon, if that works for everyone."));
    addRow("Thanks, see you then.", "thanks see you then", std::string("Thanks, see you then."));
    ASSERT_EQ(buttonCount(view->recents(), "Show original"), 2);
    view->recents()->toggleOriginal(app->historyManager().recentHistory()[0]);
    spinFor(0.02);
    save("recents-rewritten");

    std::filesystem::remove_all(*ModelManager().downloadFolder(baselineRepo));
    app->refreshModelCacheStatusLocal();
    app->setEnabled(false);
    ASSERT_TRUE(view->banner()->isVisible());
    save("no-model");

    loader.failuresLeft[baselineRepo] = 1;
    loader.failureText = "config.json not found in the model folder";
    installModel();
    app->initialize();
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }));
    ASSERT_TRUE(view->bannerDetail()->isVisible());
    save("engine-failed");
}

} // namespace
} // namespace talvora::test
