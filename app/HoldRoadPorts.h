#pragma once
// What the hold's road asks of the rest of the application, one narrow interface per neighbour:
// the microphone, the speech model, the desktop's windows, the pastes, and where a text ends up
// (history, rewrite queue, notices). `AppState` implements them over its collaborators; the road's
// own tests implement them with fakes.

#include "platform/FrontApplication.h"
#include "speech/LanguagePrompt.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

class StreamingASRCoordinator;
struct ASRResult;
struct KeptRecognition;

// Whether a hold may start, and if not, the first reason why.
enum class PushEnvironmentReadiness {
    ready,
    engineNotReady,
    microphoneMissing,
    inputMonitoringMissing,
    accessibilityMissing,
    modelMissing,
};

// The microphone as a hold uses it.
class HoldCapture {
public:
    virtual ~HoldCapture() = default;
    // Capture runs with nothing queued that could end it: a hold may record from it now.
    virtual bool runsSettled() const = 0;
    // What needs capture changed (the road's needsCapture() among it): capture starts or stops.
    virtual void update() = 0;
    // Once the queued starts and stops have run; the error of a start that failed, else empty.
    virtual void whenSettled(std::function<void(const std::string& error)> done) = 0;
    virtual bool isCapturing() const = 0;
    // The hold buffer begins collecting, every chunk also goes to `chunks` (any thread); gives the
    // pre-roll, which the buffer keeps for the end as well.
    virtual std::vector<float> beginHold(std::function<void(const std::vector<float>&)> chunks) = 0;
    // The hold's samples, pre-roll included; no chunk reaches the hold's sink after it.
    virtual std::vector<float> endHold() = 0;
    // The hold key types characters on the keyboard's layout now (right Alt as AltGr): its
    // key-downs are often typing.
    virtual bool holdKeyTypesCharacters() const = 0;
};

// The speech model: readiness, the hold's lease on it, its preview and whole recognitions.
class HoldRecognition {
public:
    virtual ~HoldRecognition() = default;
    virtual PushEnvironmentReadiness readiness() const = 0;
    // Why the hold key or the paste cannot serve, as the session's own back ends say it (a Wayland
    // session's); empty where the display's XInput 2.2 and XTest are what is missing.
    virtual std::string sessionWhyNot(PushEnvironmentReadiness) const { return {}; }
    // The key of the model a lease begun now is recognised by, and the lease.
    virtual std::string servedModel() const = 0;
    virtual std::shared_ptr<void> beginModelUse() = 0;
    // The language, hotwords and scene context in force now.
    virtual RecognitionPrompt prompt() const = 0;
    // A live preview over the model (null: none, the text comes from the whole recording).
    virtual std::shared_ptr<StreamingASRCoordinator> makePreview(const RecognitionPrompt& prompt) = 0;
    // A recording tracked from the end of its capture until its text (kept for the next start when
    // the application quits first).
    virtual std::shared_ptr<KeptRecognition> track(std::vector<float> samples, RecognitionPrompt prompt,
                                                   std::string asrModel) = 0;
    virtual void untrack(const std::shared_ptr<KeptRecognition>& recording) = 0;
    // Recognises it and calls its `recognised` or `failed` (waiting a while for a model first).
    virtual void recognize(std::shared_ptr<KeptRecognition> recording) = 0;
    // The catalogue key of the model that gave a recognition's text.
    virtual std::string modelOf(const ASRResult& result) const = 0;
    // Refusals that involve the model: the selected one failed to load for good (shown, true), or
    // is missing (fetched); the engine is asked to load.
    virtual bool refuseForFailedModel() = 0;
    virtual void refuseForMissingModel() = 0;
    virtual void loadIfEligible() = 0;
};

// The desktop's windows.
class HoldWindows {
public:
    virtual ~HoldWindows() = default;
    virtual std::optional<FrontApplication> frontmost() const = 0;
    // One of this process's windows.
    virtual bool isOwn(const FrontApplication& app) const = 0;
    // The last other window that was active, while it is still open.
    virtual std::optional<FrontApplication> lastOtherWindow() const = 0;
    // That very window (by process only when the window is not known).
    virtual void raise(const FrontApplication& target) = 0;
    // Our tray popup goes (never the settings or setup windows).
    virtual void hidePopup() = 0;
    // The setup window opens (a refusal for want of an access, the engine or the model).
    virtual void openSetup() = 0;
};

// A hold's place in the order of the pastes, taken as its key comes up (0: none).
using PastePlace = unsigned long long;

// The pastes, which run one at a time in the order asked: a place taken before the text is ready
// keeps its turn (the texts behind it wait a while for it).
class HoldPastes {
public:
    virtual ~HoldPastes() = default;
    virtual PastePlace reservePlace() = 0;
    // No text comes for the place: the pastes behind it go on.
    virtual void vacate(PastePlace place) = 0;
    // When `front` is a window a paste under way raised: the user's window meanwhile.
    virtual std::optional<FrontApplication> usersWindowWhilePasting(const FrontApplication& front) const = 0;
    // Pastes into the target in the place taken for it, no sooner than `delaySeconds` from now;
    // from this call on the text is the pastes' own, also when the application quits meanwhile.
    // `then` once it was tried: whether it was pasted (a text that was not is on the clipboard,
    // and the user is told so).
    virtual void paste(const std::string& text, const std::optional<FrontApplication>& target,
                       std::function<void(bool inserted)> then, PastePlace place, double delaySeconds) = 0;
    // Raises the target once no paste is under way, only while `stillWanted()` holds then.
    virtual void raiseAfterPastes(const FrontApplication& target, std::function<bool()> stillWanted) = 0;
};

// Where a chosen text ends up, the settings a hold reads, and what the windows are shown of it.
class HoldOutlet {
public:
    virtual ~HoldOutlet() = default;
    virtual bool holdToTalkEnabled() const = 0;
    virtual bool quitting() const = 0;
    // The hold keys for the log ("R⌥").
    virtual std::string holdKeysHint() const = 0;
    // How the hold ends, to do `action` ("Release Right Alt to Save (not inserted)").
    virtual std::string holdEndHint(const std::string& action) const = 0;
    virtual void notify(const std::string& title, const std::string& message, bool isError) = 0;
    // A notice carrying the user's words (kept out of the log above debug level).
    virtual void notifyDictation(const std::string& title, const std::string& text) = 0;
    // The rewrite queue: a key went down; whether it dictates is known.
    virtual void rewriteHoldBegins() = 0;
    virtual void rewriteHoldSettled(bool dictates) = 0;
    // The rewrite queue takes the text (false: rewriting is off, the text is the hold's to deliver).
    virtual bool rewrite(const std::string& transcript, const std::optional<FrontApplication>& target,
                         const std::string& asrModel, bool insert) = 0;
    // The history row (source "push"); false when it could not be stored.
    virtual bool store(const std::string& transcript, const std::string& asrModel) = 0;
    // A text was dictated: the idle timer of background listening starts over.
    virtual void transcribed() = 0;
    virtual void refreshHistory() = 0;
    // A text neither pasted nor stored: kept where the user finds it.
    virtual void keepUnsaved(const std::string& text) = 0;
    // The published hold fields: the key is down; a hold records and shows; its preview text.
    virtual void holdStateChanged(bool keyDown, bool holding) = 0;
    virtual void previewChanged(const std::string& text) = 0;
};

} // namespace talvora
