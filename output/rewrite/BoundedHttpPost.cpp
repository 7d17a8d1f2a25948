/*
 * Sends one HTTP/1.1 POST over a Qt socket and reads the answer with a small incremental parser.
 * The constructor builds the whole request text up front, connects the socket's signals and queues
 * the connect for a later turn of the event loop. Each readyRead drains the socket into Reader, a
 * state machine that moves from the head to a body sized by Content-Length, by chunks, or until
 * the connection ends. readAvailable and closed turn the reader's state or fault into an
 * HttpPostAnswer. finish aborts the socket before calling `done`, and the handlers check socket_
 * so that nothing runs once a request has ended.
 */
#include "output/rewrite/BoundedHttpPost.h"

#include <QSslSocket>
#include <algorithm>
#include <charconv>
#include <optional>

namespace talvora {

namespace {

// Bytes taken from the socket at a time; Qt's socket holds no more than this before we read it.
constexpr qint64 readChunk = 64 * 1024;
// The longest chunk size line, chunk end line or trailer line accepted, its line break included; a
// longer one counts as malformed.
constexpr size_t maxChunkLineBytes = 1024;

// Parses the whole trimmed text as an unsigned number, so "1a" in base 16 gives 26, while "1a x",
// an empty text, a sign or an overflow give nullopt.
std::optional<unsigned long long> number(QByteArrayView text, int base) {
    text = text.trimmed();
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    if (text.isEmpty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

} // namespace

// The answer as it arrives: its head (status line and header fields, up to the empty line), then
// its body by Content-Length, by chunks, or up to the connection's end.
struct BoundedHttpPost::Reader {
    // head reads the status line and fields; chunkSize, chunkEnd and trailer each read one line;
    // lengthBody, chunkData and untilClose take body bytes; done ignores anything further.
    enum class Step { head, lengthBody, chunkSize, chunkData, chunkEnd, trailer, untilClose, done };
    enum class Fault { none, malformed, headTooLarge, bodyTooLarge };

    explicit Reader(size_t maxBody) : maxBody(maxBody) {}

    size_t maxBody;
    Step step = Step::head;
    Fault fault = Fault::none;
    QByteArray line; // the head, or a chunk's size line or a trailer line so far
    int status = 0;
    QByteArray body;
    // Counts down while body bytes are taken; it is set from Content-Length or from a chunk's size
    // line.
    unsigned long long left = 0; // of the body or the chunk

    bool failed() const { return fault != Fault::none; }

    // One buffer may span several steps, for example the end of the head plus part of the body, so
    // each pass consumes only what the current step wants and loops on the rest. Bytes after done
    // or after a fault are dropped.
    void feed(const char* data, qint64 size) {
        qint64 at = 0;
        while (at < size && step != Step::done && !failed()) {
            switch (step) {
            case Step::head: at += head(data + at, size - at); break;
            case Step::lengthBody:
            case Step::chunkData: {
                // Takes no more than is left and no more than was given: with left = 10 and 25
                // bytes given, 10 are taken and the next 15 go to the next step.
                const qint64 n = qint64(std::min<unsigned long long>(left, size - at));
                if (!take(data + at, n)) return;
                at += n;
                left -= n;
                // A Content-Length body ends the answer, but chunk data must still be followed by
                // its line break, which chunkEnd checks.
                if (left == 0) step = step == Step::lengthBody ? Step::done : Step::chunkEnd;
                break;
            }
            case Step::untilClose: {
                if (!take(data + at, size - at)) return;
                at = size;
                break;
            }
            case Step::chunkSize:
            case Step::chunkEnd:
            case Step::trailer: at += chunkLine(data + at, size - at); break;
            case Step::done: break;
            }
        }
    }

    // The connection ended: a body read up to its end is complete; anything else broke off.
    bool endOfStream() {
        // Only a body with no stated length is complete at the connection's end; a length or
        // chunked body broken off stays unfinished.
        if (step == Step::untilClose) step = Step::done;
        return step == Step::done;
    }

private:
    // The limit is checked before appending, so the body never grows past maxBody: with a limit of
    // 100, 95 bytes held and 10 arriving, nothing is appended and the fault is set.
    bool take(const char* data, qint64 n) {
        if (body.size() + size_t(n) > maxBody) {
            fault = Fault::bodyTooLarge;
            return false;
        }
        body.append(data, n);
        return true;
    }

    qint64 head(const char* data, qint64 size) {
        // Up to the empty line; the search starts a little before the new bytes, where it may begin.
        const qsizetype from = std::max<qsizetype>(0, line.size() - 3);
        const qint64 room = qint64(maxHeadBytes) - line.size();
        // At most one byte more than the head may still hold is appended, so an endless head goes
        // over maxHeadBytes and faults instead of growing without bound.
        const qint64 n = std::min(size, std::max<qint64>(room, 0) + 1);
        line.append(data, n);
        const qsizetype end = line.indexOf("\r\n\r\n", from);
        if (end < 0) {
            if (line.size() > qsizetype(maxHeadBytes)) fault = Fault::headTooLarge;
            return n;
        }
        // Only the bytes of this call up to the blank line belong to the head. With 50 bytes held,
        // 100 appended and the terminator found at 120, the head ends at 124, and 26 of the new
        // bytes are left for the body, so 74 are used.
        const qint64 used = n - (line.size() - (end + 4));
        const QByteArray text = line.left(end);
        // line is emptied here because the chunk steps reuse it.
        line.clear();
        readHead(text);
        return used;
    }

    void readHead(const QByteArray& text) {
        const QList<QByteArray> lines = text.split('\n');
        const QByteArray first = lines.first().trimmed();
        // Expects "HTTP/1.x NNN", for example "HTTP/1.1 200 OK", where characters 9 to 11 are the
        // code.
        if (!first.startsWith("HTTP/1.") || first.size() < 12 || first.at(8) != ' ') {
            fault = Fault::malformed;
            return;
        }
        const auto code = number(first.mid(9, 3), 10);
        if (!code || *code < 100 || *code > 999) {
            fault = Fault::malformed;
            return;
        }
        status = int(*code);
        // line was already cleared, so the next head is parsed from scratch; a 100 Continue is
        // skipped this way.
        if (status >= 100 && status < 200) { // an interim answer: the real one follows
            step = Step::head;
            return;
        }
        std::optional<unsigned long long> length;
        bool chunked = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray& field = lines[i];
            const qsizetype colon = field.indexOf(':');
            if (colon <= 0) {
                fault = Fault::malformed;
                return;
            }
            const QByteArray name = field.left(colon).trimmed().toLower();
            const QByteArray value = field.mid(colon + 1).trimmed();
            if (name == "content-length") {
                // With repeated Content-Length fields the last valid one counts, and any invalid
                // one fails the answer.
                length = number(value, 10);
                if (!length) {
                    fault = Fault::malformed;
                    return;
                }
            } else if (name == "transfer-encoding") {
                chunked = value.toLower().endsWith("chunked");
            }
        }
        // 204 and 304 carry no body whatever their fields say, and chunked encoding is chosen over
        // a stated length.
        if (status == 204 || status == 304) {
            step = Step::done;
        } else if (chunked) {
            step = Step::chunkSize;
        } else if (length) {
            // A stated length over the limit fails before a single body byte is read.
            if (*length > maxBody) {
                fault = Fault::bodyTooLarge;
                return;
            }
            left = *length;
            step = left == 0 ? Step::done : Step::lengthBody;
        } else {
            step = Step::untilClose;
        }
    }

    // A chunk's size line, the line break after its data, or a trailer line.
    qint64 chunkLine(const char* data, qint64 size) {
        // Takes up to and including the next line break. A line split across reads is kept in
        // `line` until its break arrives.
        const char* nl = static_cast<const char*>(memchr(data, '\n', size_t(size)));
        const qint64 n = nl ? qint64(nl - data) + 1 : size;
        line.append(data, n);
        if (size_t(line.size()) > maxChunkLineBytes) {
            fault = Fault::malformed;
            return n;
        }
        if (!nl) return n;
        const QByteArray text = line.trimmed();
        line.clear();
        if (step == Step::chunkEnd) {
            if (!text.isEmpty()) fault = Fault::malformed;
            step = Step::chunkSize;
        } else if (step == Step::trailer) {
            if (text.isEmpty()) step = Step::done;
        } else {
            // Chunk extensions after ';' are ignored, and the size is hexadecimal.
            const qsizetype semicolon = text.indexOf(';');
            const auto chunk = number(semicolon < 0 ? text : text.left(semicolon), 16);
            if (!chunk) {
                fault = Fault::malformed;
            } else if (*chunk > maxBody - size_t(body.size())) {
                fault = Fault::bodyTooLarge;
            } else {
                left = *chunk;
                // A zero-size chunk ends the data, and trailer lines are then read and discarded
                // up to the blank line.
                step = left == 0 ? Step::trailer : Step::chunkData;
            }
        }
        return n;
    }
};

BoundedHttpPost::BoundedHttpPost(const QUrl& url, const Headers& headers, QByteArray body, size_t maxBodyBytes,
                                 Done done)
    : socket_(std::make_unique<QSslSocket>()), reader_(std::make_unique<Reader>(maxBodyBytes)), done_(std::move(done)) {
    // Any scheme other than https is sent in plain text, to port 80 unless the URL names a port.
    const bool tls = url.scheme() == QLatin1String("https");
    const quint16 port = quint16(url.port(tls ? 443 : 80));
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal is bracketed in the Host field, and the port appears there only when the URL
    // states one.
    if (host.contains(':')) host = '[' + host + ']';
    if (url.port() != -1) host += ':' + QByteArray::number(port);
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();

    // Caller headers are copied verbatim. Because identity encoding and Connection: close are
    // asked for, the reader needs no decompression and may read a body until the connection ends.
    request_ = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers) request_ += name + ": " + value + "\r\n";
    request_ += "Content-Length: " + QByteArray::number(body.size()) +
                "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n" + body;

    socket_->setReadBufferSize(readChunk);
    QSslSocket* s = socket_.get();
    const auto send = [this] {
        if (socket_) socket_->write(request_);
    };
    // For https the request is written only after the handshake; the socket_ check skips the write
    // after an abort.
    QObject::connect(s, tls ? &QSslSocket::encrypted : &QSslSocket::connected, s, send);
    QObject::connect(s, &QSslSocket::readyRead, s, [this] { readAvailable(); });
    QObject::connect(s, &QSslSocket::disconnected, s, [this] { closed(); });
    QObject::connect(s, &QSslSocket::errorOccurred, s, [this](QAbstractSocket::SocketError error) {
        if (!socket_) return;
        // A peer closing the connection is a normal end: the remaining bytes are read and closed()
        // decides whether the answer was complete.
        if (error == QAbstractSocket::RemoteHostClosedError) {
            readAvailable();
            closed();
            return;
        }
        HttpPostAnswer failed;
        failed.error = socket_->errorString().toStdString();
        finish(std::move(failed));
    });
    // On a later turn of the loop, so `done` never runs inside the constructor.
    QMetaObject::invokeMethod(
        s,
        [s, tls, name = url.host(), port, wanted = wanted_] {
            // The lambda holds its own share of the flag and not `this`, so abort() can stop the
            // connect without the lambda touching the object.
            if (!*wanted) return; // aborted before it began
            if (tls)
                s->connectToHostEncrypted(name, port);
            else
                s->connectToHost(name, port);
        },
        Qt::QueuedConnection);
}

// Aborting here means `done` never runs for a destroyed request.
BoundedHttpPost::~BoundedHttpPost() { abort(); }

// Can be called repeatedly: releasing socket_ makes every later handler and call return at once,
// and disconnecting all the socket's connections stops lambdas that capture `this` from running.
// deleteLater is used because abort may run inside one of the socket's own signals.
void BoundedHttpPost::abort() {
    if (!socket_) return;
    *wanted_ = false;
    QSslSocket* s = socket_.release();
    QObject::disconnect(s, nullptr, nullptr, nullptr);
    s->abort(); // the descriptor is closed here, not at a later turn of a loop
    s->deleteLater();
}

void BoundedHttpPost::readAvailable() {
    char buf[16 * 1024];
    // Drains in 16 KiB pieces until the socket is empty, the reader has finished, or it has
    // failed.
    while (socket_ && !reader_->failed() && reader_->step != Reader::Step::done) {
        const qint64 n = socket_->read(buf, sizeof buf);
        if (n <= 0) break;
        reader_->feed(buf, n);
    }
    if (!socket_) return;
    HttpPostAnswer answer;
    switch (reader_->fault) {
    case Reader::Fault::none:
        // An answer that is not yet complete and has no fault waits for the next readyRead.
        if (reader_->step != Reader::Step::done) return;
        answer.outcome = HttpPostAnswer::Outcome::answered;
        answer.status = reader_->status;
        answer.body = std::move(reader_->body);
        break;
    // An oversize body is reported as tooLarge, while head and syntax faults keep the default
    // transportFail with a message.
    case Reader::Fault::bodyTooLarge: answer.outcome = HttpPostAnswer::Outcome::tooLarge; break;
    case Reader::Fault::headTooLarge: answer.error = "The answer's header is too long"; break;
    case Reader::Fault::malformed: answer.error = "The answer is not valid HTTP"; break;
    }
    finish(std::move(answer));
}

void BoundedHttpPost::closed() {
    if (!socket_) return;
    // Reads what is left first; that read may already finish the request and clear socket_, hence
    // the second check.
    readAvailable();
    if (!socket_) return;
    HttpPostAnswer answer;
    if (reader_->endOfStream()) {
        answer.outcome = HttpPostAnswer::Outcome::answered;
        answer.status = reader_->status;
        answer.body = std::move(reader_->body);
    } else {
        answer.error = "The connection closed before the answer was complete";
    }
    finish(std::move(answer));
}

void BoundedHttpPost::finish(HttpPostAnswer answer) {
    // Aborts before calling, so no later signal can produce a second answer. done_ is moved into a
    // local so that it survives if the call destroys this object, and a second finish finds it
    // empty.
    abort();
    Done done = std::move(done_);
    if (done) done(std::move(answer)); // may destroy this object
}

} // namespace talvora
