#pragma once
// Step 2 of the setup window: the three accesses as pressable cards (microphone, key monitoring, key
// synthesis), the microphone picker under the microphone card while it is granted, and under a card
// pressed while its access is still missing, what to do about it on this desktop. Pressing a card
// asks the permission manager, which checks again. In a Wayland session a line above the cards says
// so, and the key accesses show as working for X11 programs only, with what to do under them.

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
    QLabel* waylandNotice() const { return waylandNotice_; }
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
    QLabel* waylandNotice_;
};

} // namespace talvora::ui
