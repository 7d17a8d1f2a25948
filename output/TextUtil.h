#pragma once
// Small text helpers for the rewrite path, on UTF-8 std::string: trimming Unicode white space and
// line breaks at both ends, and Unicode lower-casing.

#include <string>

namespace talvora::text {

std::string trimmed(const std::string& s);
std::string lowered(const std::string& s);
// Number of Unicode characters (code points) in a UTF-8 text.
size_t characterCount(const std::string& s);
// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replaceAll(std::string s, const std::string& from, const std::string& to);

} // namespace talvora::text
