// The setup window's model card on the harness display, worked with the real pointer and keys: the
// model list opened from a button low on the screen stays inside the work area and scrolls to its
// last row; a model whose weights were cut short is shown as failed to load, in its row and in the
// list, and its Download button fetches it again.

#include "setup_window/LoopbackModelHub.h"
#include "setup_window/WindowFixture.h"

#include "support/XTestInput.h"
#include "ui/menubar/OnboardingView.h"
#include "ui/menubar/SpeechModelStep.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

namespace talvora::test {
namespace {

namespace fs = std::filesystem;

class SetupModelListOnDisplay : public WindowTest {
protected:
    std::unique_ptr<ui::OnboardingView> view;

    void showView() {
        view = std::make_unique<ui::OnboardingView>(*app, *permissions, [](const QString&) {});
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        ASSERT_TRUE(placedForPointer(view.get()));
    }
    QRect workArea() const { return view->screen()->availableGeometry(); }
    // Every pixel of the widget shows in the list's viewport.
    static bool wholeInView(const QWidget* row) { return row->visibleRegion().boundingRect() == row->rect(); }
    // Leaves the picker button's bottom `room` pixels above the work area's bottom edge.
    void putPickerButtonAbove(int room) {
        ASSERT_TRUE(putAboveWorkAreaBottom(view.get(), view->modelStep()->pickerButton(), room));
    }
};

TEST_F(SetupModelListOnDisplay, TheListStaysInTheWorkAreaAndScrollsToItsLastRow) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    makeApp(false);
    showView();
    auto* step = view->modelStep();
    auto* picker = step->picker();

    struct Case {
        const char* name;
        int roomBelowButton;
        const char* shot;
    } cases[] = {
        {"high on the screen", 480, "high"}, {"low on the screen", 120, "low"}, {"at the bottom edge", 10, "bottom"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        putPickerButtonAbove(c.roomBelowButton);
        const QRect button = onScreen(step->pickerButton());
        ASSERT_TRUE(workArea().contains(button)) << "the button itself is on the screen";
        input.click(step->pickerButton());
        ASSERT_TRUE(waitUntil([&] { return step->showModelPicker(); }));
        spinFor(0.1);
        const QRect list = picker->frameGeometry();
        EXPECT_TRUE(workArea().contains(list)) << "list " << list.top() << ".." << list.bottom() << ", work area "
                                               << workArea().top() << ".." << workArea().bottom();
        EXPECT_FALSE(list.intersects(button)) << "the list leaves its button visible";
        const auto rows = picker->rows();
        ASSERT_EQ(rows.size(), 10);
        const bool fits = picker->content()->height() <= picker->scrollArea()->viewport()->height();
        if (c.roomBelowButton == 480) {
            EXPECT_GT(list.top(), button.bottom()) << "below its button when there is room";
            EXPECT_TRUE(fits) << "all ten rows whole";
        }
        WindowTest::screenshot(*picker, std::string("setup-model-list-") + c.shot);

        // The keyboard walks to the last row, which comes into view, and picks it.
        for (int i = 0; i < 10; ++i) input.tap("Down");
        spinFor(0.1);
        EXPECT_TRUE(rows.back()->hasFocus());
        EXPECT_TRUE(wholeInView(rows.back())) << "the last row scrolls into view";
        EXPECT_TRUE(workArea().contains(onScreen(rows.back())));
        input.tap("Escape");
        ASSERT_TRUE(waitUntil([&] { return !step->showModelPicker(); }));
    }

    // A pick with the pointer on the last row, the list opened low on the screen.
    putPickerButtonAbove(120);
    input.click(step->pickerButton());
    ASSERT_TRUE(waitUntil([&] { return step->showModelPicker(); }));
    for (int i = 0; i < 10; ++i) input.tap("Down");
    spinFor(0.1);
    const QString lastKey = picker->rows().back()->objectName();
    input.click(picker->rows().back());
    ASSERT_TRUE(waitUntil([&] { return view->selectedModelKey() == lastKey.toStdString(); }));
}

// At a large font the ten rows are taller than the room on either side of a button in the middle
// of the screen: the list takes the roomier side and scrolls, and the keys reach its last row.
TEST_F(SetupModelListOnDisplay, AtALargeFontTheListScrollsInsideTheWorkArea) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    const QFont original = QApplication::font();
    QFont large = original;
    large.setPointSizeF(22);
    QApplication::setFont(large);
    makeApp(false);
    showView();
    auto* step = view->modelStep();
    auto* picker = step->picker();
    putPickerButtonAbove(workArea().height() / 2);
    input.click(step->pickerButton());
    ASSERT_TRUE(waitUntil([&] { return step->showModelPicker(); }));
    spinFor(0.1);
    EXPECT_TRUE(workArea().contains(picker->frameGeometry()));
    EXPECT_FALSE(picker->frameGeometry().intersects(onScreen(step->pickerButton())));
    EXPECT_GT(picker->content()->height(), picker->scrollArea()->viewport()->height()) << "the rows scroll";
    WindowTest::screenshot(*picker, "setup-model-list-large-font");
    for (int i = 0; i < 10; ++i) input.tap("Down");
    spinFor(0.1);
    const auto rows = picker->rows();
    EXPECT_TRUE(rows.back()->hasFocus());
    EXPECT_TRUE(wholeInView(rows.back()));
    for (auto* l : rows.back()->findChildren<QLabel*>())
        EXPECT_GE(l->width(), l->sizeHint().width()) << l->text().toStdString() << " is cut short";
    WindowTest::screenshot(*picker, "setup-model-list-large-font-scrolled");
    const QString lastKey = rows.back()->objectName();
    input.click(rows.back());
    EXPECT_TRUE(waitUntil([&] { return view->selectedModelKey() == lastKey.toStdString(); }));
    view.reset();
    QApplication::setFont(original);
}

// The default model's weights, cut to half their size, loaded by the real engine loader.
class SetupDamagedModelOnDisplay : public SetupModelListOnDisplay {
protected:
    LoopbackModelHub hub;

    void installTruncatedModel() {
        const fs::path dir = *ModelManager().downloadFolder(baselineRepo);
        fs::create_directories(dir);
        fs::copy(LoopbackModelHub::tinyModel(), dir,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::resize_file(dir / "model.safetensors", fs::file_size(dir / "model.safetensors") / 2);
        std::ofstream(dir / ModelManager::markerName).flush();
    }
    QStringList texts(QWidget* root) {
        QStringList all;
        for (auto* l : root->findChildren<QLabel*>())
            if (l->isVisibleTo(root) && !l->text().isEmpty()) all << l->text();
        return all;
    }
};

TEST_F(SetupDamagedModelOnDisplay, TheRowShowsTheFailureAndDownloadFetchesTheModelAgain) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput input;
    ASSERT_TRUE(input.ok());
    installTruncatedModel();
    hub.addRepo(baselineRepo, LoopbackModelHub::tinyModel());
    modelHub = QUrl(hub.baseUrl());
    auto s = services();
    s.modelLoader = {}; // the local cache and the CPU engine
    app = std::make_unique<AppState>(*history, true, s);
    ASSERT_TRUE(waitUntil([&] { return app->engineState() == EngineState::error; }, 20));
    showView();
    auto* step = view->modelStep();
    ASSERT_EQ(view->selectedModelKey(), AppState::baselineModelKey);

    // The row: not "Downloaded", but what failed and the way to fetch it again.
    spinFor(0.1);
    EXPECT_FALSE(step->downloadedRow()->isVisibleTo(view.get()));
    ASSERT_TRUE(step->failureLabel()->isVisibleTo(view.get()));
    EXPECT_EQ(step->failureLabel()->text(),
              "Could not be loaded: its files are damaged or incomplete. Download it again.");
    EXPECT_TRUE(step->failureDetailLabel()->text().contains("data offsets outside the file"))
        << step->failureDetailLabel()->text().toStdString();
    ASSERT_TRUE(step->downloadButton()->isVisibleTo(view.get()));
    WindowTest::screenshot(*view, "setup-model-failed-to-load");

    // The list: the model's row says the same, in place of "Downloaded".
    input.click(step->pickerButton());
    ASSERT_TRUE(waitUntil([&] { return step->showModelPicker(); }));
    spinFor(0.1);
    QPushButton* row = nullptr;
    for (auto* r : step->picker()->rows())
        if (r->objectName() == QString::fromStdString(AppState::baselineModelKey)) row = r;
    ASSERT_TRUE(row);
    EXPECT_TRUE(texts(row).contains("Could not be loaded"));
    EXPECT_FALSE(texts(row).contains("Downloaded"));
    WindowTest::screenshot(*step->picker(), "setup-model-list-failed-to-load");
    input.tap("Escape");
    ASSERT_TRUE(waitUntil([&] { return !step->showModelPicker(); }));

    // Download fetches the whole model again, which loads.
    input.click(step->downloadButton());
    ASSERT_TRUE(waitUntil(
        [&] {
            clock.advance(0.3);
            return app->engineState() == EngineState::ready;
        },
        60));
    spinFor(0.1);
    EXPECT_TRUE(step->downloadedRow()->isVisibleTo(view.get()));
    EXPECT_FALSE(step->failureLabel()->isVisibleTo(view.get()));
    const fs::path weights = *ModelManager().downloadFolder(baselineRepo) / "model.safetensors";
    EXPECT_EQ(fs::file_size(weights), fs::file_size(LoopbackModelHub::tinyModel() / "model.safetensors"));
    WindowTest::screenshot(*view, "setup-model-fetched-again");
}

} // namespace
} // namespace talvora::test
