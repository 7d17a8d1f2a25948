// Step 1 of the setup window: which status the model card shows, the catalogue picker, and the
// Smart Rewrite card's key field (stored once an edit ends, deleted only by Clear).

#include "setup_window/WindowFixture.h"

#include "ui/menubar/SpeechModelStep.h"
#include "ui/widgets/ToggleSwitch.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

namespace talvora::test {
namespace {

using ui::ModelStepStatus;
using Kind = ModelStepStatus::Kind;

// Builds a DownloadTask for the 0.6B-8bit model with the given progress and description; every
// other field keeps its default.
DownloadTask task(double progress, std::string desc) {
    DownloadTask t;
    t.model = "0.6B-8bit";
    t.progress = progress;
    t.desc = std::move(desc);
    return t;
}

TEST(ModelStepStatus, AListedDownloadThenTheCacheThenTheOffer) {
    const OptionalText none;
    struct Case {
        std::optional<DownloadTask> task;
        bool cached;
        OptionalText error;
        ModelStepStatus expected;
    } cases[] = {
        {task(0.4, "120 MB / 960 MB"), true, std::string("old"), {Kind::downloading, 0.4, "120 MB / 960 MB"}},
        {task(0.0, ""), false, none, {Kind::downloading, 0.0, "Downloading\u2026"}},
        {task(NAN, "x"), false, none, {Kind::downloading, 0.0, "x"}},
        {task(INFINITY, "x"), false, none, {Kind::downloading, 0.0, "x"}},
        {task(1.7, "x"), false, none, {Kind::downloading, 1.0, "x"}},
        {task(-0.5, "x"), false, none, {Kind::downloading, 0.0, "x"}},
        {std::nullopt, true, std::string("an older failure"), {Kind::downloaded, 0, ""}},
        {std::nullopt, false, std::string("timed out"), {Kind::notDownloaded, 0, "Download failed: timed out"}},
        {std::nullopt, false, std::string(""), {Kind::notDownloaded, 0, ""}},
        {std::nullopt, false, none, {Kind::notDownloaded, 0, ""}},
    };
    for (const auto& c : cases) {
        const auto got = ui::modelStepStatus(c.task, c.cached, c.error);
        // The expected text is streamed so that a failed kind or progress check names its case.
        EXPECT_EQ(got.kind, c.expected.kind) << c.expected.text;
        EXPECT_DOUBLE_EQ(got.progress, c.expected.progress) << c.expected.text;
        EXPECT_EQ(got.text, c.expected.text);
    }

    // Files in place that failed to load: told in plain words, with the engine's own description;
    // a listed download still comes first, and a model not cached is only not downloaded.
    const OptionalText failure =
        std::string("invalid safetensors file model.safetensors: tensor x has data offsets outside the file");
    // The fourth argument is the load failure; with no task and a cached model it gives
    // failedToLoad, a fixed plain-language text, and the engine's message kept whole in detail.
    const auto failed = ui::modelStepStatus(std::nullopt, true, failure, failure);
    EXPECT_EQ(failed.kind, Kind::failedToLoad);
    EXPECT_EQ(failed.text, "Could not be loaded: its files are damaged or incomplete. Download it again.");
    EXPECT_EQ(failed.detail, *failure);
    EXPECT_EQ(ui::modelStepStatus(task(0.2, "x"), true, none, failure).kind, Kind::downloading);
    EXPECT_EQ(ui::modelStepStatus(std::nullopt, false, none, failure).kind, Kind::notDownloaded);
}

class SpeechModelStepTest : public WindowTest {
protected:
    std::unique_ptr<ui::SpeechModelStep> step;
    // Each test starts from a fresh app whose local cache status is read before the step is built,
    // with 0.6B-8bit selected, so the picker button and the download controls start from that key.
    void SetUp() override {
        WindowTest::SetUp();
        makeApp(false);
        app->refreshModelCacheStatusLocal();
        step = std::make_unique<ui::SpeechModelStep>(*app);
        step->setSelectedModelKey("0.6B-8bit");
        step->resize(412, 480);
        step->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(step.get()));
    }
    std::string storedKey() {
        auto it = secrets->items.find("com.brennic.talvora/groqAPIKey");
        return it == secrets->items.end() ? "<none>" : it->second;
    }
};

TEST_F(SpeechModelStepTest, ThePickerListsTheCatalogueAndReportsAPick) {
    // The button's label shows the catalogue's display name for the selected key.
    EXPECT_EQ(step->pickerButton()->findChild<QLabel*>()->text(), "Qwen3-ASR 0.6B 8bit");
    EXPECT_FALSE(step->redownloadAction()->isEnabled()) << "nothing to re-download yet";
    QTest::mouseClick(step->pickerButton(), Qt::LeftButton);
    ASSERT_TRUE(step->showModelPicker());
    const auto rows = step->picker()->rows();
    // Ten catalogue rows give nine dividers, and exactly one row, the selected model, is checked.
    ASSERT_EQ(rows.size(), 10);
    EXPECT_EQ(step->picker()->dividerCount(), 9) << "between neighbours, none after the last";
    int checked = 0;
    for (auto* r : rows) checked += r->isChecked();
    EXPECT_EQ(checked, 1);

    QSignalSpy picked(step.get(), &ui::SpeechModelStep::modelPicked);
    // Clicking the sixth row closes the picker and emits modelPicked once with that row's key,
    // 1.7B-4bit.
    QTest::mouseClick(rows[5], Qt::LeftButton);
    EXPECT_FALSE(step->showModelPicker());
    ASSERT_EQ(picked.count(), 1);
    EXPECT_EQ(picked.at(0).at(0).toString(), "1.7B-4bit");

    // A key outside the catalogue shows itself and marks no row.
    step->setSelectedModelKey("9B-custom");
    EXPECT_EQ(step->pickerButton()->findChild<QLabel*>()->text(), "9B-custom");
    step->setShowModelPicker(true);
    for (auto* r : step->picker()->rows()) EXPECT_FALSE(r->isChecked());
    step->setShowModelPicker(false);

    // After installModel, the cache status is read again; only then does the step treat the model
    // as cached, enabling re-download and swapping the download button for the downloaded row.
    installModel();
    step->setSelectedModelKey("0.6B-8bit");
    app->refreshModelCacheStatusLocal();
    EXPECT_TRUE(step->redownloadAction()->isEnabled());
    EXPECT_TRUE(step->downloadedRow()->isVisible());
    EXPECT_FALSE(step->downloadButton()->isVisible());
}

TEST_F(SpeechModelStepTest, TheKeyboardStartsOnTheChosenRowAndArrowsMoveThroughTheList) {
    step->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(step.get())); // focus moves only within the active window
    step->pickerButton()->setFocus();
    QTest::keyClick(step->pickerButton(), Qt::Key_Space);
    ASSERT_TRUE(step->showModelPicker());
    // Opening the picker with Space moves focus onto a row later, so the test waits until focus
    // leaves the button; the focused row's object name is the selected key.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() != step->pickerButton(); }, 2000));
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "0.6B-8bit");
    // A redraw with the same entries (each download progress tick) keeps the rows and the focus.
    const auto rowsBefore = step->picker()->rows();
    step->refresh();
    EXPECT_EQ(step->picker()->rows(), rowsBefore);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "0.6B-8bit");
    QSignalSpy picked(step.get(), &ui::SpeechModelStep::modelPicked);
    for (int i = 0; i < 4; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up); // the top holds
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "0.6B-4bit");
    // Down from the first row reaches 0.6B-5bit, and Space on it emits that key once and closes
    // the picker.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_EQ(picked.count(), 1);
    EXPECT_EQ(picked.at(0).at(0).toString(), "0.6B-5bit");
    EXPECT_FALSE(step->showModelPicker());
}

TEST_F(SpeechModelStepTest, TheKeyIsStoredWhenTheEditEndsAndDeletedOnlyByClear) {
    EXPECT_FALSE(step->apiKeyField()->isVisible()) << "Smart Rewrite is off";
    // Clicking the switch turns Smart Rewrite on in the app, which shows the key field and the
    // hint.
    QTest::mouseClick(step->smartRewriteSwitch(), Qt::LeftButton);
    ASSERT_TRUE(app->smartEditEnabled());
    EXPECT_TRUE(step->apiKeyField()->isVisible());
    EXPECT_EQ(step->apiKeyField()->placeholderText().size(), 7);
    EXPECT_TRUE(step->keyHint()->isVisible());

    QLineEdit* field = step->apiKeyField();
    field->setFocus();
    // The typed key has spaces at both ends; typing alone writes nothing, and Return ends the edit
    // and makes exactly one store of the trimmed value.
    QTest::keyClicks(field, "  gsk_abc123 ");
    EXPECT_EQ(secrets->stores, 0) << "no write per keystroke";
    QTest::keyClick(field, Qt::Key_Return);
    // The app reports the key only once the write has finished, so the test waits for it before
    // checking the store.
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey() == "gsk_abc123"; })) << "stored off the main thread";
    EXPECT_EQ(storedKey(), "gsk_abc123");
    EXPECT_EQ(secrets->stores, 1);
    EXPECT_EQ(field->text(), "gsk_abc123") << "the field shows the trimmed key";
    // The hint hides once a key is stored.
    EXPECT_FALSE(step->keyHint()->isVisible());

    // Emptying the field is not a deletion: the stored key stays and comes back into the field.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(storedKey(), "gsk_abc123");
    EXPECT_EQ(field->text(), "gsk_abc123");

    // Smart Rewrite off: field and hint hidden, key kept.
    QTest::mouseClick(step->smartRewriteSwitch(), Qt::LeftButton);
    EXPECT_FALSE(field->isVisible());
    EXPECT_EQ(storedKey(), "gsk_abc123");

    QTest::mouseClick(step->smartRewriteSwitch(), Qt::LeftButton);
    // Clear removes the entry; the removal also finishes later, after which the store holds no
    // entry and the hint shows again.
    QTest::mouseClick(step->clearKeyButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return app->groqAPIKey().empty(); }));
    EXPECT_EQ(storedKey(), "<none>");
    EXPECT_TRUE(step->keyHint()->isVisible());
}

} // namespace
} // namespace talvora::test
