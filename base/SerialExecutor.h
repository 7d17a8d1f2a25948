#pragma once
// A worker thread with a FIFO task queue. Each engine (speech, streaming preview, voice activity,
// rewrite) owns one, so its work runs strictly in the order it was handed over.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace talvora {

class SerialExecutor {
public:
    explicit SerialExecutor(std::string name);
    // Runs every task still queued, then joins the worker.
    ~SerialExecutor();

    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> task);

    // Queues a task and returns a future of its result (exceptions travel through the future).
    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

    // Blocks until every task posted before this call has run. Must not be called from the worker.
    void drain();

    // True on this executor's worker thread.
    bool isCurrent() const;

    const std::string& name() const { return name_; }

private:
    void run();

    std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace talvora
