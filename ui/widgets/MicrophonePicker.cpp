/*
 * Composes an optional label, a menu button naming the current input device and a level meter. The
 * menu is rebuilt before each opening and whenever the device list or the selected UID changes.
 * Each entry writes its UID through setAudioDevice, with the empty UID standing for Auto. The
 * button title follows currentAudioDevice and is fitted to the room the row leaves it on every
 * resize. The meter takes the capture manager's levels directly and fades to full or zero opacity
 * as capture starts and stops.
 */
#include "ui/widgets/MicrophonePicker.h"

#include "app/AppState.h"
#include "speech/AudioCaptureManager.h"
#include "ui/widgets/LevelMeter.h"
#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QResizeEvent>
#include <QShowEvent>
#include <QToolButton>

#include <algorithm>

namespace talvora::ui {

MicrophonePicker::MicrophonePicker(AppState& appState, bool showLabel, QWidget* parent)
    : QWidget(parent), app_(appState), button_(new QToolButton), menu_(new QMenu(this)),
      meter_(new InputLevelMeter(false)), meterOpacity_(new QGraphicsOpacityEffect(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    if (showLabel) {
        label_ = new QLabel(tr("Microphone"));
        row->addWidget(label_);
        row->addStretch();
    }
    // Borderless, at its natural size, the chevron after the name.
    button_->setAutoRaise(true);
    button_->setPopupMode(QToolButton::InstantPopup);
    button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Right-to-left places the chevron icon after the name.
    button_->setLayoutDirection(Qt::RightToLeft);
    // Qt's own menu arrow is hidden, because the chevron icon takes its place.
    button_->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
    // At its natural width while that fits; a name too long for the row is shortened in the middle
    // (the whole name in the tooltip), so the row never widens the window it sits in.
    button_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    button_->setMinimumWidth(minimumTitleWidth);
    button_->setMenu(menu_);
    setTextColour(button_, secondaryText(palette()));
    button_->setIcon(symbolIcon("chevron.up.chevron.down", secondaryText(palette())));
    button_->setIconSize(QSize(10, 10));
    row->addWidget(button_);
    meter_->setGraphicsEffect(meterOpacity_);
    row->addWidget(meter_);
    // Without a label, the trailing stretch keeps the button and meter at the left; with a label,
    // the earlier stretch pushes them to the right.
    if (!showLabel) row->addStretch();

    connect(menu_, &QMenu::aboutToShow, this, &MicrophonePicker::rebuildMenu);
    connect(&app_, &AppState::availableAudioDevicesChanged, this, &MicrophonePicker::rebuildMenu);
    connect(&app_, &AppState::selectedAudioDeviceUIDChanged, this, &MicrophonePicker::rebuildMenu);
    connect(&app_, &AppState::currentAudioDeviceChanged, this, &MicrophonePicker::updateTitle);
    auto& capture = app_.audioCaptureManager();
    // Levels go straight to the meter, so this widget does no work per level.
    connect(&capture, &AudioCaptureManager::inputLevelChanged, meter_, &InputLevelMeter::setLevel);
    connect(&capture, &AudioCaptureManager::isCapturingChanged, this, &MicrophonePicker::updateMeterVisibility);
    rebuildMenu();
    updateTitle();
    updateMeterVisibility();
}

double MicrophonePicker::meterOpacity() const { return meterOpacity_->opacity(); }

void MicrophonePicker::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Only shows the program itself causes re-scan the devices; spontaneous shows coming from the
    // window system do not.
    if (!e->spontaneous()) app_.refreshAudioDevices();
}

void MicrophonePicker::rebuildMenu() {
    // clear deletes the old actions the menu owns, and their connections go with them.
    menu_->clear();
    const std::string chosen = app_.selectedAudioDeviceUID();
    auto addItem = [&](const QString& title, const std::string& uid) {
        QAction* a = menu_->addAction(title);
        a->setCheckable(true);
        a->setChecked(chosen == uid);
        // The UID is kept on the action as data; the triggered lambda uses its own captured copy.
        a->setData(QString::fromStdString(uid));
        connect(a, &QAction::triggered, this, [this, uid] { app_.setAudioDevice(uid); });
    };
    addItem(tr("Auto"), "");
    menu_->addSeparator();
    for (const auto& d : app_.availableAudioDevices()) addItem(QString::fromStdString(d.name), d.uid);
}

void MicrophonePicker::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    updateTitle();
}

void MicrophonePicker::updateTitle() {
    const QString name = QString::fromStdString(app_.currentAudioDevice());
    const QFontMetrics metrics(button_->font());
    // The button's own room: the row less the meter, the label and the spacing, less the chevron and
    // the button's padding.
    const int spacing = layout()->spacing();
    // Worked example: width 300, meter 60 and spacing 10 leave 230; a label 80 wide takes 100
    // more, leaving 130; a button hint of 150 with a 110-pixel title leaves 40 of padding and
    // chevron, so the room is 90.
    int room = width() - meter_->width() - spacing;
    if (label_) room -= label_->sizeHint().width() + 2 * spacing;
    room -= button_->sizeHint().width() - metrics.horizontalAdvance(button_->text());
    const QString shown = metrics.horizontalAdvance(name) <= room
                              ? name
                              : metrics.elidedText(name, Qt::ElideMiddle, std::max(room, minimumTitleWidth / 2));
    // The text is set only when it changes, which avoids a needless update.
    if (button_->text() != shown) button_->setText(shown);
    button_->setToolTip(name);
    button_->setAccessibleName(name);
}

void MicrophonePicker::updateMeterVisibility() {
    // Opacity is used instead of hiding, so the meter keeps its space and the row does not reflow.
    meterOpacity_->setOpacity(app_.audioCaptureManager().isCapturing() ? 1.0 : 0.0);
}

} // namespace talvora::ui
