#pragma once
// What the tests on the harness's PulseAudio server do beside the code under test: run pactl
// and read what it prints, and write samples into a pipe source's FIFO or empty it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace talvora::test {

// What the shell command prints, without its trailing blanks and line breaks.
inline std::string commandOutput(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Writes all samples (s16) into a FIFO that the server holds open; false after 5 s without progress.
inline bool writeToFifo(const std::string& fifo, const std::vector<std::int16_t>& samples) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const char* p = reinterpret_cast<const char*>(samples.data());
    size_t left = samples.size() * 2;
    for (int idle = 0; left > 0 && idle < 2500;) {
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            idle = 0;
        } else {
            ++idle;
            usleep(2000);
        }
    }
    ::close(fd);
    return left == 0;
}

// Throws away what is waiting in the FIFO (nobody records at that moment).
inline void drainFifo(const std::string& fifo) {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {}
    ::close(fd);
}

} // namespace talvora::test
