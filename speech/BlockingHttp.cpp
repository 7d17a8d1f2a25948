/*
 * Runs blocking GETs: each hop checks the address, sends a request with manual redirects, identity
 * encoding and the caller's headers, then spins a local event loop. decide records the status and
 * headers once, and drain moves the body to the sink or into body. A 50 ms cancel poll and an
 * overall deadline timer abort the reply from outside. After the loop the outcome is classified,
 * and a permitted Location starts the next hop.
 */
#include "speech/BlockingHttp.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <cstdint>

namespace talvora {

// The first header whose name matches ignoring case wins; no match gives an empty array.
QByteArray HttpResult::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

namespace {

bool isLoopbackHttp(const QUrl& url) {
    if (url.scheme().compare("http", Qt::CaseInsensitive) != 0) return false;
    const QString host = url.host();
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// Whether the answer promised more body bytes than arrived. Only a plain (not re-encoded) body
// can be measured against its Content-Length.
bool bodyCutShort(const QNetworkReply& reply, qint64 delivered) {
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    // A re-encoded body's Content-Length counts encoded bytes, which the delivered count need not
    // match.
    if (!encoding.isEmpty() && encoding != "identity") return false;
    bool ok = false;
    const qint64 promised = reply.rawHeader("Content-Length").trimmed().toLongLong(&ok);
    // A missing or unparsable Content-Length leaves ok false, so the body is not reported short;
    // 600 bytes delivered against a promised 1000 is reported short.
    return ok && delivered < promised;
}

bool isHttps(const QUrl& url) {
    // An empty host is refused, so an https URL without an authority does not pass.
    return url.scheme().compare("https", Qt::CaseInsensitive) == 0 && !url.host().isEmpty();
}

HttpResult refused(const QUrl& url) {
    HttpResult r;
    r.error = QNetworkReply::InsecureRedirectError;
    // User info and the query are dropped so credentials or tokens in the URL stay out of the
    // error text.
    r.errorString = "Refused to fetch a non-HTTPS address: " + url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
    return r;
}

} // namespace

bool BlockingHttp::isAllowedAddress(const QUrl& to, const QUrl& from) {
    if (!to.isValid()) return false;
    if (isHttps(to)) return true;
    // Plain HTTP: loopback only, and never after HTTPS.
    return isLoopbackHttp(to) && (from.isEmpty() || isLoopbackHttp(from));
}

BlockingHttp::BlockingHttp() : nam_(std::make_unique<QNetworkAccessManager>()) {}
BlockingHttp::~BlockingHttp() = default;

HttpResult BlockingHttp::get(const QUrl& startUrl, const QList<QPair<QByteArray, QByteArray>>& headers, int timeoutMs,
                             const std::atomic<bool>* cancel, AcceptFn accept, SinkFn sink, int deadlineMs) {
    // deadlineMs of 0 or below leaves the whole call unbounded.
    const QDeadlineTimer deadline =
        deadlineMs > 0 ? QDeadlineTimer(deadlineMs) : QDeadlineTimer(QDeadlineTimer::Forever);
    auto pastDeadline = [deadlineMs] {
        HttpResult r;
        r.pastDeadline = true;
        r.error = QNetworkReply::TimeoutError;
        r.errorString = "No complete answer within " + QString::number(deadlineMs / 1000.0) + " s";
        return r;
    };
    QUrl url = startUrl;
    if (!isAllowedAddress(url)) return refused(url);
    // Hop 0 is the first request, so at most 10 redirects are followed; an eleventh redirect
    // answer ends the loop with TooManyRedirectsError.
    for (int hop = 0; hop <= 10; ++hop) {
        if (deadline.hasExpired()) return pastDeadline();
        QNetworkRequest request(url);
        // Manual redirects let each Location pass isAllowedAddress and keep the caller's headers.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(timeoutMs);
        // Byte offsets must mean bytes of the file, never of a compressed encoding.
        request.setRawHeader("Accept-Encoding", "identity");
        // Set after the default, so a caller's Accept-Encoding replaces identity.
        for (const auto& [key, value] : headers) request.setRawHeader(key, value);

        HttpResult result;
        QNetworkReply* reply = nam_->get(request);
        QEventLoop loop;
        bool decided = false;
        bool writing = false;
        qint64 delivered = 0; // body bytes of this answer read so far
        bool redirect = false;

        // Waits until a status is known; a 3xx with Location aborts so its body is skipped,
        // otherwise accept picks between writing and aborting.
        auto decide = [&] {
            if (decided) return;
            QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (!statusAttr.isValid()) return;
            decided = true;
            result.status = statusAttr.toInt();
            result.headers = reply->rawHeaderPairs();
            if (result.status >= 300 && result.status < 400 && reply->hasRawHeader("Location")) {
                redirect = true;
                reply->abort();
                return;
            }
            writing = accept ? accept(result.status, result) : true;
            if (!writing) reply->abort();
        };
        // decide runs first so no byte is read before accept has answered; cancel is checked
        // before each 64 KiB read.
        auto drain = [&] {
            decide();
            if (!writing) return;
            while (reply->bytesAvailable() > 0) {
                if (cancel && cancel->load()) {
                    result.cancelled = true;
                    reply->abort();
                    return;
                }
                QByteArray chunk = reply->read(64 * 1024);
                delivered += chunk.size();
                if (sink) {
                    if (!sink(chunk.constData(), chunk.size())) {
                        result.sinkFailed = true;
                        reply->abort();
                        return;
                    }
                } else {
                    result.body += chunk;
                }
            }
        };
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, decide);
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, drain);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Covers a silent peer, when no readyRead arrives to look at cancel.
        QTimer cancelPoll;
        if (cancel) {
            QObject::connect(&cancelPoll, &QTimer::timeout, &loop, [&] {
                if (cancel->load()) {
                    result.cancelled = true;
                    reply->abort();
                }
            });
            cancelPoll.start(50);
        }
        QTimer overall;
        bool expired = false;
        if (!deadline.isForever()) {
            overall.setSingleShot(true);
            QObject::connect(&overall, &QTimer::timeout, &loop, [&] {
                expired = true;
                reply->abort();
            });
            // Remaining time is clamped to QTimer's int range; an already spent deadline fires at
            // once.
            overall.start(static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, INT32_MAX)));
        }
        // An already finished reply emits no further finished signal, so exec would wait forever.
        if (!reply->isFinished()) loop.exec();
        // When cancel also fired, the result keeps cancelled rather than pastDeadline.
        if (expired && !result.cancelled) {
            reply->deleteLater();
            return pastDeadline();
        }
        // Picks up bytes still buffered at finish and decides a reply whose metadata signal never
        // came.
        if (!result.cancelled && !result.sinkFailed) drain();
        if (!decided) {
            QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (statusAttr.isValid()) result.status = statusAttr.toInt();
        }
        // Only a body being taken, or an answer without headers, reports an error; aborts for a
        // redirect, a refusal by accept, a cancel or a sink failure are deliberate.
        if (!redirect && !result.cancelled && !result.sinkFailed && (writing || !decided)) {
            result.error = reply->error();
            if (result.error == QNetworkReply::OperationCanceledError) {
                // None of our own reasons aborted it: the transfer timeout did, the peer gone silent.
                result.error = QNetworkReply::TimeoutError;
                result.stalled = true;
                // For example, timeoutMs 20000 gives "nothing arrived for 20 s".
                result.errorString = "nothing arrived for " + QString::number(timeoutMs / 1000.0) + " s";
            } else if (result.error != QNetworkReply::NoError) {
                result.errorString = reply->errorString();
            } else if (writing && bodyCutShort(*reply, delivered)) {
                // A peer that closes the connection early is not always reported as an error.
                result.error = QNetworkReply::RemoteHostClosedError;
                result.errorString = "Connection closed before the whole body arrived";
            }
        }
        QUrl location = redirect ? url.resolved(QUrl::fromEncoded(reply->rawHeader("Location"))) : QUrl();
        reply->deleteLater();
        if (redirect && location.isValid() && !result.cancelled) {
            // Passing the current URL as from refuses an HTTPS to plain-HTTP step but lets
            // loopback HTTP move on to HTTPS.
            if (!isAllowedAddress(location, url)) return refused(location);
            url = location;
            continue;
        }
        return result;
    }
    HttpResult tooMany;
    tooMany.error = QNetworkReply::TooManyRedirectsError;
    tooMany.errorString = "Too many redirects";
    return tooMany;
}

} // namespace talvora
