#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that play a remote service (the model hub, the
// chat service). It runs on a thread of its own, so code under test may block on it. Each
// connection carries one request; the handler decides the answer and how it is delivered.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace talvora::test {

struct HttpRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray path;   // without the query
    QByteArray query;
    QMap<QByteArray, QByteArray> headers; // names lower-cased
    QByteArray body;
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

struct HttpAnswer {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Delivery: send only the first dropAfter body bytes, then close (-1: all).
    qint64 dropAfter = -1;
    // Trickle: send the body in pieces of trickleBytes every trickleMs (0: at once).
    int trickleBytes = 0;
    int trickleMs = 0;
    // Never answer (the client times out); the connection is closed when the server stops.
    bool hang = false;
    // Announce this Content-Length instead of the body's (-1: the body's).
    qint64 contentLength = -1;
};

class LoopbackHttpServer {
public:
    using Handler = std::function<HttpAnswer(const HttpRequest&)>;
    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();

    quint16 port() const { return port_; }
    QString baseUrl() const; // "http://127.0.0.1:<port>/"
    std::vector<HttpRequest> requests() const;
    void clearRequests();

    static HttpAnswer text(int status, const QByteArray& body, const QByteArray& type = "text/plain");
    static HttpAnswer json(int status, const QByteArray& body) { return text(status, body, "application/json"); }

private:
    class Worker;
    friend class Worker;
    void record(const HttpRequest& r);

    Handler handler_;
    quint16 port_ = 0;
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::unique_ptr<Worker> worker_;
};

} // namespace talvora::test
