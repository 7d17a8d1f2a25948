/*
 * Builds the diagnostics window: a title row with Copy, a grid of check buttons, a selectable
 * status line, a read-only monospaced report and Close. While the window is shown, a timer
 * rebuilds the report through makeDebugText into snapshot_, and that is what Copy puts on the
 * clipboard. The status line follows the controller's model-check status signal. Ctrl+C is caught
 * both by a window shortcut and by an event filter on the report and status line; both end in
 * copyShortcut, which prefers a selection over the whole report.
 */
#include "ui/menubar/DebugView.h"

#include "app/AppState.h"
#include "core/AppLogger.h"
#include "ui/menubar/DebugReport.h"
#include "ui/widgets/TextStyles.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace talvora::ui {

// openWindow_ is only stored here. openFolder_ defaults to handing the folder to the desktop as a
// local file URL, and setFolderOpener can replace it.
DebugView::DebugView(AppState& appState, PermissionManager& permissions, std::function<void(const QString&)> openWindow,
                     QWidget* parent)
    : QWidget(parent), app_(appState), permissions_(permissions), openWindow_(std::move(openWindow)),
      openFolder_([](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }),
      refreshTimer_(new QTimer(this)) {
    setWindowTitle(tr("Debug Info"));
    setFixedSize(contentSide, contentSide);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);

    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel(tr("Debug Info"));
    setTextStyle(title, TextStyle::headline);
    titleRow->addWidget(title);
    titleRow->addStretch();
    auto* copy = new QPushButton(tr("Copy"));
    copy->setToolTip(tr("Copy the report (Ctrl+C)"));
    connect(copy, &QPushButton::clicked, this, &DebugView::copyAll);
    titleRow->addWidget(copy);
    column->addLayout(titleRow);

    // The check buttons in one row when they fit the window's width, else two rows of two: no
    // button is ever cut short.
    auto* checks = new QGridLayout;
    checks->setHorizontalSpacing(8);
    checks->setVerticalSpacing(8);
    QList<QPushButton*> checkButtons;
    // addCheck only creates and wires each button. Placing them waits until all four exist, so the
    // row decision can see their total width.
    auto addCheck = [&](const QString& text, std::function<void()> run) {
        auto* b = new QPushButton(text);
        setTextStyle(b, TextStyle::callout);
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(b, &QPushButton::clicked, this, std::move(run));
        checkButtons.append(b);
    };
    addCheck(tr("Check Current Models"), [this] { app_.checkConfiguredModels(false); });
    addCheck(tr("Force Refresh Current"), [this] { app_.checkConfiguredModels(true); });
    addCheck(tr("Check Catalog Availability"), [this] { app_.checkCatalogAvailability(false); });
    addCheck(tr("Open Logs"),
             [this] { openFolder_(QString::fromStdString(AppLogger::shared().logURL().parent_path().string())); });
    // Width test: available is 520 minus the column's side margins, and needed is three spacings
    // of 8 plus each button's preferred width. If margins of 11 each leave 498 and the buttons
    // need 520, perRow becomes 2 and the buttons fill two rows of two columns.
    const QMargins margins = column->contentsMargins();
    const int available = contentSide - margins.left() - margins.right();
    int needed = checks->horizontalSpacing() * (static_cast<int>(checkButtons.size()) - 1);
    for (auto* b : checkButtons) needed += b->sizeHint().width();
    const int perRow = needed <= available ? static_cast<int>(checkButtons.size()) : 2;
    for (int i = 0; i < checkButtons.size(); ++i)
        checks->addWidget(checkButtons[i], i / perRow, i % perRow, Qt::AlignLeft);
    // The stretch sits in the first unused column, so the buttons stay packed at the left instead
    // of spreading across the width.
    checks->setColumnStretch(perRow, 1);
    column->addLayout(checks);

    status_ = new QLabel;
    setTextStyle(status_, TextStyle::caption2);
    setSecondary(status_);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(status_);

    report_ = new QPlainTextEdit;
    report_->setReadOnly(true);
    report_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    report_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    report_->setMinimumHeight(360);
    report_->setLineWrapMode(QPlainTextEdit::NoWrap);
    column->addWidget(report_, 1);

    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch();
    auto* close = new QPushButton(tr("Close"));
    connect(close, &QPushButton::clicked, this, [this] { window()->close(); });
    closeRow->addWidget(close);
    column->addLayout(closeRow);

    // Ctrl+C: a selection in the report or the status line copies itself; otherwise the whole report.
    // The report's own copy handling is bypassed so both cases behave the same wherever focus is.
    auto* shortcut = new QShortcut(QKeySequence::Copy, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    // WidgetWithChildrenShortcut limits the shortcut to this view and its children. The filters
    // installed next catch the same keys in the report and status line before those widgets handle
    // them.
    connect(shortcut, &QShortcut::activated, this, &DebugView::copyShortcut);
    report_->installEventFilter(this);
    status_->installEventFilter(this);

    // The timer is only configured here; showEvent starts it and hideEvent stops it.
    refreshTimer_->setInterval(refreshMilliseconds);
    connect(refreshTimer_, &QTimer::timeout, this, &DebugView::rebuild);
    connect(&app_, &AppState::modelCheckStatusChanged, this, &DebugView::updateStatusLine);
    // Called once so the label starts hidden when no check has reported yet.
    updateStatusLine();
}

// Linear search of all descendant buttons by exact visible text, returning the first match or
// null. Text passed through tr must be matched in its translated form.
QPushButton* DebugView::button(const QString& text) const {
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

bool DebugView::isRefreshing() const { return refreshTimer_->isActive(); }

void DebugView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Spontaneous shows come from the window system, such as un-minimising. Only a show made by
    // the application rebuilds the report and restarts the timer.
    if (e->spontaneous()) return;
    rebuild();
    refreshTimer_->start();
}

void DebugView::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    // Likewise, a hide from the window system, such as minimising, leaves the timer running.
    if (!e->spontaneous()) refreshTimer_->stop();
}

bool DebugView::eventFilter(QObject* watched, QEvent* event) {
    // Only a key press matching the platform copy sequence on the report or status line is taken.
    // Returning true keeps the widget from also copying on its own.
    if ((watched == report_ || watched == status_) && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        copyShortcut();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void DebugView::rebuild() {
    // snapshot_ is set before the comparison, so Copy and the shown text always come from the same
    // build.
    snapshot_ = makeDebugText(app_, permissions_);
    const QString text = QString::fromStdString(snapshot_);
    // An unchanged report is left alone; resetting it every second would drop the selection and
    // the scroll position.
    if (report_->toPlainText() == text) return;
    // Keep the reader's place and selection across the refresh.
    QTextCursor cursor = report_->textCursor();
    const int anchor = cursor.anchor(), position = cursor.position();
    const int scroll = report_->verticalScrollBar()->value();
    report_->setPlainText(text);
    cursor = report_->textCursor();
    // Old cursor offsets are clamped to the new length. A selection at 900..950 in a new text of
    // 920 characters keeps anchor 900 and moves the position to 920.
    const int end = static_cast<int>(text.size());
    cursor.setPosition(std::min(anchor, end));
    cursor.setPosition(std::min(position, end), QTextCursor::KeepAnchor);
    report_->setTextCursor(cursor);
    // The scroll value is restored last, after the text and cursor have changed, so the view stays
    // where the reader left it.
    report_->verticalScrollBar()->setValue(scroll);
}

void DebugView::copyAll() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The clipboard is cleared before the new text is set.
    clipboard->clear();
    clipboard->setText(QString::fromStdString(snapshot_));
}

void DebugView::copyShortcut() {
    const QString selection = report_->textCursor().selectedText();
    // A report selection wins over a status-line selection; the whole report is copied only when
    // neither has one.
    if (!selection.isEmpty()) {
        // QTextCursor marks line breaks with the paragraph separator.
        QString plain = selection;
        plain.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        QGuiApplication::clipboard()->setText(plain);
        return;
    }
    if (status_->hasSelectedText()) {
        QGuiApplication::clipboard()->setText(status_->selectedText());
        return;
    }
    copyAll();
}

void DebugView::updateStatusLine() {
    const QString text = QString::fromStdString(app_.modelCheckStatus());
    status_->setText(text);
    // An empty status hides the label so it takes no room in the column.
    status_->setVisible(!text.isEmpty());
}

} // namespace talvora::ui
