/*
 * A flat tool button whose popup menu the populate callback fills each time it is about to show.
 * Its entries therefore reflect the state when the menu opens, not when the button was built.
 */
#include "ui/settings/FormMenuButton.h"

#include "ui/widgets/SymbolIcons.h"
#include "ui/widgets/TextStyles.h"

#include <QMenu>

namespace talvora::settings {

FormMenuButton::FormMenuButton(Populate populate, QWidget* parent)
    : QToolButton(parent), populate_(std::move(populate)), menu_(new QMenu(this)) {
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setLayoutDirection(Qt::RightToLeft); // the chevron after the text
    setIcon(ui::symbolIcon("chevron.up.chevron.down", ui::tertiaryText(palette())));
    setIconSize(QSize(10, 10));
    // Hides the style's own menu arrow, since the chevron icon already marks the button as a menu.
    setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    setMenu(menu_);
    connect(menu_, &QMenu::aboutToShow, this, [this] { populatedMenu(); });
}

void FormMenuButton::setValueText(const QString& text) { setText(text); }

QMenu& FormMenuButton::populatedMenu() {
    // Clearing first keeps repeated openings from stacking duplicate entries.
    menu_->clear();
    populate_(*menu_);
    return *menu_;
}

} // namespace talvora::settings
