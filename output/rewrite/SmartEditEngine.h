#pragma once
// The smart rewrite: one chat-completions request per transcript to a remote OpenAI-compatible
// service. Requests run one at a time in the order they were handed over; the network work is
// asynchronous, so the calling (main) thread stays free. The engine logs nothing and never sees
// where its key comes from; the key is sent only in the Authorization header.

#include "base/Clock.h"
#include "base/Lifetime.h"
#include "output/rewrite/BoundedHttpPost.h"

#include <QByteArray>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

class QObject;

namespace talvora {

struct SmartEditError {
    enum class Kind {
        apiError, // the service's answer was unusable ("Smart Edit API error: " + message)
        modelNotLoaded,
        timeout,
        transport, // the HTTP client failed: no connection, dropped, timed out, cancelled
        json,      // the body could not be written or read as JSON
    };
    Kind kind = Kind::apiError;
    std::string message;
    // An error status the service answered, with its body's length: the body (in `message`) is the
    // peer's own words and may echo what was dictated, so logs above debug level name only these.
    int httpStatus = 0;
    size_t bodyBytes = 0;

    // The user-facing description.
    std::string description() const;
    // The case and its message, for log lines above debug level: apiError("HTTP 401", 52-byte body)
    // for an error status, apiError("Response too large (…)") otherwise.
    std::string logText() const;
};

struct SmartEditRequest {
    std::string rawText;
    std::string model;
    std::string apiKey; // may be empty: then no Authorization header
    std::optional<std::string> systemPrompt;
    std::optional<std::string> userPrompt;
    bool noThink = false;
    std::optional<std::string> reasoningEffort;
    double timeout = 8.0; // seconds for the whole request
};

struct SmartEditResult {
    std::optional<std::string> text; // the rewritten text (may be empty) on success
    std::optional<SmartEditError> error;
    bool ok() const { return text.has_value(); }
};

class SmartEditEngine {
public:
    static constexpr const char* defaultBaseURL = "https://api.groq.com/openai";
    static constexpr double defaultTimeoutSeconds = 8.0;
    static constexpr double maxTimeoutSeconds = 120.0;
    static constexpr size_t maxErrorBodyChars = 300;
    // The largest answer body read; a larger one fails with apiError "Response too large (…)".
    static constexpr size_t maxResponseBytes = 1 << 20;

    using Completion = std::function<void(SmartEditResult)>;

    // Lives on the thread that makes it (the main thread); the clock bounds each request.
    explicit SmartEditEngine(std::string baseURL = defaultBaseURL, Clock* clock = nullptr);
    // Aborts what is open; completions of unfinished requests are not called.
    ~SmartEditEngine();

    SmartEditEngine(const SmartEditEngine&) = delete;
    SmartEditEngine& operator=(const SmartEditEngine&) = delete;

    const std::string& baseURL() const { return baseURL_; }

    // Queues the request; `done` runs later on this engine's thread, exactly once.
    void rewrite(SmartEditRequest request, Completion done);

    // The pieces of a request and of reading its answer.
    // The chat address of a base address; none when it does not parse or is not https (plain http
    // only to a loopback host).
    static std::optional<std::string> requestAddress(const std::string& baseURL);
    static std::string systemText(const SmartEditRequest& r);
    static std::string userText(const SmartEditRequest& r);
    static nlohmann::json requestBody(const SmartEditRequest& r);
    // Reads a complete HTTP answer (status and body). No error text carries the body unredacted.
    static SmartEditResult readResponse(int status, const QByteArray& body, const std::string& apiKey);
    // Removes "<think>…</think>" blocks, and an unclosed "<think>" with all after it; linear time.
    static std::string stripReasoning(std::string content);
    // A usable time-out: a non-finite, non-positive or absurd value gives the default.
    static double effectiveTimeout(double seconds);
    // An error body fit for a message: invalid UTF-8 reads "unknown"; the key, bearer tokens and
    // key-like strings are masked; cut to maxErrorBodyChars characters.
    static std::string safeErrorBody(const QByteArray& body, const std::string& apiKey);

private:
    struct Pending;
    void startNext();
    void finish(SmartEditResult result);

    std::string baseURL_;
    Clock& clock_;
    std::unique_ptr<QObject> context_; // this thread's turns of the loop
    std::deque<std::unique_ptr<Pending>> queue_;
    std::unique_ptr<Pending> current_;
    std::unique_ptr<BoundedHttpPost> post_;
    std::unique_ptr<Timer> deadline_;
    Lifetime lifetime_;
};

} // namespace talvora
