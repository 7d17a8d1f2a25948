#pragma once
// A service address from the environment that stands in for a remote service (the chat service of
// the smart rewrite, the model hub) during end-to-end runs. Only plain addresses on this machine's loopback
// interface are taken, so the variable can never send the user's requests, or the API key they
// carry, to another host.

#include <optional>
#include <string>

namespace talvora {

// The chat-completions base address: TALVORA_SMART_EDIT_BASE_URL when it names http on 127.0.0.1,
// ::1 or localhost; none otherwise (the real service is used).
inline constexpr const char* smartEditBaseURLVariable = "TALVORA_SMART_EDIT_BASE_URL";
// The model hub's base address, under the same loopback-only rule.
inline constexpr const char* modelHubBaseURLVariable = "TALVORA_MODEL_HUB_BASE_URL";

std::optional<std::string> loopbackEndpoint(const char* variable);
bool isLoopbackHttpAddress(const std::string& address);

} // namespace talvora
