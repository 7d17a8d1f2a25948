#pragma once
// Plain HTTP GETs for worker threads: each call runs its own event loop on the calling thread until
// the reply is done. Redirects are followed here (up to 10, across hosts) so that request headers
// such as Range go along to the new address.
//
// Only HTTPS is spoken, and a redirect never leaves it; plain HTTP is allowed only to this machine's
// loopback address (local test servers), and from there only to loopback or HTTPS again.

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace talvora {

struct HttpResult {
    int status = 0; // 0 when no HTTP answer arrived
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body; // only when no body sink was given
    bool cancelled = false;
    bool sinkFailed = false;
    bool pastDeadline = false; // the whole call took longer than its deadline (error is TimeoutError)
    bool stalled = false;      // the peer sent nothing for the call's timeoutMs (error is TimeoutError)

    QByteArray header(const QByteArray& name) const;
};

class BlockingHttp {
public:
    BlockingHttp();
    ~BlockingHttp();

    // Decides, from the status and headers of the final (non-redirect) answer, whether the body
    // goes to the sink. Returning false aborts the transfer after the headers.
    using AcceptFn = std::function<bool(int status, const HttpResult& head)>;
    // Receives body bytes; returning false aborts the transfer (sinkFailed is then set).
    using SinkFn = std::function<bool(const char* data, qint64 size)>;

    // Whether a request may go to `to`, reached from `from` by a redirect (from empty: the first
    // request).
    static bool isAllowedAddress(const QUrl& to, const QUrl& from = {});

    // timeoutMs bounds each silence of the peer; deadlineMs, when above 0, the whole call, redirects
    // included, however the peer paces its bytes. cancel, when given, is looked at between bytes
    // and every 50 ms while none arrive.
    HttpResult get(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers, int timeoutMs,
                   const std::atomic<bool>* cancel = nullptr, AcceptFn accept = nullptr, SinkFn sink = nullptr,
                   int deadlineMs = 0);

private:
    std::unique_ptr<QNetworkAccessManager> nam_;
};

} // namespace talvora
