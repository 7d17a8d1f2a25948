#pragma once
// The one error type of the speech engine. Its message says what went wrong in words the caller
// can classify: "not found" (missing folder or file), "invalid" (malformed file or value),
// "unsupported" (a format or setting this engine does not handle).
#include <stdexcept>
#include <string>

namespace talvora::asr {

enum class AsrErrorKind { notFound, invalid, unsupported, runtime };

class AsrError : public std::runtime_error {
public:
    AsrError(AsrErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    AsrErrorKind kind() const { return kind_; }

    static AsrError notFound(const std::string& what) { return {AsrErrorKind::notFound, what + " not found"}; }
    static AsrError invalid(const std::string& what) { return {AsrErrorKind::invalid, "invalid " + what}; }
    static AsrError unsupported(const std::string& what) { return {AsrErrorKind::unsupported, "unsupported " + what}; }
    static AsrError runtime(const std::string& what) { return {AsrErrorKind::runtime, what}; }

private:
    AsrErrorKind kind_;
};

} // namespace talvora::asr
