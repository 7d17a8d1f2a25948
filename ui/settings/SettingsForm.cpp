/*
 * Builds the shared settings pieces: a group box whose form lets fields grow and keeps each label
 * beside its control, a wrapped secondary callout label, and the test for whether the user is at a
 * control.
 */
#include "ui/settings/SettingsForm.h"

#include "ui/widgets/TextStyles.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>

namespace talvora::settings {

SettingsSection::SettingsSection(const QString& title, QWidget* parent) : QGroupBox(title, parent) {
    form_ = new QFormLayout(this);
    form_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form_->setRowWrapPolicy(QFormLayout::DontWrapRows);
}

QLabel* calloutNote(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    ui::setTextStyle(label, ui::TextStyle::callout);
    ui::setSecondary(label);
    return label;
}

bool userIsEditing(const QWidget* control) {
    if (!control) return false;
    // A combo box without editing takes no typing, so only its open popup list counts; an editable
    // combo goes on to the focus test below.
    if (auto* combo = qobject_cast<const QComboBox*>(control))
        if (!combo->isEditable()) return combo->view() && combo->view()->isVisible();
    const QWidget* focus = QApplication::focusWidget();
    // Focus on a child counts too, so an inner line edit that holds the focus marks its whole
    // control as being edited.
    return focus && (focus == control || control->isAncestorOf(focus));
}

} // namespace talvora::settings
