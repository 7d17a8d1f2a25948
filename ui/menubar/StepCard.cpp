/*
 * Builds a rounded card tinted with the secondary text colour and hands its padded inner column
 * back through the reference parameter for the caller to fill.
 */
#include "ui/menubar/StepCard.h"

#include "ui/widgets/Card.h"
#include "ui/widgets/TextStyles.h"

#include <QVBoxLayout>

namespace talvora::ui {

Card* stepCard(QVBoxLayout*& column) {
    auto* card = new Card;
    card->setCornerRadius(12);
    card->setBackground(withOpacity(secondaryText(card->palette()), 0.08));
    column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    return card;
}

} // namespace talvora::ui
