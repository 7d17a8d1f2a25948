#pragma once
// The settings window on the offscreen platform (or the harness display) against the controller on
// fakes: a view of it, permission switches, its menus' entries, screenshots and a restart on the
// same settings file.

#include "controller/ControllerFixture.h"
#include "ui/settings/FormMenuButton.h"
#include "ui/settings/SettingsView.h"

#include <QAction>
#include <QMenu>

#include <filesystem>

namespace talvora::test {

using namespace talvora::settings;

class SettingsWindow : public ControllerTest {
protected:
    std::vector<QString> opened;
    std::unique_ptr<SettingsView> view;

    void TearDown() override {
        view.reset(); // the window goes before the controller it shows
        ControllerTest::TearDown();
    }
    void makeView() {
        view = std::make_unique<SettingsView>(*app, *permissions, [this](const QString& id) { opened.push_back(id); });
        view->show();
        spinFor(0.05);
    }
    void setPermissions(bool mic, bool accessibility, bool inputMonitoring) {
        *switches.mic = mic;
        *switches.xtest = accessibility;
        *switches.xinput = inputMonitoring;
        EXPECT_TRUE(refreshAndWait(*permissions));
        spinFor(0.01);
    }
    QAction* menuEntry(FormMenuButton* button, const QString& title) {
        for (QAction* a : button->populatedMenu().actions())
            if (a->text() == title) return a;
        return nullptr;
    }
    void screenshot(QWidget* w, const std::string& name) {
        const auto dir = std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts" / "settings";
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(w->grab().save(QString::fromStdString((dir / (name + ".png")).string())));
    }
    // Restarts the controller on the same settings file.
    void restart() {
        view.reset();
        app->shutdown();
        app.reset();
        makeApp(false);
    }
};

} // namespace talvora::test
