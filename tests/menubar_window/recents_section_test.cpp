// The recent transcripts in the menu-bar window, on the real history database: the empty state,
// rows with their text style and time, copy with its confirmation, the original/rewritten switch
// and "Clear".

#include "menubar_window/MenuBarFixture.h"

#include "base/Utf8Text.h"
#include "ui/menubar/RecentsLayout.h"
#include "ui/menubar/RecentsSection.h"
#include "ui/widgets/TextStyles.h"

#include <filesystem>
#include <fstream>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

namespace talvora::test {
namespace {

class RecentsList : public MenuBarTest {
protected:
    ui::RecentsSection* recents() { return view->recents(); }
    QAbstractButton* clearButton() { return button(recents(), "Clear history"); }
    // The visible labels of the rows, in order.
    std::vector<QString> labelTexts() {
        std::vector<QString> out;
        for (auto* l : recents()->findChildren<QLabel*>())
            if (shownIn(l, recents())) out.push_back(l->text());
        return out;
    }
    bool shows(const QString& text) {
        for (const auto& t : labelTexts())
            if (t == text) return true;
        return false;
    }
    // The base SetUp runs first so the fixture is in place before makeReadyApp builds the app
    // every test here starts from.
    void SetUp() override {
        MenuBarTest::SetUp();
        makeReadyApp();
    }
};

TEST_F(RecentsList, EmptyHistoryShowsItsTextAndADisabledClear) {
    makeView();
    EXPECT_TRUE(shows("No history yet."));
    EXPECT_EQ(recents()->contentHeight(), 50);
    ASSERT_TRUE(clearButton());
    EXPECT_EQ(clearButton()->text(), "Clear");
    EXPECT_FALSE(clearButton()->isEnabled());
    EXPECT_EQ(clearButton()->palette().color(QPalette::ButtonText), ui::secondaryText(recents()->palette()));
    // The existing view follows the new row: Clear turns enabled and blue, and the empty text
    // goes.
    addRow("hello");
    EXPECT_TRUE(clearButton()->isEnabled());
    EXPECT_EQ(clearButton()->palette().color(QPalette::ButtonText), ui::blue());
    EXPECT_FALSE(shows("No history yet."));
    EXPECT_EQ(recents()->contentHeight(), 50) << "one short row takes no more than the least";
}

// A history database that cannot be read is said to be so, not shown as an empty history; once it
// reads again, its rows come back.
TEST_F(RecentsList, AnUnreadableHistoryIsNotShownAsAnEmptyOne) {
    makeView();
    addRow("kept row", {}, std::nullopt, 5);
    const std::string path = history->dbPath();
    // The real database is moved aside and replaced by 8192 bytes of 'x', a file that cannot be
    // read as the history.
    std::filesystem::rename(path, path + ".aside");
    { std::ofstream(path, std::ios::binary) << std::string(8192, 'x'); }
    // While the file is unreadable, the refresh leaves the rows already shown in place.
    app->historyManager().refresh(true, false);
    EXPECT_TRUE(shows("kept row")) << "the rows shown before stay";
    // clearView empties the list first, so the next refresh has no rows to keep and must show the
    // error text instead.
    app->historyManager().clearView();
    app->historyManager().refresh(true, false);
    EXPECT_TRUE(shows("The history could not be read."));
    EXPECT_FALSE(shows("No history yet."));
    screenshot(*view, "recents-unreadable-history");

    // With the real file back, the refresh reads again; the test expects the empty state rather
    // than "kept row".
    std::filesystem::remove(path);
    std::filesystem::rename(path + ".aside", path);
    app->historyManager().refresh(true, false);
    EXPECT_TRUE(shows("No history yet.")) << "everything was cleared from the list";
    EXPECT_FALSE(shows("The history could not be read."));
}

TEST_F(RecentsList, RowsShowTheirTextStyleTimeAndADateWhenFromAnotherDay) {
    makeView();
    const std::string longText(1000, 'a');
    // This row is set back by 26 * 3600, far enough that its time carries a date (rows[2] below).
    addRow("yesterday's note", {}, {}, 26 * 3600);
    addRow(longText);
    addRow("short");
    ASSERT_EQ(app->historyManager().recentHistory().size(), 3u);
    QLabel* shortLabel = nullptr;
    QLabel* longLabel = nullptr;
    for (auto* l : recents()->findChildren<QLabel*>()) {
        if (l->text() == "short") shortLabel = l;
        if (l->text().startsWith(QLatin1Char('a'))) longLabel = l;
    }
    ASSERT_TRUE(shortLabel);
    ASSERT_TRUE(longLabel);
    // Of its first 500 characters, as many as 8 lines hold, then "…"; none of it cut off unseen.
    const QString shownLong = QString(longLabel->text()).remove(QChar(0x200B));
    EXPECT_TRUE(shownLong.endsWith(QStringLiteral("…"))) << shownLong.toStdString();
    EXPECT_LT(shownLong.size(), 500);
    EXPECT_GT(shownLong.size(), 40);
    // Every character before the ellipsis is 'a', so the truncation keeps the start of the text.
    EXPECT_EQ(shownLong.chopped(1), QString(shownLong.size() - 1, QLatin1Char('a')));
    // The probe has the same font and width: "a\na" minus "a" gives one line's height, and oneLine
    // minus that gives the padding. For example, oneLine 20 and lineHeight 16 leave 4, so a height
    // of 132 counts (132 - 4) / 16 = 8 lines.
    QLabel probe;
    probe.setFont(longLabel->font());
    probe.setWordWrap(true);
    const int width = longLabel->width();
    probe.setText(QStringLiteral("a"));
    const int oneLine = probe.heightForWidth(width);
    probe.setText(QStringLiteral("a\na"));
    const int lineHeight = probe.heightForWidth(width) - oneLine;
    ASSERT_GT(lineHeight, 0);
    const int lines = (longLabel->height() - (oneLine - lineHeight)) / lineHeight;
    EXPECT_EQ(longLabel->height(), longLabel->heightForWidth(width)) << "shown whole";
    // One line of slack is allowed, since the cut may fall before the last line is full.
    EXPECT_LE(lines, ui::recentsMaxLines);
    EXPECT_GE(lines, ui::recentsMaxLines - 1);
    screenshot(*view, "recents-long-row");
    EXPECT_EQ(shortLabel->font().pointSizeF(), ui::font(ui::TextStyle::body).pointSizeF());
    EXPECT_EQ(longLabel->font().pointSizeF(), ui::font(ui::TextStyle::subheadline).pointSizeF());
    EXPECT_TRUE(shortLabel->textInteractionFlags() & Qt::TextSelectableByMouse);

    const auto& rows = app->historyManager().recentHistory();
    // The test clock's wall time in milliseconds; rows[0], the newest row, shows only its time in
    // short format.
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(clock.wallTime() * 1000));
    const QString today = QLocale().toString(
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(rows[0].timestamp * 1000)).time(), QLocale::ShortFormat);
    EXPECT_TRUE(shows(today));
    EXPECT_TRUE(shows(ui::recentsRowTime(rows[2].timestamp, now, QLocale())));
    EXPECT_NE(ui::recentsRowTime(rows[2].timestamp, now, QLocale()), today) << "the earlier row carries its date";

    // The button copies its row; copying takes the whole text, not the part shown.
    QTest::mouseClick(buttonBeside(recents(), "short", "Copy transcript"), Qt::LeftButton);
    // Lets the click's effects run before the clipboard is read.
    spinFor(0.01);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "short");
    EXPECT_TRUE(shows("Copied"));
    // rows[1] is the 1000-character row: copying takes all of it, though its label shows fewer
    // than 500 characters.
    recents()->copyRow(rows[1]);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), longText);
}

TEST_F(RecentsList, CopiedShowsForOneAndAHalfSecondsUnlessAnotherRowIsCopied) {
    addRow("first");
    addRow("second");
    makeView();
    const auto rows = app->historyManager().recentHistory();
    // Rows come newest first, so rows[0] is "second", which is what lands on the clipboard.
    recents()->copyRow(rows[0]);
    EXPECT_TRUE(shows("Copied"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "second");
    // Timeline: rows[0] is copied at 0 s and rows[1] at 1.0 s. At 1.6 s the first timer has ended
    // but the mark stays on rows[1]; at 2.6 s, 1.6 s after the second copy, it is gone.
    advance(1.0);
    recents()->copyRow(rows[1]);
    advance(0.6); // past the first row's 1.5 s
    EXPECT_EQ(recents()->copiedItemId(), rows[1].id()) << "the first row's timer leaves the second's marker";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "first");
    advance(1.0);
    EXPECT_FALSE(recents()->copiedItemId());
    EXPECT_FALSE(shows("Copied"));
}

TEST_F(RecentsList, ARewrittenRowSwitchesToItsOriginalAndClearEmptiesTheChoice) {
    addRow("plain row");
    // The rewritten text has spaces around it; the row shows it trimmed.
    addRow("  Tidy sentence.  ", "um tidy sentence", std::string("  Tidy sentence.  "));
    // Trimmed, " same " equals the original "same", so this row gets no switch.
    addRow("same both ways", "same", std::string(" same "));
    makeView();
    EXPECT_EQ(buttonCount(recents(), "Show original"), 1) << "only a row whose texts differ has the switch";
    EXPECT_TRUE(shows("Tidy sentence.")) << "the rewritten text, trimmed";
    EXPECT_TRUE(shows("same"));
    // The switch's name says what a click does, while its tooltip says what is shown now; both
    // flip on a click.
    auto* toggle = button(recents(), "Show original");
    EXPECT_EQ(toggle->toolTip(), "Showing rewritten text");
    const int before = recents()->contentHeight();

    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(shows("um tidy sentence"));
    toggle = button(recents(), "Show rewritten");
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->toolTip(), "Showing original text");
    // The ids of rows switched to their original text; one row has been switched.
    EXPECT_EQ(app->historyManager().historyOriginalDisplayIds().size(), 1u);
    EXPECT_EQ(recents()->contentHeight(), before) << "both texts take one line here";
    // [1] is the middle of the three rows, the rewritten one; it copies the original text now
    // shown.
    recents()->copyRow(app->historyManager().recentHistory()[1]);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "um tidy sentence") << "copies what the row shows";

    // The choice survives a refresh of the list, and "Clear" hides the rows and forgets it.
    app->historyManager().refresh(true, false);
    ASSERT_TRUE(waitUntil([&] { return shows("um tidy sentence"); }));
    QTest::mouseClick(clearButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shows("No history yet."); }));
    // Clear also forgets which rows were switched, while rows() still reads all three from the
    // database.
    EXPECT_TRUE(app->historyManager().historyOriginalDisplayIds().empty());
    EXPECT_EQ(rows().size(), 3u) << "the rows stay in the database";
}

} // namespace
} // namespace talvora::test
