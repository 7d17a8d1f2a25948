#pragma once
// One clear line when a service of the desktop that the application talks to (the sound server,
// the Secret Service) does not answer: a warning in the log, and the same line on standard error
// for whoever started the application from a terminal. It is said once, and again only after the
// service has answered in between. Safe from any thread.

#include <atomic>
#include <string>

namespace talvora {

class MissingServiceNotice {
public:
    explicit MissingServiceNotice(std::string line) : line_(std::move(line)) {}
    // Whether the service answered this time; the first miss after an answer says the line.
    void answered(bool yes);

    static MissingServiceNotice& soundServer();
    static MissingServiceNotice& secretService();

private:
    const std::string line_;
    std::atomic<bool> said_{false};
};

} // namespace talvora
