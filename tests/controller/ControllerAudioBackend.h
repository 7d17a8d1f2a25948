#pragma once
// A sound server in memory for tests that start capture from a worker thread: sources to list,
// streams whose opening can be made to fail or to wait until released, streams whose closing can
// be made to wait, streams the server ends, and blocks (or parts of one) delivered by hand. Safe
// to call from any thread.

#include "platform/AudioInputBackend.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace talvora::test {

class ControllerAudioBackend : public AudioInputBackend {
public:
    struct Stream : AudioInputStream {
        ControllerAudioBackend* owner;
        explicit Stream(ControllerAudioBackend* o) : owner(o) {}
        ~Stream() override {
            std::unique_lock lock(owner->mutex_);
            if (owner->holdingCloses_) {
                ++owner->waitingCloses_;
                owner->cv_.wait(lock, [this] { return !owner->holdingCloses_; });
                --owner->waitingCloses_;
            }
            owner->handler_ = nullptr;
            owner->onEnd_ = nullptr;
            owner->endedHandler_ = nullptr;
            owner->pending_.clear(); // what it had not handed over goes with it
        }
        void deliverPending() override {
            BlockHandler h;
            std::vector<float> part;
            {
                std::lock_guard lock(owner->mutex_);
                part = std::move(owner->pending_);
                owner->pending_.clear();
                h = owner->handler_ ? owner->handler_ : owner->endedHandler_;
            }
            if (h && !part.empty()) h(part.data(), part.size(), 16000);
        }
    };

    ControllerAudioBackend() {
        sources_ = {{7, "mic.a", "Mic A", true, false, 1, 16000}, {9, "mic.b", "Mic B", false, false, 1, 16000}};
    }

    void setSources(std::vector<AudioSourceInfo> s) {
        std::lock_guard lock(mutex_);
        sources_ = std::move(s);
    }
    // Opening fails with this text (empty: succeeds).
    void failOpens(std::string error) {
        std::lock_guard lock(mutex_);
        failWith_ = std::move(error);
    }
    // Opening this source fails (it is listed, but the server cannot record from it); nullopt:
    // every source opens again.
    void failOpensOf(std::optional<std::uint32_t> index) {
        std::lock_guard lock(mutex_);
        if (index)
            failingSources_.insert(*index);
        else
            failingSources_.clear();
    }
    // Opening waits until release() (or holdOpens(false)).
    void holdOpens(bool hold) {
        std::lock_guard lock(mutex_);
        holding_ = hold;
        released_ = !hold;
        cv_.notify_all();
    }
    // Closing a stream waits until holdCloses(false).
    void holdCloses(bool hold) {
        std::lock_guard lock(mutex_);
        holdingCloses_ = hold;
        cv_.notify_all();
    }
    int waitingCloses() const {
        std::lock_guard lock(mutex_);
        return waitingCloses_;
    }
    // The server ends the open stream (its source removed, or the connection broken); false when
    // no stream is open. What the stream received and has not handed over stays with it.
    bool endStream(AudioStreamEnd why, const std::string& error = "Entity killed") {
        StreamEndHandler fn;
        {
            std::lock_guard lock(mutex_);
            fn = std::move(onEnd_);
            onEnd_ = nullptr;
            endedHandler_ = std::move(handler_);
            handler_ = nullptr;
        }
        if (!fn) return false;
        fn(why, error);
        return true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // How many times the device list has been read.
    int listings() const {
        std::lock_guard lock(mutex_);
        return listings_;
    }
    int opens() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(opened_.size());
    }
    int waitingOpens() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    std::vector<std::optional<std::uint32_t>> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    bool streaming() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(handler_);
    }
    // Samples the open stream has received but not yet handed over (part of a block): they come
    // with the next deliverPending, or are lost when the stream closes first.
    bool receivePart(const std::vector<float>& samples) {
        std::lock_guard lock(mutex_);
        if (!handler_) return false;
        pending_.insert(pending_.end(), samples.begin(), samples.end());
        return true;
    }
    // One block of 16 kHz mono samples into the open stream; false when none is open.
    bool deliver(const std::vector<float>& block) {
        BlockHandler h;
        {
            std::lock_guard lock(mutex_);
            h = handler_;
        }
        if (!h) return false;
        h(block.data(), block.size(), 16000);
        return true;
    }
    void fireDeviceChange() {
        std::map<int, std::function<void()>> copy;
        {
            std::lock_guard lock(mutex_);
            copy = listeners_;
        }
        for (auto& [t, fn] : copy) fn();
    }

    std::optional<std::vector<AudioSourceInfo>> listSources() override {
        std::lock_guard lock(mutex_);
        ++listings_;
        return sources_;
    }
    std::optional<AudioStreamFormat> sourceFormat(std::optional<std::uint32_t> index, std::string& error) override {
        std::lock_guard lock(mutex_);
        for (auto& s : sources_)
            if (index ? s.index == *index : s.isDefault) return AudioStreamFormat{double(s.sampleRate), s.channels};
        error = "no such source";
        return std::nullopt;
    }
    std::unique_ptr<AudioInputStream> openStream(std::optional<std::uint32_t> index, BlockHandler onBlock,
                                                 std::string& error, int& code) override {
        return openWatchedStream(index, std::move(onBlock), nullptr, error, code);
    }
    std::unique_ptr<AudioInputStream> openWatchedStream(std::optional<std::uint32_t> index, BlockHandler onBlock,
                                                        StreamEndHandler onEnd, std::string& error,
                                                        int& code) override {
        std::unique_lock lock(mutex_);
        if (holding_) {
            ++waiting_;
            cv_.wait(lock, [this] { return released_; });
            --waiting_;
            released_ = !holding_;
        }
        opened_.push_back(index);
        if (!failWith_.empty() || (index && failingSources_.count(*index))) {
            error = failWith_.empty() ? "Cannot record from this source" : failWith_;
            code = 1;
            return nullptr;
        }
        handler_ = std::move(onBlock);
        onEnd_ = std::move(onEnd);
        endedHandler_ = nullptr;
        pending_.clear();
        return std::make_unique<Stream>(this);
    }
    int addDeviceListListener(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        listeners_[next_] = std::move(fn);
        return next_++;
    }
    void removeDeviceListListener(int token) override {
        std::lock_guard lock(mutex_);
        listeners_.erase(token);
    }
    int deviceListListenerCount() const override {
        std::lock_guard lock(mutex_);
        return static_cast<int>(listeners_.size());
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<AudioSourceInfo> sources_;
    std::string failWith_;
    std::set<std::uint32_t> failingSources_;
    bool holding_ = false;
    bool released_ = true;
    int waiting_ = 0;
    std::vector<std::optional<std::uint32_t>> opened_;
    BlockHandler handler_;
    BlockHandler endedHandler_;  // of a stream the server ended, until it is closed
    std::vector<float> pending_; // received by the open (or ended) stream, not handed over
    StreamEndHandler onEnd_;
    bool holdingCloses_ = false;
    int waitingCloses_ = 0;
    std::map<int, std::function<void()>> listeners_;
    int next_ = 1;
    int listings_ = 0;
};

} // namespace talvora::test
