#include "platform/wayland/PipeTransfer.h"

#include "platform/wayland/SelectionWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace talvora::wayland {

namespace {

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

ClipboardRead readTypePipes(std::vector<TypePipe> pipes, const PipeReadLimits& limits) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.maxSeconds));
    struct Pending {
        QByteArray bytes;
        bool open = true;
        bool dropped = false;
    };
    std::vector<Pending> state(pipes.size());
    for (const TypePipe& p : pipes) setNonBlocking(p.fd);
    std::size_t total = 0;
    ClipboardRead read;
    char buffer[65536];
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < pipes.size(); ++i) {
            if (!state[i].open) continue;
            fds.push_back({pipes[i].fd, POLLIN, 0});
            which.push_back(i);
        }
        if (fds.empty()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int ready = poll(fds.data(), fds.size(), int(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) break;
        for (size_t k = 0; k < fds.size() && ready > 0; ++k) {
            if (!fds[k].revents) continue;
            Pending& s = state[which[k]];
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                total += size_t(n);
                if (total > limits.maxTotalBytes) {
                    // Over the bound: this type is left out whole, the others go on.
                    total -= size_t(s.bytes.size()) + size_t(n);
                    s.bytes.clear();
                    s.open = false;
                    s.dropped = true;
                    continue;
                }
                s.bytes.append(buffer, n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                s.open = false;
            }
        }
    }
    for (size_t i = 0; i < pipes.size(); ++i) {
        close(pipes[i].fd);
        if (state[i].open || state[i].dropped) {
            read.complete = false;
            continue;
        }
        read.formats.emplace_back(QString::fromStdString(pipes[i].type), std::move(state[i].bytes));
    }
    return read;
}

bool writeAndClose(int fd, QByteArray bytes) { return SelectionWriter::shared().write(fd, std::move(bytes)); }

} // namespace talvora::wayland
