// The recent transcripts on the harness display, worked with the real pointer: a text selection the
// user made and the "Copied" confirmation both outlast the history list's 2.5 s re-reads, whether a
// re-read finds nothing new or brings a new row.

#include "menubar_window/MenuBarFixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>

#include "support/XTestInput.h"

namespace talvora::test {
namespace {

class RecentsOnDisplay : public MenuBarTest {
protected:
    ui::RecentsSection* recents() { return view->recents(); }
    QLabel* label(const QString& text) {
        for (auto* l : recents()->findChildren<QLabel*>())
            if (l->text() == text && shownIn(l, recents())) return l;
        return nullptr;
    }
    bool showsCopied() { return label("Copied") != nullptr; }
    // Runs the clock until the history list's polling has read the row just put in the database, so
    // the next re-read is one poll interval away.
    void untilPolled(const std::string& text) {
        insertRow(text);
        for (int i = 0; i < 80 && app->historyManager().recentHistory().front().text != text; ++i) advance(0.05);
        ASSERT_EQ(app->historyManager().recentHistory().front().text, text) << "the polling reads new rows";
    }
};

TEST_F(RecentsOnDisplay, ASelectionAndTheCopiedMarkOutlastTheHistoryPolling) {
    TALVORA_REQUIRE(x11);
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the harness's display, not offscreen";
    XTestInput pointer;
    ASSERT_TRUE(pointer.ok());
    makeReadyApp();
    addRow("First transcript of the day.");
    addRow("A sentence the user selects a part of.");
    makeView();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    untilPolled("Synchronised with the polling.");
    spinFor(0.1);

    // Part of a row's text selected by dragging over it.
    const QString text = "A sentence the user selects a part of.";
    QPointer<QLabel> selected = label(text);
    ASSERT_TRUE(selected);
    const int y = selected->height() / 2;
    pointer.drag(selected->mapToGlobal(QPoint(2, y)), selected->mapToGlobal(QPoint(90, y)));
    ASSERT_TRUE(selected->hasSelectedText()) << "the drag selects text";
    const std::string selection = selected->selectedText().toStdString();
    screenshot(*view, "recents-selection");

    // A re-read that brings a new row adds it and leaves the other rows as they are; one that finds
    // nothing new changes nothing.
    insertRow("A new transcript arrives.");
    for (const char* reread : {"with a new row", "with nothing new"}) {
        SCOPED_TRACE(reread);
        advance(HistoryManager::pollInterval);
        EXPECT_EQ(app->historyManager().recentHistory().front().text, "A new transcript arrives.");
        EXPECT_TRUE(label("A new transcript arrives."));
        ASSERT_TRUE(selected);
        EXPECT_EQ(label(text), selected.data()) << "the row was built anew";
        EXPECT_EQ(selected->selectedText().toStdString(), selection);
    }
    screenshot(*view, "recents-selection-after-reread");

    // "Copy" pressed 1 s before the next re-read, which brings a new row: the mark stays its 1.5 s.
    advance(HistoryManager::pollInterval - 1.0);
    QAbstractButton* copy = buttonBeside(recents(), "First transcript of the day.", "Copy transcript");
    ASSERT_TRUE(copy);
    pointer.click(copy->mapToGlobal(copy->rect().center()));
    ASSERT_TRUE(waitUntil([&] { return showsCopied(); }, 2.0)) << "a click on Copy confirms";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "First transcript of the day.");
    insertRow("Another transcript arrives.");
    advance(1.2);
    ASSERT_EQ(app->historyManager().recentHistory().front().text, "Another transcript arrives.");
    EXPECT_TRUE(showsCopied()) << "the re-read took the mark away before its 1.5 s";
    screenshot(*view, "recents-copied-across-reread");
    advance(0.4);
    EXPECT_FALSE(showsCopied()) << "gone after 1.5 s";
}

} // namespace
} // namespace talvora::test
