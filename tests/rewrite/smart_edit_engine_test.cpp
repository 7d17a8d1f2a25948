// The rewrite engine against a loopback chat-completions service.
#include "output/rewrite/ASRScene.h"
#include "output/rewrite/SmartEditEngine.h"
#include "output/rewrite/VoiceAction.h"
#include "rewrite/FakeChatService.h"
#include "support/Harness.h"

#include <QElapsedTimer>
#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace talvora;
using talvora::test::FakeChatService;
using talvora::test::HttpAnswer;
using talvora::test::LoopbackHttpServer;

namespace {

SmartEditResult runOnce(SmartEditEngine& engine, SmartEditRequest r) {
    std::optional<SmartEditResult> got;
    engine.rewrite(std::move(r), [&](SmartEditResult res) { got = std::move(res); });
    EXPECT_TRUE(talvora::test::waitUntil([&] { return got.has_value(); }, 20.0));
    return got.value_or(SmartEditResult{});
}

SmartEditRequest request(std::string key = "gsk_testkey1234567890") {
    SmartEditRequest r;
    r.rawText = "um hello";
    r.model = "qwen/qwen3-32b";
    r.apiKey = std::move(key);
    r.systemPrompt = "SYS";
    r.reasoningEffort = "none";
    r.timeout = 5;
    return r;
}

} // namespace

TEST(SmartEditEngine, SendsTheChatRequestAndReadsTheAnswer) {
    FakeChatService service;
    service.script({FakeChatService::chat("<think>plan</think>\n\nHello.")});
    SmartEditEngine engine(service.baseURL() + "/");
    auto r = runOnce(engine, request());
    ASSERT_TRUE(r.ok()) << r.error->logText();
    EXPECT_EQ(*r.text, "Hello.");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& q = requests[0];
    EXPECT_EQ(q.path, "/openai/v1/chat/completions"); // no doubled slash from the trailing "/"
    EXPECT_EQ(q.header("content-type"), "application/json");
    EXPECT_EQ(q.header("authorization"), "Bearer gsk_testkey1234567890");
    auto body = nlohmann::json::parse(q.body.toStdString());
    EXPECT_EQ(body["model"], "qwen/qwen3-32b");
    EXPECT_EQ(body["messages"],
              nlohmann::json::parse(R"([{"role":"system","content":"SYS"},{"role":"user","content":"um hello"}])"));
    EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.3);
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_EQ(body["reasoning_effort"], "none");
}

TEST(SmartEditEngine, RequestPieces) {
    EXPECT_EQ(SmartEditEngine::requestAddress("https://h/openai"), "https://h/openai/v1/chat/completions");
    EXPECT_EQ(SmartEditEngine::requestAddress("https://h/openai/"), "https://h/openai/v1/chat/completions");
    EXPECT_FALSE(SmartEditEngine::requestAddress("not a url"));
    // The key travels only over https; plain http only to this machine.
    for (const char* refused : {"http://api.example.com/openai", "http://127.0.0.1.example.com/openai",
                                "ftp://127.0.0.1/openai", "file:///openai"})
        EXPECT_FALSE(SmartEditEngine::requestAddress(refused)) << refused;
    for (const char* loopback : {"http://127.0.0.1:8080/openai", "http://127.3.4.5/openai", "http://[::1]:9/openai",
                                 "http://localhost:9/openai"})
        EXPECT_TRUE(SmartEditEngine::requestAddress(loopback)) << loopback;

    SmartEditRequest r;
    r.rawText = "R";
    EXPECT_EQ(SmartEditEngine::systemText(r), ASRScene::clean().rewritePrompt);
    auto body = SmartEditEngine::requestBody(r);
    EXPECT_EQ(body.size(), 4u); // no reasoning_effort
    r.userPrompt = "P";
    EXPECT_EQ(SmartEditEngine::userText(r), "P\n\nR");
    r.userPrompt.reset();
    r.noThink = true;
    EXPECT_EQ(SmartEditEngine::userText(r), "/no_think\nR");

    for (double bad : {std::nan(""), double(INFINITY), -1.0, 0.0, 1e9})
        EXPECT_EQ(SmartEditEngine::effectiveTimeout(bad), 8.0) << bad;
    EXPECT_EQ(SmartEditEngine::effectiveTimeout(2.5), 2.5);
}

TEST(SmartEditEngine, ReasoningBlocksAreStripped) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (Case c : {Case{"<think>x</think>\n\nSentence.", "Sentence."},
                   Case{"<think>1</think>A <think>2</think>B", "A B"}, Case{"A <think>never closed", "A"},
                   Case{"A</think>B<think>C", "A</think>B"}, Case{"<think>only</think>", ""}, Case{"   ", ""}}) {
        auto r = SmartEditEngine::readResponse(
            200, QByteArray::fromStdString(FakeChatService::chat(c.in).body.toStdString()), "");
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(*r.text, c.out) << c.in;
    }
}

TEST(SmartEditEngine, EmptyKeySendsNoAuthorizationBlankKeyIsSentAsIs) {
    FakeChatService service;
    SmartEditEngine engine(service.baseURL());
    runOnce(engine, request(""));
    runOnce(engine, request("  "));
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_FALSE(service.requests()[0].headers.contains("authorization"));
    // Trailing blanks of a header value do not survive HTTP parsing; the header itself is there.
    EXPECT_EQ(service.requests()[1].header("authorization").trimmed(), "Bearer");
}

TEST(SmartEditEngine, HttpErrorsAreShortAndCarryNoKey) {
    const std::string key = "gsk_SECRETsecret0123456789abcdef";
    const std::string longTail(5000, 'z');
    FakeChatService service;
    service.script({LoopbackHttpServer::json(
                        401, QByteArray::fromStdString(R"({"error":{"message":"Invalid API Key )" + key +
                                                       R"(","header":"Authorization: Bearer )" + key + "\"}}")),
                    LoopbackHttpServer::text(429, QByteArray::fromStdString("slow down " + longTail)),
                    LoopbackHttpServer::text(500, "boom"), LoopbackHttpServer::text(500, "\xff\xfe bad"),
                    LoopbackHttpServer::json(400, R"({"error":"model not found"})"),
                    LoopbackHttpServer::text(407, "proxy says no"), LoopbackHttpServer::text(404, "")});
    SmartEditEngine engine(service.baseURL());

    auto e401 = runOnce(engine, request(key));
    ASSERT_FALSE(e401.ok());
    EXPECT_EQ(e401.error->kind, SmartEditError::Kind::apiError);
    EXPECT_EQ(e401.error->description().rfind("Smart Edit API error: HTTP 401: ", 0), 0u) << e401.error->description();
    EXPECT_EQ(e401.error->message.find("SECRET"), std::string::npos) << e401.error->message;
    EXPECT_NE(e401.error->message.find("Invalid API Key"), std::string::npos);

    auto e429 = runOnce(engine, request(key));
    EXPECT_EQ(e429.error->message.rfind("HTTP 429: slow down ", 0), 0u);
    EXPECT_LT(e429.error->message.size(), 400u);

    EXPECT_EQ(runOnce(engine, request(key)).error->message, "HTTP 500: boom");
    EXPECT_EQ(runOnce(engine, request(key)).error->message, "HTTP 500: unknown");
    // Statuses Qt files under other error classes are the service's answer all the same.
    for (const char* expected : {R"(HTTP 400: {"error":"model not found"})", "HTTP 407: proxy says no", "HTTP 404: "}) {
        auto e = runOnce(engine, request(key));
        ASSERT_FALSE(e.ok()) << expected;
        EXPECT_EQ(e.error->kind, SmartEditError::Kind::apiError) << e.error->logText();
        EXPECT_EQ(e.error->message, expected);
    }
}

TEST(SmartEditEngine, MalformedAnswers) {
    FakeChatService service;
    service.script({LoopbackHttpServer::json(200, R"({"key":"gsk_SECRET1234 {broken)"),
                    LoopbackHttpServer::json(200, R"({"choices":[]})"),
                    LoopbackHttpServer::json(200, R"({"choices":[{"message":{"content":null}}]})"),
                    LoopbackHttpServer::json(200, R"([1,2])")});
    SmartEditEngine engine(service.baseURL());
    auto broken = runOnce(engine, request());
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error->kind, SmartEditError::Kind::json);
    // The reader's own message would quote the body's start, key and all.
    EXPECT_EQ(broken.error->logText().find("SECRET"), std::string::npos) << broken.error->logText();
    EXPECT_EQ(broken.error->message, "The response is not valid JSON (error 101 at byte 31)");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(runOnce(engine, request()).error->description(), "Smart Edit API error: Unexpected response format");
}

TEST(SmartEditEngine, TimeOutBoundsTheWholeRequest) {
    HttpAnswer hang;
    hang.hang = true;
    // Trickles one byte every 100 ms: never idle, but far slower than the time-out allows.
    HttpAnswer trickle = FakeChatService::chat(std::string(200, 'x'));
    trickle.trickleBytes = 1;
    trickle.trickleMs = 100;
    FakeChatService service;
    service.script({hang, trickle});
    SmartEditEngine engine(service.baseURL());
    for (int i = 0; i < 2; ++i) {
        auto r = request();
        r.timeout = 0.6;
        QElapsedTimer t;
        t.start();
        auto res = runOnce(engine, r);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error->kind, SmartEditError::Kind::transport);
        EXPECT_EQ(res.error->message, "The request timed out.");
        EXPECT_LT(t.elapsed(), 5000);
    }
}

TEST(SmartEditEngine, DroppedConnectionAndRefusedConnection) {
    HttpAnswer drop = FakeChatService::chat("a long enough answer");
    drop.dropAfter = 5;
    FakeChatService service;
    service.script({drop});
    SmartEditEngine engine(service.baseURL());
    auto r = runOnce(engine, request());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->kind, SmartEditError::Kind::transport);

    SmartEditEngine nowhere("http://127.0.0.1:1/openai");
    auto refused = runOnce(nowhere, request());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error->kind, SmartEditError::Kind::transport);

    SmartEditEngine invalid("::bad::");
    EXPECT_EQ(runOnce(invalid, request()).error->message, "Invalid URL: ::bad::/v1/chat/completions");
}

TEST(SmartEditEngine, RequestsRunOneAtATimeInOrder) {
    HttpAnswer slow = FakeChatService::chat("first");
    slow.trickleBytes = 64;
    slow.trickleMs = 50;
    FakeChatService service;
    service.script({slow, FakeChatService::chat("second")});
    SmartEditEngine engine(service.baseURL());
    std::vector<std::string> order;
    engine.rewrite(request(), [&](SmartEditResult r) { order.push_back(r.text.value_or("fail")); });
    engine.rewrite(request(), [&](SmartEditResult r) { order.push_back(r.text.value_or("fail")); });
    ASSERT_TRUE(talvora::test::waitUntil([&] { return order.size() == 2; }, 20.0));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

// A reply is read up to maxResponseBytes: a larger one, whether it says so up front or only
// sends that much, is refused with a clear error while it arrives.
TEST(SmartEditEngine, RepliesOverTheSizeLimitAreRefused) {
    std::string pairs;
    while (pairs.size() < 5 * SmartEditEngine::maxResponseBytes) pairs += "<think></think>";
    HttpAnswer huge = FakeChatService::chat(pairs + "Hello.");
    HttpAnswer announced = FakeChatService::chat("Hello.");
    announced.contentLength = 64 << 20;
    announced.hang = false;
    HttpAnswer hugeError = LoopbackHttpServer::text(500, QByteArray(3 << 20, 'e'));
    std::string under;
    while (under.size() < SmartEditEngine::maxResponseBytes - 4096) under += "<think></think>";
    FakeChatService service;
    service.script({huge, announced, hugeError, FakeChatService::chat(under + "Hello.")});
    SmartEditEngine engine(service.baseURL());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        QElapsedTimer t;
        t.start();
        auto r = runOnce(engine, request());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error->description(), "Smart Edit API error: Response too large (over 1048576 bytes)");
        EXPECT_LT(t.elapsed(), 4000);
    }
    auto fits = runOnce(engine, request());
    ASSERT_TRUE(fits.ok()) << fits.error->logText();
    EXPECT_EQ(*fits.text, "Hello.");
}

namespace {

// This thread's processor time for `work`, in seconds (other programs' load does not count).
template <class Work>
double cpuSeconds(Work work) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
}

std::string repeated(const std::string& unit, size_t bytes) {
    std::string s;
    s.reserve(bytes + unit.size());
    while (s.size() < bytes) s += unit;
    return s;
}

} // namespace

// What the main thread does with a reply (reading it, removing reasoning blocks, taking out the
// action tags) grows linearly with its size: four times the reply takes about four times as
// long, not sixteen.
TEST(SmartEditEngine, CraftedRepliesAreReadInLinearTime) {
    const std::vector<std::string> tags = {"switch_scene", "exit_scene", "toggle_bg", "toggle_rewrite", "add_hotword"};
    struct Shape {
        const char* name;
        std::string unit;
        std::string tail;
    };
    const std::vector<Shape> shapes = {
        {"reasoning pairs", "<think></think>", "Hello."},
        {"reasoning pairs with text", "a<think>b</think>", "Hello."},
        {"stray closing tags", "</think><think>", "Hello."},
        {"action tag pairs", "<toggle_bg></toggle_bg>", "Hello."},
        {"text between action tags", "x<toggle_bg></toggle_bg>", "Hello."},
        {"alias pairs", "<scene> </scene><hotword></hotword>", "Hello."},
        {"opening tags only", "<toggle_bg>", "</toggle_bg>"},
    };
    constexpr size_t mb = 1 << 20;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const QByteArray small = FakeChatService::chat(repeated(shape.unit, mb) + shape.tail).body;
        const QByteArray large = FakeChatService::chat(repeated(shape.unit, 4 * mb) + shape.tail).body;
        auto read = [&](const QByteArray& body) {
            auto r = SmartEditEngine::readResponse(200, body, "");
            ASSERT_TRUE(r.ok());
            VoiceAction::parseTags(*r.text, tags);
        };
        read(large); // the allocator's first taking of the memory is not what is measured
        double t1 = 1e9, t4 = 1e9;
        for (int i = 0; i < 5; ++i) {
            t1 = std::min(t1, cpuSeconds([&] { read(small); }));
            t4 = std::min(t4, cpuSeconds([&] { read(large); }));
        }
        // Linear is 4 times, quadratic 16; the bound is generous for the memory system's share,
        // and the quadratic reading took many seconds for 4 MB.
        EXPECT_TRUE(t4 < 10 * t1 || t4 < 1.0) << "1 MB: " << t1 << " s, 4 MB: " << t4 << " s";
        EXPECT_LT(t4, 5.0);
    }
    // The result is that of removing the first block and searching again from the start: a tag
    // formed where a removed block joined its neighbours counts too.
    EXPECT_EQ(SmartEditEngine::stripReasoning("<thi<think>x</think>nk>y</think>z"), "z");
    EXPECT_EQ(SmartEditEngine::stripReasoning("a<think><think>b</think>c</think>d"), "ac</think>d");
    EXPECT_EQ(SmartEditEngine::stripReasoning("</thi<think>x</think>nk>a<think>b"), "</think>a");
}
