#pragma once
// The one writer of everything we serve on a Wayland selection: every client that asks for a type
// gives us a pipe, and the bytes go into it from a single thread that serves all pipes at once
// with non-blocking writes. At most `maxPipes` are open at a time, whatever a peer asks: a pipe
// beyond that is closed at once (its reader sees an empty answer), so a client asking thousands of
// times costs neither threads nor descriptors. A reader that takes nothing for `stallSeconds` is
// given up; one gone (a closed pipe) ends its write quietly.

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace talvora::wayland {

class SelectionWriter {
public:
    static constexpr std::size_t maxPipes = 32;
    static constexpr double stallSeconds = 5.0;

    // The process's writer (its thread starts with the first write).
    static SelectionWriter& shared();

    explicit SelectionWriter(std::size_t maxPipes = SelectionWriter::maxPipes,
                             double stallSeconds = SelectionWriter::stallSeconds);
    ~SelectionWriter();
    SelectionWriter(const SelectionWriter&) = delete;
    SelectionWriter& operator=(const SelectionWriter&) = delete;

    // Takes the descriptor (always: it is closed here or once written). False when it was refused
    // because `maxPipes` are being written.
    bool write(int fd, QByteArray bytes);
    // Pipes being written now.
    std::size_t inFlight() const;

private:
    struct Pending {
        int fd = -1;
        QByteArray bytes;
        qsizetype done = 0;
        double lastProgress = 0;
    };
    void run();
    void wake();

    const std::size_t maxPipes_;
    const double stallSeconds_;
    mutable std::mutex mutex_;
    std::vector<Pending> incoming_;
    std::size_t inFlight_ = 0;
    bool stopping_ = false;
    int wakeFd_ = -1;
    std::thread thread_;
};

} // namespace talvora::wayland
