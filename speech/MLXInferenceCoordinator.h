#pragma once
// Every use of the speech model passes through here. The model serves one use at a time: a
// whole-recording recognition and a streaming preview cycle never run on it together.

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
