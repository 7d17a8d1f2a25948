#include "base/SerialExecutor.h"

#include <chrono>
#include <future>
#include <pthread.h>

namespace talvora {

SerialExecutor::SerialExecutor(std::string name) : name_(std::move(name)) {
    worker_ = std::thread(&SerialExecutor::run, queue_, name_.substr(0, 15));
    workerId_ = worker_.get_id();
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->wake.notify_all();
    if (!worker_.joinable()) return;
    if (worker_.get_id() != std::this_thread::get_id()) {
        worker_.join();
        return;
    }
    // On the worker, inside a task: what is queued behind it runs now, while the executor's owner
    // is still being torn down around it, as it would before a join. The worker then finds the
    // queue stopped and empty, and leaves.
    std::function<void()> task;
    while (next(*queue_, task, false)) {
        task();
        task = nullptr;
    }
    worker_.detach();
}

void SerialExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->tasks.push_back(std::move(task));
    }
    queue_->wake.notify_one();
}

std::future<void> SerialExecutor::marker() {
    // The marker may run after a bounded wait gave up: it owns what it fulfils.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([done] { done->set_value(); });
    return future;
}

void SerialExecutor::drain() { marker().wait(); }

bool SerialExecutor::drainWithin(double seconds) {
    return marker().wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

bool SerialExecutor::isCurrent() const { return std::this_thread::get_id() == workerId_; }

bool SerialExecutor::next(Queue& queue, std::function<void()>& task, bool wait) {
    std::unique_lock lock(queue.mutex);
    if (wait) queue.wake.wait(lock, [&] { return queue.stopping || !queue.tasks.empty(); });
    if (queue.tasks.empty()) return false;
    task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    return true;
}

void SerialExecutor::run(std::shared_ptr<Queue> queue, std::string threadName) {
    pthread_setname_np(pthread_self(), threadName.c_str());
    std::function<void()> task;
    while (next(*queue, task, true)) {
        task();
        task = nullptr; // what the task held goes before the next one is waited for
    }
}

} // namespace talvora
