#include "core/DebouncedSetter.h"

namespace talvora {

DebouncedSetter::DebouncedSetter(std::uint64_t delayNanoseconds, Clock& clock)
    : clock_(clock), delay_(delayNanoseconds) {}

DebouncedSetter::~DebouncedSetter() { flush(); }

void DebouncedSetter::schedule(std::function<void()> action) {
    task_.reset(); // cancels the waiting request
    pending_ = std::move(action);
    // The timer is not destroyed from inside its own callback; the next request or flush replaces it.
    task_ = clock_.singleShot(static_cast<double>(delay_) / 1e9, [this] { runPending(); });
}

void DebouncedSetter::flush() {
    task_.reset();
    runPending();
}

void DebouncedSetter::runPending() {
    auto action = std::move(pending_);
    pending_ = nullptr;
    if (action) action();
}

} // namespace talvora
