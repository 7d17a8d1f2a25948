// What the user had or dictated that could not be kept where it belongs: a history row the
// database would not take, a setting the preferences file would not take, a text that was neither pasted nor stored, a clipboard that could not be
// given back whole. Each is said, so nothing is lost without a word.

#include "app/AppState.h"
#include "app/AppStateImpl.h"

#include "core/AppLogger.h"

namespace talvora {

void AppState::historyInsertEnded(const std::optional<std::string>& failure) {
    // Once while the history keeps failing, not at every row; a stored row ends the spell. The store
    // has logged the reason of each failure.
    if (!failure) {
        impl_->historyFailureSaid = false;
        return;
    }
    if (impl_->historyFailureSaid) return;
    impl_->historyFailureSaid = true;
    showNotification("History Not Saved", "The history cannot be saved: " + *failure, true);
    overlay_.showActionToast("History cannot be saved");
}

void AppState::settingsSaveEnded(const std::optional<std::string>& failure) {
    // As the history's: once while saving keeps failing; a stored setting ends the spell. A setting
    // that was not stored still holds until the application quits.
    if (!failure) {
        impl_->settingsFailureSaid = false;
        return;
    }
    logWarn("A setting could not be stored: " + *failure);
    if (impl_->settingsFailureSaid) return;
    impl_->settingsFailureSaid = true;
    showNotification("Settings Not Saved",
                     "Settings cannot be saved: " + *failure + ". Changes last only until Talvora quits.", true);
    overlay_.showActionToast("Settings cannot be saved");
}

void AppState::keepUnsavedText(const std::string& text) {
    // Neither pasted nor in the history: the clipboard keeps it for the user.
    if (services_.putOnClipboard) services_.putOnClipboard(text);
    logWarn("A transcript that was not pasted could not be stored: it is left on the clipboard");
    overlay_.show("History cannot be saved", OverlayKind::error, true, false, std::string("Copied to Clipboard"));
}

void AppState::rewriteQueueKeepUnsavedText(const std::string& text) { keepUnsavedText(text); }

void AppState::clipboardNotKeptWhole(bool nothingBack) {
    if (nothingBack) {
        logWarn("The clipboard could not be read before pasting: it keeps the dictated text");
        overlay_.show("Clipboard now holds the dictated text", OverlayKind::error, true, false, std::nullopt);
    } else {
        logWarn("The clipboard could be read only in part before pasting: the rest is not restored");
        overlay_.show("Clipboard restored only in part", OverlayKind::error, true, false, std::nullopt);
    }
}

} // namespace talvora
