#include "output/rewrite/SmartEditEngine.h"

#include "output/rewrite/ASRScene.h"
#include "base/Utf8Text.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <cmath>
#include <nlohmann/json.hpp>

namespace talvora {

namespace {

const char* kindName(SmartEditError::Kind k) {
    switch (k) {
    case SmartEditError::Kind::apiError: return "apiError";
    case SmartEditError::Kind::modelNotLoaded: return "modelNotLoaded";
    case SmartEditError::Kind::timeout: return "timeout";
    case SmartEditError::Kind::transport: return "transport";
    case SmartEditError::Kind::json: return "json";
    }
    return "apiError";
}

SmartEditResult failure(SmartEditError::Kind kind, std::string message) {
    SmartEditResult r;
    r.error = SmartEditError{kind, std::move(message)};
    return r;
}

SmartEditResult apiError(std::string message) {
    return failure(SmartEditError::Kind::apiError, std::move(message));
}

// Errors Qt derives from an HTTP status: the answer itself is complete and carries the status.
bool isStatusError(QNetworkReply::NetworkError e) {
    const int code = static_cast<int>(e);
    return e == QNetworkReply::NoError || (code >= 201 && code <= 299) || (code >= 401 && code <= 499);
}

} // namespace

std::string SmartEditError::description() const {
    switch (kind) {
    case Kind::apiError: return "Smart Edit API error: " + message;
    case Kind::modelNotLoaded: return "Smart Edit model not loaded";
    case Kind::timeout: return "Smart Edit timed out";
    case Kind::transport:
    case Kind::json: return message;
    }
    return message;
}

std::string SmartEditError::logText() const {
    if (kind == Kind::modelNotLoaded || kind == Kind::timeout)
        return kindName(kind);
    return std::string(kindName(kind)) + "(\"" + message + "\")";
}

struct SmartEditEngine::Pending {
    SmartEditRequest request;
    Completion done;
    bool timedOut = false;
};

SmartEditEngine::SmartEditEngine(std::string baseURL, Clock* clock)
    : baseURL_(std::move(baseURL)), clock_(clock ? *clock : Clock::system()),
      network_(std::make_unique<QNetworkAccessManager>()) {}

SmartEditEngine::~SmartEditEngine() {
    lifetime_.end();
    deadline_.reset();
    if (reply_) {
        QObject::disconnect(reply_, nullptr, nullptr, nullptr);
        reply_->abort();
        delete reply_;
        reply_ = nullptr;
    }
}

void SmartEditEngine::rewrite(SmartEditRequest request, Completion done) {
    auto p = std::make_unique<Pending>();
    p->request = std::move(request);
    p->done = std::move(done);
    queue_.push_back(std::move(p));
    if (!current_) {
        // Start on a later turn of the loop, so `done` never runs inside this call.
        QMetaObject::invokeMethod(
            network_.get(),
            lifetime_.guard([this] {
                if (!current_)
                    startNext();
            }),
            Qt::QueuedConnection);
    }
}

void SmartEditEngine::startNext() {
    if (current_ || queue_.empty())
        return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    const SmartEditRequest& r = current_->request;

    auto address = requestAddress(baseURL_);
    if (!address) {
        std::string base = baseURL_;
        finish(apiError("Invalid URL: " + base + (base.ends_with("/") ? "" : "/") + "v1/chat/completions"));
        return;
    }
    std::string body;
    try {
        body = requestBody(r).dump();
    } catch (const std::exception& e) {
        finish(failure(SmartEditError::Kind::json, e.what()));
        return;
    }

    QNetworkRequest req(QUrl(QString::fromStdString(*address)));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    if (!r.apiKey.empty())
        req.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(r.apiKey));
    // The key goes only where it was meant to go.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    reply_ = network_->post(req, QByteArray::fromStdString(body));

    // One deadline for the whole request, so a server that trickles bytes cannot hold it open.
    deadline_ = clock_.singleShot(effectiveTimeout(r.timeout), [this] {
        if (current_ && reply_) {
            current_->timedOut = true;
            reply_->abort();
        }
    });

    QObject::connect(reply_, &QNetworkReply::finished, network_.get(), [this] {
        QNetworkReply* reply = reply_;
        reply_ = nullptr;
        deadline_.reset();
        SmartEditResult result;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (current_->timedOut)
            result = failure(SmartEditError::Kind::transport, "The request timed out.");
        else if (!isStatusError(reply->error()))
            result = failure(SmartEditError::Kind::transport, reply->errorString().toStdString());
        else if (!status.isValid())
            result = apiError("Non-HTTP response");
        else
            result = readResponse(status.toInt(), reply->readAll(), current_->request.apiKey);
        reply->deleteLater();
        finish(std::move(result));
    });
}

void SmartEditEngine::finish(SmartEditResult result) {
    auto job = std::move(current_);
    auto next = lifetime_.guard([this] { startNext(); }); // `done` may destroy the engine
    if (job->done)
        job->done(std::move(result));
    next();
}

std::optional<std::string> SmartEditEngine::requestAddress(const std::string& baseURL) {
    std::string address = baseURL + (baseURL.ends_with("/") ? "v1/chat/completions" : "/v1/chat/completions");
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty() ||
        (url.scheme() != "http" && url.scheme() != "https"))
        return std::nullopt;
    return address;
}

std::string SmartEditEngine::systemText(const SmartEditRequest& r) {
    return r.systemPrompt ? *r.systemPrompt : ASRScene::clean().rewritePrompt;
}

std::string SmartEditEngine::userText(const SmartEditRequest& r) {
    std::string user = r.userPrompt ? *r.userPrompt + "\n\n" + r.rawText : r.rawText;
    if (r.noThink)
        user = "/no_think\n" + user;
    return user;
}

nlohmann::json SmartEditEngine::requestBody(const SmartEditRequest& r) {
    nlohmann::json body{
        {"model", r.model},
        {"messages",
         nlohmann::json::array({{{"role", "system"}, {"content", systemText(r)}},
                                {{"role", "user"}, {"content", userText(r)}}})},
        {"temperature", 0.3},
        {"max_tokens", 512},
    };
    if (r.reasoningEffort)
        body["reasoning_effort"] = *r.reasoningEffort;
    return body;
}

SmartEditResult SmartEditEngine::readResponse(int status, const QByteArray& body, const std::string& apiKey) {
    if (status < 200 || status > 299)
        return apiError("HTTP " + std::to_string(status) + ": " + safeErrorBody(body, apiKey));
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body.begin(), body.end());
    } catch (const std::exception& e) {
        return failure(SmartEditError::Kind::json, e.what());
    }
    if (!j.is_object())
        return apiError("Unexpected response format");
    auto choices = j.find("choices");
    if (choices == j.end() || !choices->is_array() || choices->empty())
        return apiError("Unexpected response format");
    for (const auto& c : *choices)
        if (!c.is_object())
            return apiError("Unexpected response format");
    const auto& first = (*choices)[0];
    auto message = first.find("message");
    if (message == first.end() || !message->is_object())
        return apiError("Unexpected response format");
    auto content = message->find("content");
    if (content == message->end() || !content->is_string())
        return apiError("Unexpected response format");
    SmartEditResult r;
    r.text = text::trimmed(stripReasoning(content->get<std::string>()));
    return r;
}

std::string SmartEditEngine::stripReasoning(std::string s) {
    static const std::string open = "<think>", close = "</think>";
    while (true) {
        size_t o = s.find(open);
        size_t c = s.find(close);
        if (o == std::string::npos || c == std::string::npos || c < o)
            break;
        s.erase(o, c + close.size() - o);
    }
    if (size_t o = s.find(open); o != std::string::npos)
        s.erase(o);
    return s;
}

double SmartEditEngine::effectiveTimeout(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > maxTimeoutSeconds)
        return defaultTimeoutSeconds;
    return seconds;
}

std::string SmartEditEngine::safeErrorBody(const QByteArray& body, const std::string& apiKey) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString s = decoder(body);
    if (decoder.hasError())
        return "unknown";
    const QString masked = QStringLiteral("[redacted]");
    if (apiKey.size() >= 8)
        s.replace(QString::fromStdString(apiKey), masked);
    static const QRegularExpression bearer(QStringLiteral("(?i)\\bbearer\\s+[A-Za-z0-9._~+/=-]+"));
    s.replace(bearer, QStringLiteral("Bearer [redacted]"));
    static const QRegularExpression prefixed(QStringLiteral("\\b(?:gsk|sk|xai|pk|rk)[-_][A-Za-z0-9_-]{6,}"));
    s.replace(prefixed, masked);
    // Long opaque tokens mixing letters and digits.
    static const QRegularExpression opaque(QStringLiteral("[A-Za-z0-9_-]{32,}"));
    static const QRegularExpression digit(QStringLiteral("[0-9]")), letter(QStringLiteral("[A-Za-z]"));
    QString out;
    qsizetype last = 0;
    for (auto it = opaque.globalMatch(s); it.hasNext();) {
        auto m = it.next();
        const QString token = m.captured(0);
        if (!token.contains(digit) || !token.contains(letter))
            continue;
        out += s.mid(last, m.capturedStart() - last) + masked;
        last = m.capturedEnd();
    }
    out += s.mid(last);

    const auto codePoints = out.toUcs4();
    if (codePoints.size() <= static_cast<qsizetype>(maxErrorBodyChars))
        return out.toStdString();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), maxErrorBodyChars).toStdString() + "…";
}

} // namespace talvora
