// A chat service that never stops sending: once the engine gives the request up (its deadline, or
// a head or body over its limit), the connection is closed at once, so the service's next sends
// fail and nothing more is read.
#include "output/rewrite/SmartEditEngine.h"
#include "support/Harness.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace talvora;

namespace {

// Answers one connection with `opening`, then `filler` over and over (every `pauseMs`), until the
// client closes its end.
class EndlessPeer {
public:
    EndlessPeer(std::string opening, std::string filler, int pauseMs)
        : opening_(std::move(opening)), filler_(std::move(filler)), pauseMs_(pauseMs) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 4) != 0) return;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessPeer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/openai"; }
    bool clientClosed() const { return closed_; }
    long long sent() const { return sent_; }

private:
    void serve() {
        pollfd accepting{listener_, POLLIN, 0};
        while (!stop_ && poll(&accepting, 1, 100) == 0) {}
        if (stop_) return;
        const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        std::string pending = opening_;
        char buf[4096];
        while (!stop_) {
            pollfd p{c, short(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
            poll(&p, 1, pending.empty() ? pauseMs_ : 100);
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN)) break; // the client's end is closed
            }
            if (pending.empty()) pending = filler_;
            if (p.revents & POLLOUT || pauseMs_ > 0) {
                const ssize_t n = send(c, pending.data(), pending.size(), MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN) break;
                if (n > 0) {
                    sent_ += n;
                    pending.erase(0, size_t(n));
                }
            }
        }
        closed_ = !stop_;
        close(c);
    }

    std::string opening_, filler_;
    int pauseMs_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false}, closed_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

} // namespace

TEST(SmartEditEngine, AnAbandonedEndlessReplyHasItsConnectionClosed) {
    const std::string chunk = std::string("10000\r\n") + std::string(0x10000, 'a') + "\r\n";
    const struct {
        const char* name;
        std::string opening, filler;
        int pauseMs;
        std::string description; // of the engine's failure
    } cases[] = {
        {"a head that never ends, trickled past the deadline", "HTTP/1.1 200 OK\r\n", "X-Filler: aaaa\r\n", 20,
         "The request timed out."},
        {"a head that never ends, sent at once", "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'a') + "\r\n",
         0, "The answer's header is too long"},
        {"a chunked body that never ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 0,
         "Smart Edit API error: Response too large (over 1048576 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessPeer peer(c.opening, c.filler, c.pauseMs);
        SmartEditEngine engine(peer.baseURL());
        SmartEditRequest r;
        r.rawText = "hello";
        r.model = "m";
        r.timeout = 1.0;
        std::optional<SmartEditResult> got;
        engine.rewrite(r, [&](SmartEditResult res) { got = std::move(res); });
        ASSERT_TRUE(talvora::test::waitUntil([&] { return got.has_value(); }, 20.0));
        ASSERT_FALSE(got->ok());
        EXPECT_EQ(got->error->description(), c.description);
        // The engine lives on and its loop turns: the connection is closed all the same.
        EXPECT_TRUE(talvora::test::waitUntil([&] { return peer.clientClosed(); }, 10.0)) << "sent " << peer.sent();
    }
}

// The answer as real services send it: after an interim answer, in chunks (with an extension and a
// trailer); the client closes once the last chunk is in.
TEST(SmartEditEngine, AChunkedAnswerIsReadWhole) {
    const std::string json = R"({"choices":[{"message":{"role":"assistant","content":"Hello there."}}]})";
    std::string body;
    for (size_t at = 0; at < json.size(); at += 7) {
        const std::string piece = json.substr(at, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        body += std::string(size) + (at == 0 ? ";ext=1" : "") + "\r\n" + piece + "\r\n";
    }
    body += "0\r\nX-Trailer: yes\r\n\r\n";
    EndlessPeer peer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" +
                         body,
                     "", 50);
    SmartEditEngine engine(peer.baseURL());
    SmartEditRequest r;
    r.rawText = "hello";
    r.model = "m";
    std::optional<SmartEditResult> got;
    engine.rewrite(r, [&](SmartEditResult res) { got = std::move(res); });
    ASSERT_TRUE(talvora::test::waitUntil([&] { return got.has_value(); }, 20.0));
    ASSERT_TRUE(got->ok()) << got->error->logText();
    EXPECT_EQ(*got->text, "Hello there.");
    EXPECT_TRUE(talvora::test::waitUntil([&] { return peer.clientClosed(); }, 10.0));
}
