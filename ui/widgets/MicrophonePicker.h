#pragma once
// The input-device chooser: a borderless menu titled with the device in use, listing "Auto" (the
// system default) and the devices the controller found, the chosen one checked; beside it the live
// input-level meter, shown while the microphone is captured (hidden, it keeps its place). The device
// list, the choice and the name shown all belong to the controller; showing the row re-reads the
// device list.

#include <QWidget>

class QLabel;
class QMenu;
class QToolButton;
class QGraphicsOpacityEffect;

namespace talvora {
class AppState;
}

namespace talvora::ui {

class InputLevelMeter;

class MicrophonePicker : public QWidget {
    Q_OBJECT
public:
    MicrophonePicker(AppState& appState, bool showLabel, QWidget* parent = nullptr);

    QToolButton* menuButton() const { return button_; }
    // The menu's items as they are now ("Auto", a separator, one per device).
    QMenu* menu() const { return menu_; }
    InputLevelMeter* meter() const { return meter_; }
    double meterOpacity() const;

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void rebuildMenu();
    void updateTitle();
    void updateMeterVisibility();

    static constexpr int minimumTitleWidth = 60;

    AppState& app_;
    QLabel* label_ = nullptr;
    QToolButton* button_;
    QMenu* menu_;
    InputLevelMeter* meter_;
    QGraphicsOpacityEffect* meterOpacity_;
};

} // namespace talvora::ui
