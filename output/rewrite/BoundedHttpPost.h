#pragma once
// One HTTP/1.1 POST over a socket of its own, on the thread that makes it, read with fixed bounds:
// the answer's head and body each have a size limit that holds while the bytes arrive, and
// abort() (or the destructor) closes the socket at once, so an abandoned request costs nothing
// further however its peer goes on sending. (Qt's own HTTP client reads a head that never ends on
// its network thread, a byte at a time, and an abort queued behind that read never runs.)
//
// Plain http or https (the system's certificates, the host name checked); no redirects are
// followed, no keep-alive (every request has its connection) and no compressed bodies asked for.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class QSslSocket;

namespace talvora {

struct HttpPostAnswer {
    enum class Outcome {
        answered,      // status and body as sent
        tooLarge,      // the body is over its limit (known from its length, or as it arrived)
        transportFail, // no connection, a broken or malformed answer, a head over its limit
    };
    Outcome outcome = Outcome::transportFail;
    int status = 0;
    QByteArray body;
    std::string error; // for transportFail
};

class BoundedHttpPost {
public:
    static constexpr size_t maxHeadBytes = 64 * 1024;

    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using Done = std::function<void(HttpPostAnswer)>;

    // Starts at once; `done` runs later on this thread, exactly once unless the request is
    // aborted or destroyed first. `done` may destroy this object.
    BoundedHttpPost(const QUrl& url, const Headers& headers, QByteArray body, size_t maxBodyBytes, Done done);
    ~BoundedHttpPost();

    BoundedHttpPost(const BoundedHttpPost&) = delete;
    BoundedHttpPost& operator=(const BoundedHttpPost&) = delete;

    // Closes the connection now; `done` is not called.
    void abort();

private:
    struct Reader;
    void readAvailable();
    void closed();
    void finish(HttpPostAnswer answer);

    std::unique_ptr<QSslSocket> socket_;
    std::unique_ptr<Reader> reader_;
    QByteArray request_;
    Done done_;
    std::shared_ptr<bool> wanted_ = std::make_shared<bool>(true); // false once aborted
};

} // namespace talvora
