/*
 * Builds step 2 of setup: one card per row of cardTexts, in that order, each followed by a help
 * label, with the microphone picker placed under the microphone's help label. Pressing a card
 * marks its entry as asked, asks the permission manager for that access, then refreshes. refresh()
 * is the only place that reads statuses into the widgets. It runs once at construction and again
 * on each of the manager's three status signals, so the cards, help labels, Wayland notice and
 * picker always reflect the manager's latest answer.
 */
#include "ui/menubar/PermissionStep.h"

#include "ui/menubar/StepCard.h"
#include "ui/widgets/Card.h"
#include "ui/widgets/MicrophonePicker.h"
#include "ui/widgets/PermissionRow.h"
#include "ui/widgets/TextStyles.h"

#include <QLabel>
#include <QVBoxLayout>

namespace talvora::ui {

namespace {

// Pairs an access with the symbol name of its card's icon.
struct CardText {
    PermissionType type;
    const char* icon;
};

// The loop below writes entries_[i] for each row, so this table must never have more rows than
// entries_ has slots. Its order fixes the order of the cards and which slot each access gets.
constexpr CardText cardTexts[] = {
    {PermissionType::microphone, "mic.fill"},
    {PermissionType::inputMonitoring, "keyboard.fill"},
    {PermissionType::accessibility, "hand.raised.fill"},
};

} // namespace

PermissionStep::PermissionStep(AppState& appState, PermissionManager& permissions, QWidget* parent)
    : QWidget(parent), permissions_(permissions), picker_(new MicrophonePicker(appState, false)),
      waylandNotice_(new QLabel) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(14);
    QVBoxLayout* col;
    outer->addWidget(stepCard(col));
    auto* heading = new QLabel(tr("Permissions"));
    setTextStyle(heading, TextStyle::headline);
    col->addWidget(heading);
    waylandNotice_->setWordWrap(true);
    setTextStyle(waylandNotice_, TextStyle::callout);
    setTextColour(waylandNotice_, orange());
    // The notice is shown only in a Wayland session; its text and colour are filled in by
    // refresh().
    waylandNotice_->setVisible(permissions_.waylandSession());
    col->addWidget(waylandNotice_);

    for (size_t i = 0; i < std::size(cardTexts); ++i) {
        const auto& t = cardTexts[i];
        Entry& e = entries_[i];
        e.type = t.type;
        e.card = new PermissionCard(t.icon, QString::fromUtf8(permissionTitle(t.type)),
                                    QString::fromUtf8(permissionDescription(t.type, permissions_.waylandSession())), permissions_.status(t.type), true,
                                    [this, type = t.type] {
                                        // Set before the request, so the refresh right after shows
                                        // the help label if the access is still not granted.
                                        entry(type).asked = true;
                                        permissions_.requestPermission(type);
                                        // Refreshed at once, so the card shows the new status even
                                        // if no status signal follows.
                                        refresh();
                                    });
        col->addWidget(e.card);
        e.help = new QLabel;
        e.help->setWordWrap(true);
        e.help->setContentsMargins(12, 0, 12, 0);
        setTextStyle(e.help, TextStyle::caption);
        setTextColour(e.help, orange());
        col->addWidget(e.help);
        // Added right after the microphone's help label, so the picker sits under that card;
        // refresh() decides whether it is visible.
        if (t.type == PermissionType::microphone) {
            auto* pickerRow = new QVBoxLayout;
            pickerRow->setContentsMargins(12, 0, 12, 0);
            pickerRow->addWidget(picker_);
            col->addLayout(pickerRow);
        }
    }
    // Any one of the three status signals redraws all three cards.
    for (auto signal : {&PermissionManager::microphoneStatusChanged, &PermissionManager::inputMonitoringStatusChanged,
                        &PermissionManager::accessibilityStatusChanged})
        connect(&permissions_, signal, this, &PermissionStep::refresh);
    refresh();
}

// Linear search over the three slots; a type found in no slot falls back to the first entry.
PermissionStep::Entry& PermissionStep::entry(PermissionType t) {
    for (auto& e : entries_)
        if (e.type == t) return e;
    return entries_[0];
}

const PermissionStep::Entry& PermissionStep::entry(PermissionType t) const {
    // Reuses the non-const search; the lookup only reads, so casting away const does not modify
    // anything.
    return const_cast<PermissionStep*>(this)->entry(t);
}

PermissionCard* PermissionStep::card(PermissionType t) const { return entry(t).card; }
QLabel* PermissionStep::helpLabel(PermissionType t) const { return entry(t).help; }

void PermissionStep::refresh() {
    for (auto& e : entries_) {
        const PermissionStatus s = permissions_.status(e.type);
        // In a Wayland session the card names the back end that serves the access, and where none
        // does, its help says why and what to do, asked or not.
        const std::string servedBy = permissions_.servedBy(e.type);
        const std::string whyNot = permissions_.whyNotServed(e.type);
        e.card->setStatus(s);
        e.card->setServedBy(QString::fromStdString(servedBy), permissions_.servedInPart(e.type));
        // A grant clears the asked mark, so if the access is later lost, the help stays hidden
        // until the card is pressed again, unless whyNot has text.
        if (s == PermissionStatus::granted) e.asked = false;
        // The manager's reason why no back end serves the access takes precedence over the generic
        // help text.
        e.help->setText(QString::fromUtf8(whyNot.empty() ? permissionHelpText(e.type) : whyNot.c_str()));
        // Visible when there is a reason text, or when the card was pressed and the access is
        // still missing. For example, a denied microphone with no reason and no press keeps its
        // help label hidden.
        e.help->setVisible(!whyNot.empty() || (e.asked && s != PermissionStatus::granted));
    }
    // Outside Wayland the notice stays hidden and is not updated.
    if (permissions_.waylandSession()) {
        waylandNotice_->setText(QString::fromStdString(waylandSessionNotice(permissions_.sessionBackends())));
        waylandNoticeColour(waylandNotice_, permissions_.sessionBackends());
    }
    // Shown anew each time the microphone becomes granted, so the device list is read again.
    picker_->setVisible(permissions_.microphoneStatus() == PermissionStatus::granted);
}

} // namespace talvora::ui
