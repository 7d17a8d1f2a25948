#include "support/LoopbackHttpServer.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <future>

namespace talvora::test {

class LoopbackHttpServer::Worker {
public:
    explicit Worker(LoopbackHttpServer* owner) : owner_(owner) {
        // The promise lives on this frame; capturing it by reference holds because port.get()
        // blocks until run() has set the value.
        std::promise<quint16> ready;
        auto port = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        owner_->port_ = port.get();
    }
    ~Worker() {
        // Queued, so quit runs on the worker thread inside its own loop.
        if (loop_) QMetaObject::invokeMethod(loop_, "quit", Qt::QueuedConnection);
        thread_.join();
    }

private:
    void run(std::promise<quint16>& ready) {
        QEventLoop loop;
        QTcpServer server;
        // Port 0 lets the system pick a free port, which serverPort() then reports.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket* socket = server.nextPendingConnection()) serve(socket);
        });
        loop_ = &loop;
        ready.set_value(server.serverPort());
        loop.exec();
        loop_ = nullptr;
        // Sockets still open when the loop ends are children of the server; aborting them drops
        // their connections before the server and loop go out of scope.
        const auto sockets = server.findChildren<QTcpSocket*>();
        for (QTcpSocket* s : sockets) s->abort();
    }

    void serve(QTcpSocket* socket) {
        // Bytes arrive in pieces; the shared buffer collects them across readyRead calls until the
        // headers and body are complete.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            *buffer += socket->readAll();
            int headerEnd = buffer->indexOf("\r\n\r\n");
            if (headerEnd < 0) return;
            HttpRequest request;
            // Splitting on '\n' and trimming each part also removes the '\r' before each newline.
            QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
            QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            int q = request.target.indexOf('?');
            request.path = q < 0 ? request.target : request.target.left(q);
            request.query = q < 0 ? QByteArray() : request.target.mid(q + 1);
            for (int i = 1; i < lines.size(); ++i) {
                int colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            // A missing content-length reads as 0, so a request without one is complete at the
            // blank line.
            qint64 length = request.header("content-length").toLongLong();
            // With the blank line ending at byte 100 and a length of 5, the request waits until
            // the buffer holds 109 bytes.
            if (buffer->size() - (headerEnd + 4) < length) return;
            request.body = buffer->mid(headerEnd + 4, length);
            buffer->clear();
            // Bytes that arrive after the first request on this connection are ignored.
            QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
            owner_->record(request);
            // The handler runs on the worker thread, not the test's.
            answer(socket, owner_->handler_(request));
        });
    }

    static QByteArray reason(int status) {
        switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 302: return "Found";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        default: return "Status";
        }
    }

    void answer(QTcpSocket* socket, const HttpAnswer& a) {
        // A hanging answer sends nothing and leaves the connection open until the client closes it
        // or the server stops.
        if (a.hang) return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " " + reason(a.status) + "\r\n";
        for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
        // contentLength replaces the real size in the header, so the header can promise more bytes
        // than are sent.
        qint64 length = a.contentLength >= 0 ? a.contentLength : a.body.size();
        head += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
        // dropAfter 10 on a 100-byte body writes 10 bytes after a header still saying 100.
        QByteArray body = a.dropAfter >= 0 ? a.body.left(a.dropAfter) : a.body;
        socket->write(head);
        // Every trickleMs the timer writes the next trickleBytes; the tick after the last piece
        // closes the connection. The guard stops a tick from using a socket that has been deleted.
        // A trickled body closes gracefully even when dropAfter cut it short.
        if (a.trickleBytes > 0 && a.trickleMs > 0) {
            auto rest = std::make_shared<QByteArray>(body);
            auto timer = new QTimer(socket);
            QPointer<QTcpSocket> guard(socket);
            QObject::connect(timer, &QTimer::timeout, socket, [guard, rest, timer, a] {
                if (!guard) return;
                if (rest->isEmpty()) {
                    timer->stop();
                    guard->disconnectFromHost();
                    return;
                }
                guard->write(rest->left(a.trickleBytes));
                rest->remove(0, a.trickleBytes);
            });
            timer->start(a.trickleMs);
            return;
        }
        socket->write(body);
        if (a.dropAfter >= 0) {
            // Flushing first makes the partial body leave before the abort resets the connection.
            socket->flush();
            socket->abort();
            return;
        }
        socket->disconnectFromHost();
    }

    LoopbackHttpServer* owner_;
    std::thread thread_;
    QEventLoop* loop_ = nullptr;
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    worker_ = std::make_unique<Worker>(this);
}

// Stopping the worker in the body joins its thread before handler_ and the recorded requests are
// destroyed.
LoopbackHttpServer::~LoopbackHttpServer() { worker_.reset(); }

QString LoopbackHttpServer::baseUrl() const { return QString("http://127.0.0.1:%1/").arg(port_); }

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackHttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void LoopbackHttpServer::record(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
}

// Builds an answer with the status, the body and a Content-Type header of the given type.
HttpAnswer LoopbackHttpServer::text(int status, const QByteArray& body, const QByteArray& type) {
    HttpAnswer a;
    a.status = status;
    a.body = body;
    a.headers.append({"Content-Type", type});
    return a;
}

} // namespace talvora::test
