#pragma once
// Another client that owns an X selection and serves the targets it is given, each with its bytes
// (8-bit items, or 32-bit ones for values that are not bytes) and an optional delay before it
// answers, on a connection and a thread of its own; TARGETS and TIMESTAMP are answered as owners
// do. It keeps the selection until someone takes it over or it goes.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace talvora::test {

struct FakeTarget {
    QString name;
    QByteArray bytes;
    int delayMs = 0; // before answering a request for it
    int format = 8;  // 32: the bytes are longs (atoms, numbers)
};

class FakeX11ClipboardOwner {
public:
    explicit FakeX11ClipboardOwner(std::vector<FakeTarget> targets, const char* selection = "CLIPBOARD");
    ~FakeX11ClipboardOwner();

    // The selection is ours (false when the display could not be opened).
    bool owning() const { return owning_; }

private:
    void serve();

    std::vector<FakeTarget> targets_;
    std::string selection_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> owning_{false};
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

} // namespace talvora::test
