#include "output/rewrite/SmartEditEngine.h"

#include "base/Utf8Text.h"
#include "output/rewrite/ASRScene.h"

#include <QHostAddress>
#include <QObject>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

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

SmartEditResult apiError(std::string message) { return failure(SmartEditError::Kind::apiError, std::move(message)); }

// Plain http only to this machine (a local service, the tests); anything else must be https.
bool isAcceptedScheme(const QUrl& url) {
    if (url.scheme() == QLatin1String("https")) return true;
    if (url.scheme() != QLatin1String("http")) return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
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
    if (kind == Kind::modelNotLoaded || kind == Kind::timeout) return kindName(kind);
    if (httpStatus != 0)
        return std::string(kindName(kind)) + "(\"HTTP " + std::to_string(httpStatus) + "\", " +
               std::to_string(bodyBytes) + "-byte body)";
    return std::string(kindName(kind)) + "(\"" + message + "\")";
}

struct SmartEditEngine::Pending {
    SmartEditRequest request;
    Completion done;
    bool timedOut = false;
    bool tooLarge = false;
};

SmartEditEngine::SmartEditEngine(std::string baseURL, Clock* clock)
    : baseURL_(std::move(baseURL)), clock_(clock ? *clock : Clock::system()), context_(std::make_unique<QObject>()) {}

SmartEditEngine::~SmartEditEngine() {
    lifetime_.end();
    deadline_.reset();
    post_.reset(); // closes its connection
}

void SmartEditEngine::rewrite(SmartEditRequest request, Completion done) {
    auto p = std::make_unique<Pending>();
    p->request = std::move(request);
    p->done = std::move(done);
    queue_.push_back(std::move(p));
    if (!current_) {
        // Start on a later turn of the loop, so `done` never runs inside this call.
        QMetaObject::invokeMethod(context_.get(), lifetime_.guard([this] {
            if (!current_) startNext();
        }),
                                  Qt::QueuedConnection);
    }
}

void SmartEditEngine::startNext() {
    if (current_ || queue_.empty()) return;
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

    BoundedHttpPost::Headers headers{{"Content-Type", "application/json"}};
    if (!r.apiKey.empty()) headers.append({"Authorization", "Bearer " + QByteArray::fromStdString(r.apiKey)});
    // An answer holds a few hundred tokens: a body past the limit is refused as it arrives, so a
    // crafted reply never reaches the reader (or the main thread) whole. No redirect is followed,
    // so the key goes only where it was meant to go.
    post_ = std::make_unique<BoundedHttpPost>(
        QUrl(QString::fromStdString(*address)), headers, QByteArray::fromStdString(body), maxResponseBytes,
        [this](HttpPostAnswer answer) {
            deadline_.reset();
            post_.reset(); // its connection is closed already
            SmartEditResult result;
            switch (answer.outcome) {
            case HttpPostAnswer::Outcome::tooLarge:
                result = apiError("Response too large (over " + std::to_string(maxResponseBytes) + " bytes)");
                break;
            case HttpPostAnswer::Outcome::transportFail:
                result = failure(SmartEditError::Kind::transport, answer.error);
                break;
            case HttpPostAnswer::Outcome::answered:
                result = readResponse(answer.status, answer.body, current_->request.apiKey);
                break;
            }
            finish(std::move(result));
        });

    // One deadline for the whole request, so a server that trickles bytes cannot hold it open; the
    // connection is closed then, whatever the server still sends.
    deadline_ = clock_.singleShot(effectiveTimeout(r.timeout), [this] {
        if (!current_ || !post_) return;
        post_.reset();
        finish(failure(SmartEditError::Kind::transport, "The request timed out."));
    });
}

void SmartEditEngine::finish(SmartEditResult result) {
    auto job = std::move(current_);
    auto next = lifetime_.guard([this] { startNext(); }); // `done` may destroy the engine
    if (job->done) job->done(std::move(result));
    next();
}

std::optional<std::string> SmartEditEngine::requestAddress(const std::string& baseURL) {
    std::string address = baseURL + (baseURL.ends_with("/") ? "v1/chat/completions" : "/v1/chat/completions");
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !isAcceptedScheme(url)) return std::nullopt;
    return address;
}

std::string SmartEditEngine::systemText(const SmartEditRequest& r) {
    return r.systemPrompt ? *r.systemPrompt : ASRScene::clean().rewritePrompt;
}

std::string SmartEditEngine::userText(const SmartEditRequest& r) {
    std::string user = r.userPrompt ? *r.userPrompt + "\n\n" + r.rawText : r.rawText;
    if (r.noThink) user = "/no_think\n" + user;
    return user;
}

nlohmann::json SmartEditEngine::requestBody(const SmartEditRequest& r) {
    nlohmann::json body{
        {"model", r.model},
        {"messages", nlohmann::json::array({{{"role", "system"}, {"content", systemText(r)}},
                                            {{"role", "user"}, {"content", userText(r)}}})},
        {"temperature", 0.3},
        {"max_tokens", 512},
    };
    if (r.reasoningEffort) body["reasoning_effort"] = *r.reasoningEffort;
    return body;
}

SmartEditResult SmartEditEngine::readResponse(int status, const QByteArray& body, const std::string& apiKey) {
    if (status < 200 || status > 299) {
        SmartEditResult failed = apiError("HTTP " + std::to_string(status) + ": " + safeErrorBody(body, apiKey));
        failed.error->httpStatus = status;
        failed.error->bodyBytes = size_t(body.size());
        return failed;
    }
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::parse_error& e) {
        // The reader's own text quotes the body, which may hold anything (a key echoed back).
        return failure(SmartEditError::Kind::json, "The response is not valid JSON (error " + std::to_string(e.id) +
                                                       " at byte " + std::to_string(e.byte) + ")");
    } catch (const std::exception&) {
        return failure(SmartEditError::Kind::json, "The response is not valid JSON");
    }
    if (!j.is_object()) return apiError("Unexpected response format");
    auto choices = j.find("choices");
    if (choices == j.end() || !choices->is_array() || choices->empty()) return apiError("Unexpected response format");
    for (const auto& c : *choices)
        if (!c.is_object()) return apiError("Unexpected response format");
    const auto& first = (*choices)[0];
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return apiError("Unexpected response format");
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return apiError("Unexpected response format");
    SmartEditResult r;
    // The reply is pasted: it carries no control characters (an escape sequence would reach the target).
    r.text = text::trimmed(text::pastable(stripReasoning(content->get<std::string>())));
    return r;
}

std::string SmartEditEngine::stripReasoning(std::string s) {
    // One pass, left to right. `out` is the text kept so far; it never holds a closing tag, and
    // `firstOpen` is where its first opening tag begins. A closing tag that completes while an
    // opening one is open removes the block from that opening tag on; one that completes with none
    // open ends the removals, and the rest is kept as it stands. Tags never overlap, so the order
    // in which they complete is the order in which they begin, and a tag that forms where a
    // removed block joined its neighbours is found like any other: this gives what removing the
    // first block and searching again from the start gives, in time linear in the text.
    static const std::string_view open = "<think>", close = "</think>";
    std::string out;
    out.reserve(s.size());
    std::optional<size_t> firstOpen;
    size_t i = 0;
    for (; i < s.size(); ++i) {
        out += s[i];
        if (s[i] != '>') continue;
        const std::string_view kept(out);
        if (kept.ends_with(close)) {
            if (!firstOpen) {
                ++i;
                break; // a closing tag before any opening one
            }
            out.resize(*firstOpen);
            firstOpen.reset();
        } else if (!firstOpen && kept.ends_with(open)) {
            firstOpen = out.size() - open.size();
        }
    }
    out.append(s, i, std::string::npos);
    if (size_t o = out.find(open); o != std::string::npos) out.erase(o);
    return out;
}

double SmartEditEngine::effectiveTimeout(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > maxTimeoutSeconds) return defaultTimeoutSeconds;
    return seconds;
}

std::string SmartEditEngine::safeErrorBody(const QByteArray& body, const std::string& apiKey) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString s = decoder(body);
    if (decoder.hasError()) return "unknown";
    const QString masked = QStringLiteral("[redacted]");
    if (apiKey.size() >= 8) s.replace(QString::fromStdString(apiKey), masked);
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
        if (!token.contains(digit) || !token.contains(letter)) continue;
        out += s.mid(last, m.capturedStart() - last) + masked;
        last = m.capturedEnd();
    }
    out += s.mid(last);

    const auto codePoints = out.toUcs4();
    if (codePoints.size() <= static_cast<qsizetype>(maxErrorBodyChars)) return out.toStdString();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), maxErrorBodyChars)
               .toStdString() +
           "…";
}

} // namespace talvora
