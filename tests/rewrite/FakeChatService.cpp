/*
 * Serves scripted HTTP answers on a loopback server. Its request handler accepts only the
 * chat-completions route and hands each matching request to next(). next() takes answers under a
 * mutex, so script() from the test thread and requests from the server can interleave.
 */
#include "rewrite/FakeChatService.h"

#include <nlohmann/json.hpp>

namespace talvora::test {

FakeChatService::FakeChatService()
    : server_([this](const HttpRequest& r) {
          // Any other method or path gets a 404 and leaves the scripted queue untouched.
          if (r.method != "POST" || r.path != "/openai/v1/chat/completions")
              return LoopbackHttpServer::text(404, "no such route");
          return next();
      }) {}

void FakeChatService::script(std::deque<HttpAnswer> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
}

HttpAnswer FakeChatService::next() {
    std::lock_guard lock(mutex_);
    // With nothing scripted, every request gets a plain completion whose content is "ok".
    if (answers_.empty()) return chat("ok");
    HttpAnswer a = answers_.front();
    // The final answer is never popped, which keeps the queue non-empty once scripted.
    if (answers_.size() > 1) answers_.pop_front();
    return a;
}

HttpAnswer FakeChatService::chat(const std::string& content) {
    nlohmann::json j{
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}}};
    return LoopbackHttpServer::json(200, QByteArray::fromStdString(j.dump()));
}

std::string FakeChatService::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/openai";
}

} // namespace talvora::test
