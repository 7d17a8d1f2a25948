#pragma once
// An error of the model download: a domain ("Talvora" for our own, "Network" for the HTTP client's),
// a code and the description the controller shows and logs.

#include <stdexcept>
#include <string>

namespace talvora {

class DownloadError : public std::runtime_error {
public:
    DownloadError(std::string domain, int code, const std::string& description, int status = 0)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code), httpStatus_(status) {}
    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    std::string description() const { return what(); }
    // The HTTP status of an httpStatus error (0 otherwise).
    int statusCode() const { return httpStatus_; }

    // Our own codes.
    static constexpr int invalidRepoId = -1;
    static constexpr int cannotOpenFile = -2;
    static constexpr int httpStatus = -3;
    static constexpr int sizeMismatch = -4;
    static constexpr int hashMismatch = -5;
    static constexpr int writeFailed = -6;
    static constexpr int invalidListing = -7;
    static constexpr int notEnoughSpace = -8;
    static constexpr int linkInFolder = -9;
    static constexpr int cancelled = -999;

private:
    std::string domain_;
    int code_;
    int httpStatus_ = 0;
};

} // namespace talvora
