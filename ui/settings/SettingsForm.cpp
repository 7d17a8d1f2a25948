#include "ui/settings/SettingsForm.h"

#include "ui/widgets/TextStyles.h"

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

} // namespace talvora::settings
