#pragma once
// A worker thread with a FIFO task queue. Each engine (speech, streaming preview, voice activity,
// rewrite) owns one, so its work runs strictly in the order it was handed over.

#include "base/Future.h"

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
    // Runs every task still queued, then joins the worker. Run by a task on the worker itself (the
    // task let go of the executor's last owner), it runs the tasks queued behind that one before it
    // returns, and the worker then ends without touching the executor again.
    ~SerialExecutor();

    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> task);

    // Queues a task and returns a future of its result (exceptions travel through the future). The
    // future is ready, and says so (continueOnMain), as soon as the task has run.
    template <class F>
    auto submit(F&& f) -> Future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        struct Job {
            Promise<R> promise;
            std::decay_t<F> fn;
        };
        auto job = std::make_shared<Job>(Job{Promise<R>(), std::forward<F>(f)});
        auto future = job->promise.get_future();
        post([job] { job->promise.fulfil(job->fn); });
        return future;
    }

    // Blocks until every task posted before this call has run. Must not be called from the worker.
    void drain();
    // The same, for at most `seconds`: true when those tasks have run by then.
    bool drainWithin(double seconds);

    // True on this executor's worker thread.
    bool isCurrent() const;

    const std::string& name() const { return name_; }

private:
    // Ready once every task posted before it has run.
    std::future<void> marker();
    // What the worker uses: shared with it, so that it outlives an executor destroyed on the worker.
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void run(std::shared_ptr<Queue> queue, std::string threadName);
    // Takes the next task; false once stopping with nothing left.
    static bool next(Queue& queue, std::function<void()>& task, bool wait);

    std::string name_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::thread worker_;
    std::thread::id workerId_;
};

} // namespace talvora
