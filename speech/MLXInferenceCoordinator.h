#pragma once
// Every use of the speech model passes through here, and runs one at a time: a whole-recording
// recognition and a streaming preview cycle never run together, so the CPU serves one job at once.
// That is a choice of scheduling only: each use works in a context of its own on the immutable
// model, and two uses would be correct side by side.

#include <mutex>
#include <utility>

namespace talvora {

class MLXInferenceCoordinator {
public:
    static MLXInferenceCoordinator& shared();

    template <class F>
    auto withInferenceLock(F&& body) -> decltype(body()) {
        std::lock_guard lock(mutex_);
        return body();
    }

private:
    std::mutex mutex_;
};

} // namespace talvora
