#pragma once
// Plays the chat-completions service on loopback. Each request is answered by the next scripted
// answer (the last one repeats); chat() builds a normal answer around a content text.

#include "support/LoopbackHttpServer.h"

#include <deque>
#include <mutex>
#include <string>

namespace talvora::test {

class FakeChatService {
public:
    FakeChatService();

    void script(std::deque<HttpAnswer> answers);
    static HttpAnswer chat(const std::string& content);

    // Base address in the form the engine takes ("http://127.0.0.1:<port>/openai").
    std::string baseURL() const;
    std::vector<HttpRequest> requests() const { return server_.requests(); }

private:
    HttpAnswer next();
    mutable std::mutex mutex_;
    std::deque<HttpAnswer> answers_;
    LoopbackHttpServer server_;
};

} // namespace talvora::test
