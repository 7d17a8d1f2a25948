/*
 * ReadySignal runs one listener once; its mutex guards only its state.
 */
#include "base/Future.h"

namespace talvora {

void ReadySignal::onReady(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!fired_) {
            listener_ = std::move(fn);
            return;
        }
    }
    if (fn) fn();
}

void ReadySignal::fire() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        if (fired_) return;
        fired_ = true;
        listener = std::move(listener_);
        listener_ = nullptr;
    }
    // Called after unlocking, so the listener may call back into this signal.
    if (listener) listener();
}

bool ReadySignal::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

} // namespace talvora
