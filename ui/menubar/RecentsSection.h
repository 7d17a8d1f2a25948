#pragma once
// The lower half of the menu-bar window: "RECENTS" with "Clear", then the recent transcripts (newest
// first) with their time, "Copy" and, for rewritten rows, the switch between original and rewritten
// text; or "No history yet." ("The history could not be read." when reading it failed). The area is as tall as its rows up to 600 pixels (less when the window
// has less room), and scrolls beyond.

#include "core/TranscriptItem.h"

#include <QDateTime>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace talvora {
class AppState;
class Clock;
class Timer;
} // namespace talvora

namespace talvora::ui {

class RecentsSection : public QWidget {
    Q_OBJECT
public:
    RecentsSection(AppState& app, Clock& clock, QWidget* parent = nullptr);
    ~RecentsSection() override;

    // Brings the rows in line with the history list: a row whose item and look are unchanged keeps
    // its widgets (and the user's text selection in them); only new or changed rows are built.
    void rebuild();
    int contentHeight() const { return contentHeight_; }
    // The most the area may take (the rest of the window's room); never less than the empty state's.
    void setAreaLimit(int pixels);
    std::optional<std::int64_t> copiedItemId() const { return copiedItemId_; }

    // The row actions (also what the buttons call).
    void copyRow(const TranscriptItem& item);
    void toggleOriginal(const TranscriptItem& item);

protected:
    // Each time the window is shown: a row's time may have become one of another day meanwhile.
    void showEvent(QShowEvent* e) override;
    // The rows' texts break to the section's width: a new width builds them afresh.
    void resizeEvent(QResizeEvent* e) override;

private:
    // One row as shown: its item and everything its widgets were built from.
    struct Row {
        TranscriptItem item;
        std::string display;
        bool original = false;
        bool copied = false;
        QString time;
        QWidget* widget = nullptr;
        bool looksLike(const Row& other) const {
            return item == other.item && display == other.display && original == other.original &&
                   copied == other.copied && time == other.time;
        }
    };
    Row describe(const TranscriptItem& item) const;
    QWidget* makeRow(const Row& row);
    // The clock's wall time, which decides whether a row is from today.
    QDateTime now() const;
    // The area's height from the rows as laid out at the section's width.
    void updateAreaHeight();

    AppState& app_;
    Clock& clock_;
    QPushButton* clear_;
    QLabel* empty_;
    QScrollArea* scroll_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    int contentHeight_ = 50;
    int areaLimit_ = 600;
    int builtWidth_ = -1;
    std::vector<Row> rows_;
    std::optional<std::int64_t> copiedItemId_;
    std::unique_ptr<Timer> copiedTimer_;
};

} // namespace talvora::ui
