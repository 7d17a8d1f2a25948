#pragma once
// Joining a committed preview text and the text that follows it: one blank between them, none
// where either side of the seam is CJK (those scripts write no spaces) or already a space.

#include <string>

namespace talvora {

bool isCjkCodepoint(char32_t c);
std::string joinAtSeam(const std::string& left, const std::string& right);

} // namespace talvora
