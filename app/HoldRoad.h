#pragma once
// The hold-to-talk road, from the hold key going down to the chosen text on its way: the key's
// events, the readiness checks and refusals, the target window, the capture start, the recording
// with its live preview, the bubble, the end of the hold, the choice of the text and its delivery
// (history row and paste, or the rewrite queue). It holds the hold of the latest key-down and the
// timers that decide what a key-down is; everything else it reaches through its ports
// (app/HoldRoadPorts.h). Main thread only.
//
// A key-down is a dictation once its key is held alone past the first second or released without
// a chord; a chord before that is typing (AltGr, a shortcut) and leaves no trace. Its bubble shows
// sooner, once the key has been held alone for a glance, also while a capture it started is still
// opening its stream: a chord after that takes the bubble away.

#include "app/HoldRoadPorts.h"
#include "base/Lifetime.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

class Clock;
class Hold;
class OverlayManager;
class Timer;

class HoldRoad {
public:
    // A key held alone this long shows its bubble ("Listening..." once capture runs, "Starting
    // microphone..." while it starts) and, where the hold key types characters, only then starts a
    // capture that is not running.
    static constexpr double glanceSeconds = 0.2;
    // ... where the hold key types characters (AltGr): most of its key-downs are typing, and the
    // key that follows may come a little later.
    static constexpr double typingKeyGlanceSeconds = 0.25;
    // A chord within this much of the recording is typing; after it, the dictation is kept.
    static constexpr double chordDiscardsWithinSeconds = 1.0;
    // Between storing the row and pasting (the pastes' own wait: a quit meanwhile leaves the text
    // on the clipboard).
    static constexpr double insertDelaySeconds = 0.08;
    // The most of a preview the bubble shows (its newest characters).
    static constexpr size_t previewShownChars = 200;

    struct Ports {
        HoldCapture& capture;
        HoldRecognition& recognition;
        HoldWindows& windows;
        HoldPastes& pastes;
        HoldOutlet& outlet;
    };

    HoldRoad(Ports ports, OverlayManager& overlay, Clock& clock);
    ~HoldRoad();
    HoldRoad(const HoldRoad&) = delete;
    HoldRoad& operator=(const HoldRoad&) = delete;

    // ---- The hold key (the hotkey monitor's callbacks).
    // Key down: checks, target, capture, hold, live preview. Goes on in later turns of the loop;
    // after every wait only while its hold still wants it (being started, key down).
    void keyDown();
    // Key up: ends the recording and delivers its text in a later step.
    void keyUp();
    // Esc during a hold that records: its text is only saved.
    void escPressed();
    // Another key went down with the hold key: before the first second nothing is dictated and
    // nothing is left of the key-down; after it, the hold ends as with Esc.
    void chorded();
    // Hold to talk was switched off: the hold under way ends as if its key came up.
    void holdToTalkTurnedOff();
    // Quitting: a hold that records ends (its text is stored, not pasted); one being started ends
    // here without a trace.
    void quit();

    // ---- What the rest reads.
    // The hold of the latest key-down needs capture (it starts it or records from it).
    bool needsCapture() const;
    // ... records, and shows its bubble (the published isHolding).
    bool isHolding() const;
    // ... records (shown or not).
    bool isRecording() const;
    // The window that receives a hold's text: the one in front unless it is ours (a window a paste
    // under way raised counts as the user's window meanwhile), else the last other one, while it
    // is still open.
    std::optional<FrontApplication> resolveTarget() const;

private:
    void publish();
    void startCapture(std::shared_ptr<Hold> hold);
    void afterCapture(std::shared_ptr<Hold> hold);
    void beginRecording(std::shared_ptr<Hold> hold);
    // A hold not yet past its start ends (false when it already had): its bubble, if it showed, goes.
    bool dropStarting(Hold& hold, std::function<void()> tellUser = {});
    void stop();
    void discard();
    // The key has been held alone for a glance: the bubble shows, and a capture held back starts.
    void glance(const std::shared_ptr<Hold>& hold);
    void settleWhenHeldAlone(const std::shared_ptr<Hold>& hold);
    // Whether the key-down is a dictation is known now.
    void settle(Hold& hold, bool dictates);
    // A dictation: its refusal, or our popup hidden, its window raised while its key is down, its bubble.
    void showDictation(Hold& hold);
    void showBubble(Hold& hold);
    void showPreviewText(const Hold& hold, const std::string& text);
    void refuse(PushEnvironmentReadiness reason);
    void refuseHoldToTalkOff();
    // The end (HoldDelivery.cpp): the text is chosen, recognised when the preview gave none,
    // filtered, stored and pasted, or handed to the rewrite queue.
    void finish(std::shared_ptr<Hold> hold, std::shared_ptr<KeptRecognition> recording, std::string finalText,
                bool previewUsable);
    void deliverRecording(std::shared_ptr<Hold> hold, std::shared_ptr<KeptRecognition> recording,
                          std::string preview);
    void recognitionFailed(const std::string& description);
    void deliver(std::shared_ptr<Hold> hold, const std::string& transcript, const std::string& asrModel);

    Ports ports_;
    OverlayManager& overlay_;
    Clock& clock_;
    // The hold of the latest key-down (refused, starting, recording or on its way to delivery).
    std::shared_ptr<Hold> hold_;
    std::unique_ptr<Timer> glanceTimer_;
    std::unique_ptr<Timer> firstSecond_; // from the recording's start (the key-down's for a refusal)
    std::string preview_; // the latest hold's preview, as published
    Lifetime lifetime_;
};

// A preview as the bubble shows it: at most the last `keep` characters, "…" in front when cut.
std::string shownPreviewText(const std::string& text, size_t keep);

} // namespace talvora
