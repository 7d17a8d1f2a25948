#pragma once
// The settings window's second tab: hold keys, recognition language, microphone and pre-roll; and,
// while background listening is on, the power policy's paused notice and its two idle time-outs.
// Every control shows one controller value and writes through one controller operation; showing a
// value never writes it back, and never touches a control the user is typing in or choosing from.

#include <QWidget>

class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;

namespace talvora {
class AppState;
}

namespace talvora::settings {

class FormMenuButton;

class SpeechSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SpeechSettingsTab(AppState& appState, QWidget* parent = nullptr);

    FormMenuButton* holdKeysMenu() const { return holdKeys_; }
    FormMenuButton* languageMenu() const { return language_; }
    FormMenuButton* microphoneMenu() const { return microphone_; }
    QDoubleSpinBox* prerollStepper() const { return preroll_; }
    QLabel* prerollLabel() const { return prerollLabel_; }
    QGroupBox* backgroundSection() const { return background_; }
    QWidget* pausedNotice() const { return paused_; }
    QComboBox* acPicker() const { return acPicker_; }
    QComboBox* batteryPicker() const { return batteryPicker_; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    void refresh();

    AppState& appState_;
    FormMenuButton* holdKeys_;
    FormMenuButton* language_;
    FormMenuButton* microphone_;
    QDoubleSpinBox* preroll_;
    QLabel* prerollLabel_;
    QLabel* holdKeyNote_; // the hold key types characters on this layout
    QGroupBox* background_;
    QWidget* paused_;
    QComboBox* acPicker_;
    QComboBox* batteryPicker_;
};

} // namespace talvora::settings
