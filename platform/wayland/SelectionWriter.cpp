#include "platform/wayland/SelectionWriter.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace talvora::wayland {

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

} // namespace

SelectionWriter& SelectionWriter::shared() {
    // Never destroyed: its thread may still be writing while the process ends.
    static auto* writer = new SelectionWriter();
    return *writer;
}

SelectionWriter::SelectionWriter(std::size_t maxPipes, double stallSeconds)
    : maxPipes_(maxPipes), stallSeconds_(stallSeconds) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SelectionWriter::~SelectionWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (Pending& p : incoming_) close(p.fd);
    if (wakeFd_ >= 0) close(wakeFd_);
}

std::size_t SelectionWriter::inFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_;
}

bool SelectionWriter::write(int fd, QByteArray bytes) {
    if (fd < 0) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || wakeFd_ < 0 || inFlight_ >= maxPipes_) {
            close(fd);
            return false;
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ++inFlight_;
        incoming_.push_back({fd, std::move(bytes), 0, now()});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake();
    return true;
}

void SelectionWriter::wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void SelectionWriter::run() {
    // A reader that closes its end early would raise SIGPIPE, which ends the process: it is
    // blocked on this thread, and each one raised is taken back after the write that raised it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::vector<Pending> writing;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            for (Pending& p : incoming_) writing.push_back(std::move(p));
            incoming_.clear();
        }
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
        for (const Pending& p : writing) fds.push_back({p.fd, POLLOUT, 0});
        const int ready = poll(fds.data(), fds.size(), writing.empty() ? -1 : 250);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        const double t = now();
        std::size_t finished = 0;
        for (std::size_t i = 0; i < writing.size();) {
            Pending& p = writing[i];
            const short revents = fds[i + 1].revents;
            bool over = false;
            if (revents & (POLLOUT | POLLERR | POLLHUP)) {
                const ssize_t n = p.done < p.bytes.size()
                                      ? ::write(p.fd, p.bytes.constData() + p.done, size_t(p.bytes.size() - p.done))
                                      : 0;
                if (n > 0) {
                    p.done += n;
                    p.lastProgress = t;
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    over = true;
                    if (errno == EPIPE) {
                        const timespec none{0, 0};
                        sigtimedwait(&pipeSignal, nullptr, &none);
                    }
                }
            }
            if (p.done >= p.bytes.size() || t - p.lastProgress > stallSeconds_) over = true;
            if (over) {
                close(p.fd);
                writing[i] = std::move(writing.back());
                fds[i + 1] = fds[writing.size()];
                writing.pop_back();
                ++finished;
                continue;
            }
            ++i;
        }
        if (finished) {
            std::lock_guard<std::mutex> lock(mutex_);
            inFlight_ -= finished;
        }
    }
    for (Pending& p : writing) close(p.fd);
}

} // namespace talvora::wayland
