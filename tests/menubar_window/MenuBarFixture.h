#pragma once
// The menu-bar window and the tray label against the controller on fakes: a hold-key monitor on a
// key source driven by hand, the windows it asks to open, history rows put in the real database,
// and pictures saved under the build's artefacts/menubar folder.

#include "controller/ControllerFixture.h"
#include "core/HistoryManager.h"
#include "core/PreferenceKeys.h"
#include "support/FakeKeyEventSource.h"
#include "ui/menubar/MenuBarView.h"
#include "ui/menubar/RecentsLayout.h"
#include "ui/menubar/RecentsSection.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QTest>

#include <filesystem>

namespace talvora::test {

class MenuBarTest : public ControllerTest {
protected:
    FakeKeyEventSource keys;
    std::vector<QString> opened;
    std::unique_ptr<ui::MenuBarView> view;
    int rowsInserted_ = 0;

    AppStateServices services() {
        AppStateServices s = ControllerTest::services();
        s.makeHotkeyManager = [this] { return std::make_unique<HotkeyManager>(keys, clock); };
        return s;
    }
    void makeApp(bool bootstrap = true) { app = std::make_unique<AppState>(*history, bootstrap, services()); }
    // Setup completed, the default model installed, loaded and ready, all three permissions granted.
    void makeReadyApp() {
        prefs().save(prefName(PrefKey::hasCompletedOnboarding), true);
        installModel();
        makeApp(true);
        ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::ready; }));
    }
    void grant(bool microphone, bool accessibility, bool inputMonitoring) {
        *switches.mic = microphone;
        *switches.xtest = accessibility;
        *switches.xinput = inputMonitoring;
        keys.listen = inputMonitoring;
        EXPECT_TRUE(refreshAndWait(*permissions));
        spinFor(0.01);
    }
    // Selects a scene of that name whose idle time-out is zero: the power policy suspends the
    // background at once.
    void selectSuspendingScene(const std::string& name) {
        ASRScene quiet;
        quiet.id = "quiet";
        quiet.name = name;
        quiet.idleTimeoutMinutes = 0.0;
        app->setCustomScenes({quiet});
        app->setSelectedSceneId("quiet");
    }
    void makeView() {
        view = std::make_unique<ui::MenuBarView>(
            *app, *permissions, [this](const QString& id) { opened.push_back(id); }, clock);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        spinFor(0.02);
    }
    int openedCount(const QString& id) const { return static_cast<int>(std::count(opened.begin(), opened.end(), id)); }

    // A row in the history database, stamped `secondsAgo` before the clock's wall time.
    void insertRow(const std::string& text, const std::string& raw = {}, std::optional<std::string> rewritten = {},
                   double secondsAgo = 0) {
        // Each row a little later than the one before, so that the newest-first order is certain.
        const double at = clock.wallTime() - secondsAgo + 0.01 * static_cast<double>(++rowsInserted_);
        LocalHistoryStore store(history->dbPath(), [at] { return at; });
        HistoryEntry e;
        e.text = text;
        e.model = "0.6B-8bit";
        e.source = "push";
        e.rawText = raw.empty() ? text : raw;
        e.rewrittenText = std::move(rewritten);
        ASSERT_TRUE(store.insert(e));
    }
    // The same, and the list refreshed.
    void addRow(const std::string& text, const std::string& raw = {}, std::optional<std::string> rewritten = {},
                double secondsAgo = 0) {
        insertRow(text, raw, rewritten, secondsAgo);
        app->historyManager().refresh(true, false);
        ASSERT_TRUE(waitUntil([&] {
            const auto& rows = app->historyManager().recentHistory();
            return !rows.empty() && rows.front().text == text;
        }));
        spinFor(0.01);
    }

    // Neither the widget nor a parent up to `root` was hidden on purpose (a widget just added to a
    // shown window is shown only at the next turn, and counts as shown).
    static bool shownIn(const QWidget* w, const QWidget* root) {
        for (; w && w != root; w = w->parentWidget())
            if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
        return true;
    }
    // The first button under `root` with the accessible name.
    static QAbstractButton* button(QWidget* root, const QString& accessibleName) {
        for (auto* b : root->findChildren<QAbstractButton*>())
            if (b->accessibleName() == accessibleName && shownIn(b, root)) return b;
        return nullptr;
    }
    // The button with the accessible name in the same row as the shown text.
    static QAbstractButton* buttonBeside(QWidget* root, const QString& text, const QString& accessibleName) {
        for (auto* l : root->findChildren<QLabel*>())
            if (l->text() == text && shownIn(l, root)) return button(l->parentWidget(), accessibleName);
        return nullptr;
    }
    static int buttonCount(QWidget* root, const QString& accessibleName) {
        int n = 0;
        for (auto* b : root->findChildren<QAbstractButton*>())
            if (b->accessibleName() == accessibleName && shownIn(b, root)) ++n;
        return n;
    }

    // Saves a picture of the widget as artefacts/menubar/<name>.png in the build folder.
    static void screenshot(QWidget& w, const std::string& name) {
        const auto dir = std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts" / "menubar";
        std::filesystem::create_directories(dir);
        spinFor(0.05);
        EXPECT_TRUE(w.grab().save(QString::fromStdString((dir / (name + ".png")).string()))) << name;
    }
    static void savePixmap(const QPixmap& p, const std::string& name) {
        const auto dir = std::filesystem::path(TALVORA_BINARY_DIR) / "artefacts" / "menubar";
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(p.save(QString::fromStdString((dir / (name + ".png")).string()))) << name;
    }
};

} // namespace talvora::test
