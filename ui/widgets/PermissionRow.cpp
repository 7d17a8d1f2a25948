/*
 * Builds the two permission widgets and the small helpers they share. Each widget creates all its
 * child labels once in its constructor and keeps the status, the serving back end and its in-part
 * flag as fields. Every setter then runs one updateStatusView pass that recomputes texts, colours
 * and which of the alternative views is visible; no child is created or deleted after
 * construction. The icon-and-text rows come from labelled, whose text label is tagged "text" so
 * the owners can fetch it and rewrite it later. Clicks reach the owner only through the
 * std::function passed in, which may be empty.
 */
#include "ui/widgets/PermissionRow.h"

#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvora::ui {

// Every enumerator returns inside the switch; the trailing blue covers a value outside the
// enumeration.
QColor permissionStatusColour(PermissionStatus status) {
    switch (status) {
    case PermissionStatus::granted: return green();
    case PermissionStatus::denied: return orange();
    case PermissionStatus::notDetermined: return blue();
    }
    return blue();
}

void waylandNoticeColour(QLabel* notice, const SessionBackends& backends) {
    // Orange as soon as any capability of the session is unserved or served only in part, so the
    // notice reads as a call to act.
    if (everyCapabilityServed(backends))
        setSecondary(notice);
    else
        setTextColour(notice, orange());
}

QString permissionAccessibilityHint(PermissionStatus status, const QString& title) {
    // Only granted gets the fixed text; denied and not determined both describe what a press does,
    // built from the card's title.
    if (status == PermissionStatus::granted) return QStringLiteral("Permission granted");
    return QStringLiteral("Checks ") + title + QStringLiteral(" access again");
}

namespace {

QLabel* symbolLabel(const char* symbol, int size, const QColor& colour) {
    // A symbol without a bundled SVG yields a null pixmap, so the label shows nothing rather than
    // failing.
    auto* l = new QLabel;
    l->setPixmap(symbolPixmap(symbol, size, colour));
    return l;
}

// A row of a symbol and a text in one colour (symbol first unless textFirst).
QWidget* labelled(const char* symbol, const QString& text, const QColor& colour, TextStyle style, bool textFirst) {
    auto* w = new QWidget;
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* t = new QLabel(text);
    // The owners look this label up by this name with findChild to change its text later, since
    // labelled returns only the row widget.
    t->setObjectName(QStringLiteral("text"));
    setTextStyle(t, style);
    setTextColour(t, colour);
    // The icon's side equals the line height of the text's style, so symbol and text stay the same
    // height at any desktop font size.
    auto* icon = symbolLabel(symbol, QFontMetrics(ui::font(style)).height(), colour);
    if (textFirst) {
        row->addWidget(t);
        row->addWidget(icon);
    } else {
        row->addWidget(icon);
        row->addWidget(t);
    }
    return w;
}

} // namespace

PermissionCard::PermissionCard(const char* icon, const QString& title, const QString& description,
                               PermissionStatus status, bool required, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), icon_(icon), title_(title), status_(status), iconLabel_(new QLabel) {
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    iconLabel_->setFixedSize(34, 34);
    iconLabel_->setAlignment(Qt::AlignCenter);
    row->addWidget(iconLabel_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* titleLabel = new QLabel(title);
    setTextStyle(titleLabel, TextStyle::body);
    titleRow->addWidget(titleLabel);
    if (required) {
        auto* badge = new QLabel(tr("Required"));
        setTextStyle(badge, TextStyle::caption2);
        setSecondary(badge);
        titleRow->addWidget(badge);
    }
    titleRow->addStretch();
    texts->addLayout(titleRow);
    auto* desc = new QLabel(description);
    desc->setWordWrap(true); // a long line wraps inside the card rather than widening the step
    setTextStyle(desc, TextStyle::caption);
    setSecondary(desc);
    texts->addWidget(desc);
    row->addLayout(texts, 1);

    // The back end that serves it, under the description: its name can be long.
    backendLabel_ = new QLabel;
    backendLabel_->setWordWrap(true);
    setTextStyle(backendLabel_, TextStyle::caption);
    setTextColour(backendLabel_, green());
    texts->addWidget(backendLabel_);

    grantedMark_ = symbolLabel("checkmark.circle.fill", QFontMetrics(ui::font(TextStyle::title3)).height(), green());
    grantView_ = labelled("arrow.right.circle", tr("Check"), blue(), TextStyle::callout, true);
    limitView_ = labelled("exclamationmark.triangle", QString(), orange(), TextStyle::callout, true);
    // Found through the "text" name set in labelled; it starts empty and updateStatusView fills it
    // with the back end's name.
    limitLabel_ = limitView_->findChild<QLabel*>(QStringLiteral("text"));
    row->addWidget(grantedMark_);
    row->addWidget(grantView_);
    row->addWidget(limitView_);
    // Clicks anywhere on the card reach the button.
    for (auto* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The action is moved into the lambda, which owns it for the card's life; an empty function
    // makes a click do nothing.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    // Runs last because updateStatusView touches every label and view created above.
    setStatus(status);
}

void PermissionCard::setStatus(PermissionStatus status) {
    status_ = status;
    updateStatusView();
}

void PermissionCard::setServedBy(const QString& backend, bool inPart) {
    backend_ = backend;
    inPart_ = inPart;
    updateStatusView();
}

// The view follows three cases. Not granted: the "Check" view only, whatever back end is set.
// Granted with a named back end and inPart: limited, so the icon turns orange and the name shows
// in the orange limit view instead of the check mark. Granted otherwise: the check mark, plus the
// green name under the description when a back end is named.
void PermissionCard::updateStatusView() {
    const PermissionStatus status = status_;
    const bool granted = status == PermissionStatus::granted;
    const bool limited = granted && inPart_ && !backend_.isEmpty();
    const QColor tint = limited ? orange() : permissionStatusColour(status);
    const int side = QFontMetrics(ui::font(TextStyle::title3)).height();
    iconLabel_->setPixmap(symbolPixmap(icon_, side, tint));
    // Rebuilt on every update so the rounded background follows the tint, at alpha 38 of 255 over
    // the same colour as the symbol.
    iconLabel_->setStyleSheet(QStringLiteral("background-color: rgba(%1,%2,%3,38); border-radius: 9px;")
                                  .arg(tint.red())
                                  .arg(tint.green())
                                  .arg(tint.blue()));
    limitLabel_->setText(backend_);
    backendLabel_->setText(backend_);
    grantedMark_->setVisible(granted && !limited);
    backendLabel_->setVisible(granted && !limited && !backend_.isEmpty());
    limitView_->setVisible(limited);
    grantView_->setVisible(!granted);
    // The named back end when granted, else the hint; the tooltip copies whichever was chosen.
    setAccessibleDescription(granted && !backend_.isEmpty() ? backend_ : permissionAccessibilityHint(status, title_));
    setToolTip(accessibleDescription());
    update();
}

// isHidden reflects only this widget's own hide or show, so these answers are right even before
// the card itself is on screen.
bool PermissionCard::showsGrantedMark() const { return !grantedMark_->isHidden(); }
bool PermissionCard::showsLimitation() const { return !limitView_->isHidden(); }
QString PermissionCard::shownBackend() const { return backendLabel_->isHidden() ? QString() : backendLabel_->text(); }

// The card paints its own background, so its preferred size is simply the layout's.
QSize PermissionCard::sizeHint() const { return layout()->sizeHint(); }

void PermissionCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The fill is the palette's secondary text colour at 8 % opacity, doubling to 16 % while the
    // button is held down.
    p.setBrush(withOpacity(secondaryText(palette()), isDown() ? 0.16 : 0.08));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
    // The keyboard's place: a ring in the highlight colour inside the card's edge.
    if (hasFocus()) {
        QPen ring(palette().color(QPalette::Highlight), 2);
        p.setPen(ring);
        p.setBrush(Qt::NoBrush);
        // Inset by one pixel so the two-pixel pen stays inside the widget, with the corner radius
        // reduced by one to follow the card's outline.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
    }
}

PermissionStatusRow::PermissionStatusRow(PermissionType permission, PermissionStatus status,
                                         std::function<void()> action, QWidget* parent)
    : QWidget(parent), status_(status) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* line = new QWidget(this);
    line->setMinimumHeight(32);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(QString::fromUtf8(permissionTitle(permission)), line);
    setTextStyle(name, TextStyle::body, QFont::Medium);
    row->addWidget(name);
    row->addStretch();
    // Both rows come from labelled with the icon first; their text labels are kept so
    // updateStatusView can put the back end's name in them.
    grantedLabel_ = labelled("checkmark.circle.fill", tr("Granted"), green(), TextStyle::callout, false);
    grantedText_ = grantedLabel_->findChild<QLabel*>(QStringLiteral("text"));
    limitView_ = labelled("exclamationmark.triangle", QString(), orange(), TextStyle::callout, false);
    limitText_ = limitView_->findChild<QLabel*>(QStringLiteral("text"));
    grantButton_ = new QPushButton(tr("Check Again"));
    setTextStyle(grantButton_, TextStyle::callout);
    connect(grantButton_, &QPushButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
    row->addWidget(grantedLabel_);
    row->addWidget(limitView_);
    row->addWidget(grantButton_);
    column->addWidget(line);

    // Adds word-wrapped caption labels under the status line in call order, so the column reads
    // source, check result, then help.
    auto caption = [this, column](const char* text) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setWordWrap(true);
        setTextStyle(l, TextStyle::caption);
        column->addWidget(l);
        return l;
    };
    source_ = caption(permissionSourceText(permission));
    setSecondary(source_);
    // A fixed text, shown only by showCheckResult and only while the status is still not granted.
    result_ = caption("Checked again just now: still missing.");
    setTextColour(result_, orange());
    // The default is kept apart so setMissingHelp with an empty text can restore it.
    missingHelp_ = defaultMissingHelp_ = QString::fromUtf8(permissionHelpText(permission));
    // Starts empty; updateStatusView chooses and fills its text.
    help_ = caption("");
    setTextColour(help_, orange());
    // Hidden until a check comes back, and hidden again whenever a new check starts or the access
    // becomes granted.
    result_->hide();
    setStatus(status);
}

void PermissionStatusRow::setStatus(PermissionStatus status) {
    status_ = status;
    updateStatusView();
}

void PermissionStatusRow::setServedBy(const QString& backend, bool inPart, const QString& help) {
    backend_ = backend;
    inPart_ = inPart;
    limitHelp_ = help;
    updateStatusView();
}

void PermissionStatusRow::setSourceText(const QString& text) { source_->setText(text); }

void PermissionStatusRow::setMissingHelp(const QString& help) {
    missingHelp_ = help.isEmpty() ? defaultMissingHelp_ : help;
    updateStatusView();
}

void PermissionStatusRow::updateStatusView() {
    const bool granted = status_ == PermissionStatus::granted;
    // Limited has the same rule as in PermissionCard: granted, served in part, and a back end
    // named.
    const bool limited = granted && inPart_ && !backend_.isEmpty();
    limitText_->setText(backend_);
    grantedText_->setText(backend_.isEmpty() ? tr("Granted") : backend_);
    grantedLabel_->setVisible(granted && !limited);
    limitView_->setVisible(limited);
    grantButton_->setVisible(!granted);
    // The limit help while limited, else the missing help, shown only when not granted or limited;
    // a plain grant hides the line entirely.
    help_->setText(limited ? limitHelp_ : missingHelp_);
    help_->setVisible(!granted || limited);
    // A grant makes a "still missing" result stale, so it is dropped here; a non-granted status
    // leaves the result as it was.
    if (granted) result_->hide();
}

void PermissionStatusRow::setChecking(bool checking) {
    // Disabled while the check runs so the same check cannot be started twice; a new check also
    // hides the previous result.
    grantButton_->setEnabled(!checking);
    grantButton_->setText(checking ? tr("Checking…") : tr("Check Again"));
    if (checking) result_->hide();
}

void PermissionStatusRow::showCheckResult() {
    // Resets the button first, then shows the "still missing" line only if the status set since
    // the check is not granted.
    setChecking(false);
    result_->setVisible(status_ != PermissionStatus::granted);
}

} // namespace talvora::ui
