#pragma once
// Step 2 of the setup window: the three permissions as pressable cards (microphone, input monitoring,
// accessibility), the microphone picker under the microphone card while it is granted, and under a
// card pressed while its permission is still missing, what to do about it on this desktop. Pressing
// a card asks the permission manager, which checks again.

#include "core/PermissionManager.h"

#include <QWidget>

class QLabel;

namespace talvora {
class AppState;
}

namespace talvora::ui {

class MicrophonePicker;
class PermissionCard;

class PermissionStep : public QWidget {
    Q_OBJECT
public:
    PermissionStep(AppState& appState, PermissionManager& permissions, QWidget* parent = nullptr);

    PermissionCard* card(PermissionType t) const;
    QLabel* helpLabel(PermissionType t) const;
    MicrophonePicker* microphonePicker() const { return picker_; }
    // Reads the statuses into the cards.
    void refresh();

private:
    struct Entry {
        PermissionType type;
        PermissionCard* card = nullptr;
        QLabel* help = nullptr;
        bool asked = false;
    };
    Entry& entry(PermissionType t);
    const Entry& entry(PermissionType t) const;

    PermissionManager& permissions_;
    Entry entries_[3];
    MicrophonePicker* picker_;
};

} // namespace talvora::ui
