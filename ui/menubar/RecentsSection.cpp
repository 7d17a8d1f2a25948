/*
 * Shows the recent history as a header with Clear, followed by either a message (no history yet,
 * or the history could not be read) or a scrolling list of rows. Each row has the text, Copy (or
 * "Copied" for a while), a rewritten/original toggle for items that have both, and the time.
 * rebuild() is the single path to the shown state: the constructor, showing, width changes, the
 * three history signals, a copy and the copied timer all call it. It describes every item as a
 * Row, reuses the widgets of rows that look the same, deletes the rest later, re-lays out only
 * when the order changed, and sets both areas to one height from recentsAreaHeight and the limit
 * given through setAreaLimit.
 */
#include "ui/menubar/RecentsSection.h"

#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Utf8Text.h"
#include "core/HistoryManager.h"
#include "core/TranscriptItem.h"
#include "ui/menubar/RecentsLayout.h"
#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace talvora::ui {

namespace {

// A flat, borderless button with a pointing cursor, used as a text link for Clear and Copy.
QPushButton* plainButton(const QString& text, const QString& accessibleName, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setAccessibleName(accessibleName);
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; }"));
    return b;
}

// The selected part of a row's text as the user copies it: without the break opportunities put
// into its too-long words, and with plain line breaks.
QString copiedSelection(QString selected) {
    // Removes the zero-width spaces breakableText inserted, and turns Qt's separator characters
    // into '\n'.
    selected.remove(QChar(0x200B));
    selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    selected.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return selected;
}

// A row's text, selectable with the mouse; copying a selection (Ctrl+C, the menu, the X11 primary
// selection) gives the text as stored.
class RowText : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void keyPressEvent(QKeyEvent* e) override {
        // The copy shortcut is handled here so the clipboard gets the cleaned text; every other
        // key goes to QLabel.
        if (e->matches(QKeySequence::Copy) && hasSelectedText()) {
            QApplication::clipboard()->setText(copiedSelection(selectedText()));
            e->accept();
            return;
        }
        QLabel::keyPressEvent(e);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        // The base class finishes the selection first, so selectedText() includes the drag's end.
        QLabel::mouseReleaseEvent(e);
        QClipboard* clipboard = QApplication::clipboard();
        // Only on platforms with a selection clipboard, such as X11.
        if (hasSelectedText() && clipboard->supportsSelection())
            clipboard->setText(copiedSelection(selectedText()), QClipboard::Selection);
    }
    void contextMenuEvent(QContextMenuEvent* e) override {
        // Replaces QLabel's own menu so that its Copy also goes through copiedSelection. exec()
        // runs the menu modally, and the menu is destroyed on return.
        QMenu menu(this);
        QAction* copy = menu.addAction(QStringLiteral("&Copy"));
        copy->setShortcut(QKeySequence::Copy);
        copy->setEnabled(hasSelectedText());
        connect(copy, &QAction::triggered, this,
                [this] { QApplication::clipboard()->setText(copiedSelection(selectedText())); });
        connect(menu.addAction(QStringLiteral("Select All")), &QAction::triggered, this,
                [this] { setSelection(0, static_cast<int>(text().size())); });
        menu.exec(e->globalPos());
    }
};

} // namespace

RecentsSection::RecentsSection(AppState& app, Clock& clock, QWidget* parent)
    : QWidget(parent), app_(app), clock_(clock) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("RECENTS"), this);
    setTextStyle(title, TextStyle::callout);
    setSecondary(title);
    clear_ = plainButton(QStringLiteral("Clear"), QStringLiteral("Clear history"), this);
    setTextStyle(clear_, TextStyle::subheadline);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(clear_);
    column->addLayout(header);

    // rebuild() changes this label's text and colour together, and only when the text differs.
    empty_ = new QLabel(QStringLiteral("No history yet."), this);
    empty_->setTextFormat(Qt::PlainText);
    empty_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextStyle(empty_, TextStyle::callout);
    setSecondary(empty_);
    column->addWidget(empty_);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // No horizontal bar is needed, since makeRow breaks and cuts each text to the section's width.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_ = new QWidget;
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(8);
    scroll_->setWidget(list_);
    column->addWidget(scroll_);

    connect(clear_, &QPushButton::clicked, this, [this] { app_.historyManager().clearView(); });
    connect(&app_.historyManager(), &HistoryManager::recentHistoryChanged, this, &RecentsSection::rebuild);
    connect(&app_.historyManager(), &HistoryManager::historyOriginalDisplayIdsChanged, this, &RecentsSection::rebuild);
    connect(&app_.historyManager(), &HistoryManager::historyReadFailedChanged, this, &RecentsSection::rebuild);
    rebuild();
}

RecentsSection::~RecentsSection() = default;

// Rebuilt on show so each row's time is worked out again against the current clock.
void RecentsSection::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    rebuild();
}

void RecentsSection::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Only a width change rebuilds; a height change keeps the rows.
    if (e->size().width() != builtWidth_) rebuild();
}

void RecentsSection::rebuild() {
    // The rows' texts break to the width they were built at: at another width none is kept.
    if (width() != builtWidth_) {
        for (Row& old : rows_)
            if (old.widget) {
                old.widget->hide();
                old.widget->deleteLater();
            }
        rows_.clear();
        builtWidth_ = width();
    }
    const auto& items = app_.historyManager().recentHistory();
    std::vector<Row> next;
    next.reserve(items.size());
    // Every item is described afresh; widgets are attached to the rows below.
    for (const auto& item : items) next.push_back(describe(item));

    const bool hasRows = !items.empty();
    // A history that could not be read is not shown as an empty one.
    const bool unread = app_.historyManager().historyReadFailed();
    const QString emptyText = unread ? QStringLiteral("The history could not be read.") : QStringLiteral("No history yet.");
    // Comparing the text avoids resetting the colour on every rebuild; the colour is red only for
    // the unread case.
    if (empty_->text() != emptyText) {
        empty_->setText(emptyText);
        if (unread)
            setTextColour(empty_, red());
        else
            setSecondary(empty_);
    }
    clear_->setEnabled(hasRows);
    // With no rows, Clear is disabled and drawn in the secondary colour.
    setTextColour(clear_, hasRows ? blue() : secondaryText(palette()));

    // Rows that look as before keep their widgets; the others are built afresh.
    for (Row& row : next) {
        for (Row& old : rows_)
            if (old.widget && old.item.id() == row.item.id() && old.looksLike(row)) {
                row.widget = std::exchange(old.widget, nullptr);
                break;
            }
        if (!row.widget) row.widget = makeRow(row);
    }
    // Whatever was not reused is left over from the previous build.
    for (Row& old : rows_)
        if (old.widget) {
            // Gone from sight at once; deleted later, since its own button may be what asked for this.
            old.widget->hide();
            old.widget->deleteLater();
        }

    // For example, if rows A B become B A, the widgets match but the order does not, so the layout
    // is refilled; if A B stay A B, the layout is left alone.
    bool sameOrder = next.size() == rows_.size();
    for (size_t i = 0; sameOrder && i < next.size(); ++i) sameOrder = next[i].widget == rows_[i].widget;
    rows_ = std::move(next);
    // An empty layout is always refilled, so the first build also gets the trailing stretch.
    if (!sameOrder || listLayout_->count() == 0) {
        while (QLayoutItem* child = listLayout_->takeAt(0)) delete child; // the widgets stay
        for (const Row& row : rows_) {
            listLayout_->addWidget(row.widget);
            row.widget->show();
        }
        listLayout_->addStretch(1);
    }
    // Measured after the layout holds the new rows, since the height comes from listLayout_.
    updateAreaHeight();
    // Hidden before the other is shown, at its new height: showing a widget lays its window out at
    // once, which must never count both.
    (hasRows ? static_cast<QWidget*>(empty_) : scroll_)->hide();
    (hasRows ? static_cast<QWidget*>(scroll_) : empty_)->show();
}

void RecentsSection::setAreaLimit(int pixels) {
    // An unchanged limit skips the height update.
    if (pixels == areaLimit_) return;
    areaLimit_ = pixels;
    updateAreaHeight();
}

void RecentsSection::updateAreaHeight() {
    // No rows gives 0, which recentsAreaHeight raises to the minimum of 50.
    const int rowsHeight = rows_.empty() ? 0 : listLayout_->totalHeightForWidth(width());
    const int height = recentsAreaHeight(rowsHeight, areaLimit_);
    contentHeight_ = height;
    // Both areas get the same fixed height, so swapping between them keeps the section's height.
    // Each is set only when it differs, to avoid needless relayouts.
    if (empty_->height() != height || empty_->minimumHeight() != height) empty_->setFixedHeight(height);
    if (scroll_->height() != height || scroll_->minimumHeight() != height) scroll_->setFixedHeight(height);
}

RecentsSection::Row RecentsSection::describe(const TranscriptItem& item) const {
    Row row;
    row.item = item;
    row.display = app_.displayText(item);
    // True only for items that have a rewrite variant and whose history id is in the manager's set
    // of items shown as original.
    row.original = item.hasRewriteVariant() &&
                   app_.historyManager().historyOriginalDisplayIds().count(item.historyId) > 0;
    // Only the row whose id matches the latest copy shows as copied, until the timer in copyRow
    // clears it.
    row.copied = copiedItemId_ && *copiedItemId_ == item.id();
    row.time = recentsRowTime(item.timestamp, now(), QLocale());
    return row;
}

QWidget* RecentsSection::makeRow(const Row& shown) {
    const TranscriptItem& item = shown.item;
    auto* row = new QWidget(list_);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(6);

    const std::string& display = shown.display;
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    // Only the first recentsShownCharacters characters of the display text are shown, before any
    // breaking or cutting.
    const QString shownText = QString::fromStdString(text::firstCharacters(display, recentsShownCharacters));
    auto* text = new RowText(row);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The style follows the character count of the whole trimmed display text, not of the
    // shortened text.
    setTextStyle(text, recentsRowTextStyle(text::characterCount(text::trimmed(display))));
    // Wider, keeping the height-for-width of a wrapped label (a fresh policy would drop it).
    QSizePolicy policy = text->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    text->setSizePolicy(policy);
    // No alignment flag here: the layout must give a wrapped text the height of its lines.
    top->addWidget(text, 1);

    int sideWidth = 0;
    // A copied row shows the green "Copied" label in place of its buttons.
    if (shown.copied) {
        auto* copied = new QLabel(QStringLiteral("Copied"), row);
        setTextStyle(copied, TextStyle::subheadline);
        setTextColour(copied, green());
        top->addWidget(copied, 0, Qt::AlignTop);
        sideWidth = copied->sizeHint().width();
    } else {
        auto* actions = new QHBoxLayout;
        actions->setSpacing(8);
        if (item.hasRewriteVariant()) {
            const bool original = shown.original;
            auto* toggle = new QToolButton(row);
            toggle->setAutoRaise(true);
            // The icon and tooltip name the text shown now; the accessible name names what
            // pressing it does.
            toggle->setIcon(symbolIcon(original ? "text.quote" : "sparkles", secondaryText(palette())));
            toggle->setIconSize(QSize(14, 14));
            toggle->setToolTip(original ? QStringLiteral("Showing original text")
                                        : QStringLiteral("Showing rewritten text"));
            toggle->setAccessibleName(original ? QStringLiteral("Show rewritten") : QStringLiteral("Show original"));
            // The item is copied into the lambda because the Row vector holding it is replaced on
            // every rebuild.
            const TranscriptItem copy = item;
            connect(toggle, &QToolButton::clicked, this, [this, copy] { toggleOriginal(copy); });
            actions->addWidget(toggle);
        }
        auto* copyButton = plainButton(QStringLiteral("Copy"), QStringLiteral("Copy transcript"), row);
        setTextStyle(copyButton, TextStyle::subheadline);
        const TranscriptItem copy = item;
        connect(copyButton, &QPushButton::clicked, this, [this, copy] { copyRow(copy); });
        actions->addWidget(copyButton);
        top->addLayout(actions);
        top->setAlignment(actions, Qt::AlignTop);
        // The side's width is subtracted below from the text's width.
        sideWidth = actions->sizeHint().width();
    }
    column->addLayout(top);
    // A word too long for the text's column (a link, a run of one character) wraps anywhere instead
    // of widening the row past the window; the column is narrowest with the scroll bar showing.
    const int textWidth = width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent) - top->spacing() - sideWidth;
    const int shownWidth = std::max(textWidth, 40);
    // The text is broken at the same width it is then cut to, so the cut's line count matches how
    // the label wraps.
    text->setText(textWithinLines(breakableText(shownText, QFontMetrics(text->font()), shownWidth), text->font(),
                                  shownWidth, recentsMaxLines));

    auto* time = new QLabel(shown.time, row);
    setTextStyle(time, TextStyle::subheadline);
    setSecondary(time);
    column->addWidget(time);
    return row;
}

QDateTime RecentsSection::now() const {
    // The clock's wall time is in seconds; the result is in the local time zone.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(clock_.wallTime() * 1000.0));
}

void RecentsSection::copyRow(const TranscriptItem& item) {
    // Copies the display text itself, not the shortened text shown in the row.
    QApplication::clipboard()->setText(QString::fromStdString(app_.displayText(item)));
    copiedItemId_ = item.id();
    const std::int64_t id = item.id();
    // After 1.5 s the mark is cleared, but only if this item is still the copied one. A later copy
    // of another row changes copiedItemId_, so this callback then does nothing.
    copiedTimer_ = clock_.singleShot(copiedConfirmationSeconds, [this, id] {
        if (copiedItemId_ && *copiedItemId_ == id) {
            copiedItemId_.reset();
            rebuild();
        }
    });
    // Rebuilt now so the row shows "Copied" at once.
    rebuild();
}

void RecentsSection::toggleOriginal(const TranscriptItem& item) {
    if (!item.hasRewriteVariant()) return;
    auto& history = app_.historyManager();
    const bool original = history.historyOriginalDisplayIds().count(item.historyId) > 0;
    // Flips the item between original and rewritten by setting the opposite of whether its id is
    // in the original set now.
    history.setShowsOriginal(item.historyId, !original);
}

} // namespace talvora::ui
