#pragma once
// The lower half of the menu-bar window: "RECENTS" with "Clear", then the recent transcripts (newest
// first) with their time, "Copy" and, for rewritten rows, the switch between original and rewritten
// text; or "No history yet.". The area's height follows the rows up to 600 points.

#include <QDateTime>
#include <QUuid>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace talvora {
class AppState;
class Clock;
class Timer;
struct TranscriptItem;
} // namespace talvora

namespace talvora::ui {

class RecentsSection : public QWidget {
    Q_OBJECT
public:
    RecentsSection(AppState& app, Clock& clock, QWidget* parent = nullptr);
    ~RecentsSection() override;

    // Rebuilds the rows from the history list.
    void rebuild();
    int contentHeight() const { return contentHeight_; }
    std::optional<QUuid> copiedItemId() const { return copiedItemId_; }

    // The row actions (also what the buttons call).
    void copyRow(const TranscriptItem& item);
    void toggleOriginal(const TranscriptItem& item);

private:
    QWidget* makeRow(const TranscriptItem& item);
    // The clock's wall time, which decides whether a row is from today.
    QDateTime now() const;

    AppState& app_;
    Clock& clock_;
    QPushButton* clear_;
    QLabel* empty_;
    QScrollArea* scroll_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    int contentHeight_ = 50;
    std::optional<QUuid> copiedItemId_;
    std::unique_ptr<Timer> copiedTimer_;
};

} // namespace talvora::ui
