// The diagnostics window: the report refreshed every second while shown, Copy and Ctrl+C, the model
// checks' status line, Open Logs.

#include "setup_window/WindowFixture.h"

#include "core/AppLogger.h"
#include "ui/menubar/DebugView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace talvora::test {
namespace {

// Each test calls makeApp before open, because open hands *app and *permissions to the window; the
// window lives in a member so the test body can keep driving it after open returns.
class DebugViewTest : public WindowTest {
protected:
    std::unique_ptr<ui::DebugView> view;
    void open() {
        // The last argument is a callback taking a string that does nothing here.
        view = std::make_unique<ui::DebugView>(*app, *permissions, [](const QString&) {});
        view->show();
        // A failed ASSERT inside this void helper returns only from open, not from the test, so
        // the test body still runs after it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // The window's shortcuts answer only once it is the active window, which a busy window
        // manager may make it some time after it is shown.
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
};

TEST_F(DebugViewTest, TheReportIsRebuiltEverySecondWhileShownAndCopiedAsShown) {
    makeApp(false);
    open();
    // Right after opening, the report already holds the default preroll with two decimals, and the
    // text box shows exactly the snapshot.
    EXPECT_NE(view->snapshot().find("  HoldPreroll: 1.00"), std::string::npos);
    EXPECT_EQ(view->report()->toPlainText().toStdString(), view->snapshot());
    EXPECT_TRUE(view->isRefreshing());

    // The new value reaches the report only at the next rebuild, so the Copy straight after it
    // must still carry 1.00; the 2.5 s wait then leaves room for one rebuild period of a second.
    app->setHoldPrerollSeconds(2.0);
    QTest::mouseClick(view->button("Copy"), Qt::LeftButton);
    EXPECT_NE(QGuiApplication::clipboard()->text().indexOf("HoldPreroll: 1.00"), -1)
        << "Copy takes the report as shown, not a new one";
    ASSERT_TRUE(waitUntil([&] { return view->snapshot().find("HoldPreroll: 2.00") != std::string::npos; }, 2.5));
    EXPECT_NE(view->report()->toPlainText().indexOf("HoldPreroll: 2.00"), -1);

    // Every button shows its whole label inside the 520-wide window.
    for (auto* b : view->findChildren<QPushButton*>()) {
        // A label is whole when the button is at least as wide as its size hint and its rectangle,
        // mapped into window coordinates, lies inside the window.
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
        const QRect inWindow(b->mapTo(view.get(), QPoint(0, 0)), b->size());
        EXPECT_TRUE(view->rect().contains(inWindow)) << b->text().toStdString();
    }
    screenshot(*view, "diagnostics-window");
    view->close();
    EXPECT_FALSE(view->isRefreshing());
}

TEST_F(DebugViewTest, CtrlCCopiesASelectionAndOtherwiseTheWholeReport) {
    makeApp(false);
    open();
    QPlainTextEdit* report = view->report();
    QTextCursor c = report->textCursor();
    c.setPosition(0);
    // Positions 0 to 13 select the first 13 characters, which are exactly the title "Talvora
    // Debug".
    c.setPosition(13, QTextCursor::KeepAnchor);
    report->setTextCursor(c);
    report->setFocus();
    QTest::keyClick(report, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Talvora Debug");

    // With the selection cleared, the same keys copy the whole report, equal to the snapshot.
    c.clearSelection();
    report->setTextCursor(c);
    QTest::keyClick(report, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), view->snapshot());

    // Elsewhere in the window (a button has focus): the whole report as well.
    QGuiApplication::clipboard()->clear();
    // The clipboard was cleared just before, so a matching text can only come from this key press
    // and not from the earlier copy.
    view->button("Close")->setFocus();
    QTest::keyClick(view->button("Close"), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), view->snapshot());
}

TEST_F(DebugViewTest, TheChecksWriteTheStatusLineAndOpenLogsShowsTheLogFolder) {
    // The model is installed before makeApp, and both check buttons are then expected to write the
    // same "asr=ok" line.
    installModel();
    makeApp(false);
    open();
    EXPECT_FALSE(view->statusLine()->isVisible()) << "no check has run";
    for (const char* button : {"Check Current Models", "Force Refresh Current"}) {
        QTest::mouseClick(view->button(button), Qt::LeftButton);
        EXPECT_TRUE(view->statusLine()->isVisible());
        EXPECT_EQ(view->statusLine()->text(), "configured models: asr=ok") << button;
    }
    QTest::mouseClick(view->button("Check Catalog Availability"), Qt::LeftButton);
    EXPECT_EQ(view->statusLine()->text(), "catalog availability: local 1/10");

    QString opened;
    // A capturing opener replaces the real one, so the test sees which folder Open Logs asks for:
    // the folder holding the log file.
    view->setFolderOpener([&](const QString& folder) { opened = folder; });
    QTest::mouseClick(view->button("Open Logs"), Qt::LeftButton);
    EXPECT_EQ(opened.toStdString(), AppLogger::shared().logURL().parent_path().string());

    QTest::mouseClick(view->button("Close"), Qt::LeftButton);
    EXPECT_FALSE(view->isVisible());
}

} // namespace
} // namespace talvora::test
