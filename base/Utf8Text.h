#pragma once
// Text helpers on UTF-8 std::string, one meaning for each word: a "character" is a user-perceived
// character (a grapheme cluster: a Chinese character, a letter with its combining marks or an
// emoji sequence counts once), and "white space" is Unicode white space including line breaks.

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

namespace talvora::text {

// Number of user-perceived characters.
std::size_t characterCount(std::string_view s);
int characterCount(const QString& s);

// The first n user-perceived characters (the whole text when it has no more).
std::string firstCharacters(std::string_view s, std::size_t n);

bool isWhiteSpace(char32_t c);
// Removes white space and line breaks at both ends.
std::string trimmed(std::string_view s);
// The text as it may be pasted: without control characters other than tab and line feed (the C0
// set, DEL and the C1 set are removed, so no escape sequence or control key reaches the target). A
// carriage return is a line break: alone or before a line feed it becomes one line feed. Bytes that
// are not UTF-8 become U+FFFD.
std::string pastable(std::string_view s);
// Unicode lower-casing.
std::string lowered(std::string_view s);

// The first and the last code point (0 for an empty text).
char32_t firstCodePoint(std::string_view s);
char32_t lastCodePoint(std::string_view s);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replaceAll(std::string s, const std::string& from, const std::string& to);

} // namespace talvora::text
