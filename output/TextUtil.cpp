/*
 * Thin UTF-8 helpers. Trimming and lower-casing go through QString, so they follow Qt's Unicode
 * rules; the character count and the replacement work directly on the bytes.
 */
#include "output/TextUtil.h"

#include <QString>

namespace talvora::text {

std::string trimmed(const std::string& s) {
    return QString::fromStdString(s).trimmed().toStdString();
}

std::string lowered(const std::string& s) {
    return QString::fromStdString(s).toLower().toStdString();
}

// Counts every byte that is not a continuation byte (10xxxxxx). "é" is two bytes but one count,
// and invalid sequences are counted by their lead bytes.
size_t characterCount(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position without end, so the text is returned
    // unchanged.
    if (from.empty())
        return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Skipping past the inserted text means it is never rescanned; replacing "a" by "aa" in
        // "a" gives "aa" and then stops.
        pos += to.size();
    }
    return s;
}

} // namespace talvora::text
