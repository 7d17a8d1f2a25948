/*
 * Parses one flat JSON object of string keys and integer values with a single forward cursor,
 * Reader, over the text. readStringToIntObject drives it: an opening brace, then a key, a colon
 * and an integer for each entry with commas between them, then the closing brace with only
 * whitespace after it. Reader's methods all advance one shared byte position, and every failure
 * throws with that position as its offset.
 */
#include "asr/tokenizer_json.h"

#include <stdexcept>

#include "asr/tokenizer_unicode.h"

namespace talvora::asr {

namespace {

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string(what) + " at byte " + std::to_string(pos_));
    }

    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    bool atEnd() const { return pos_ >= s_.size(); }
    char peek() const { return atEnd() ? '\0' : s_[pos_]; }
    void expect(char c) {
        skipSpace();
        if (peek() != c) fail((std::string("expected '") + c + "'").c_str());
        ++pos_;
    }

    // Reads exactly four hex digits of either case into one code unit, e.g. 00e9 gives 0xE9; fewer
    // than four bytes left, or any other character, throws.
    unsigned hex4() {
        if (pos_ + 4 > s_.size()) fail("truncated \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }

    // The string's text: a view into the document when it has no escapes, else decoded into `out`.
    std::string_view string(std::string& out) {
        expect('"');
        const size_t first = pos_;
        while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\') ++pos_;
        if (atEnd()) fail("unterminated string");
        // Fast path: no backslash comes before the closing quote, so the key is a view into the
        // document and `out` is left untouched.
        if (s_[pos_] == '"') return s_.substr(first, pos_++ - first);
        // From the first backslash on, the text is copied into `out`, which the next escaped
        // string overwrites, so a returned key stays valid only until the next string is read.
        out.assign(s_.substr(first, pos_ - first));
        while (true) {
            const size_t start = pos_;
            while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\') ++pos_;
            out.append(s_.substr(start, pos_ - start));
            if (atEnd()) fail("unterminated string");
            if (s_[pos_] == '"') {
                ++pos_;
                return out;
            }
            ++pos_; // backslash
            if (atEnd()) fail("unterminated escape");
            const char e = s_[pos_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                char32_t cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                    pos_ += 2;
                    const unsigned low = hex4();
                    if (low >= 0xDC00 && low <= 0xDFFF)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    else
                        fail("unpaired surrogate");
                } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                    fail("unpaired surrogate");
                }
                unicode::appendUtf8(out, cp);
                break;
            }
            default: fail("bad escape");
            }
        }
    }

    int64_t integer() {
        skipSpace();
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        // Only digits after an optional minus sign are read, so a fraction or exponent stops the
        // read and then fails at the next expected comma or brace.
        if (peek() < '0' || peek() > '9') fail("expected an integer");
        int64_t v = 0;
        while (peek() >= '0' && peek() <= '9') {
            v = v * 10 + (s_[pos_++] - '0');
            // Checked after each digit, the limit accepts magnitudes up to 2^40 and keeps v far
            // from int64_t overflow.
            if (v > (int64_t{1} << 40)) fail("integer too large");
        }
        return negative ? -v : v;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;
};

} // namespace

void readStringToIntObject(std::string_view json, const std::function<void(std::string_view, int64_t)>& entry) {
    Reader r(json);
    // One buffer, reused by every escaped key.
    std::string escaped;
    r.expect('{');
    r.skipSpace();
    // An empty object is read without calling entry.
    if (r.peek() == '}') {
        r.expect('}');
    } else {
        while (true) {
            const std::string_view key = r.string(escaped);
            r.expect(':');
            const int64_t value = r.integer();
            entry(key, value);
            r.skipSpace();
            // A comma followed by '}' fails, because after a comma string() expects a key's
            // opening quote.
            if (r.peek() == ',') {
                r.expect(',');
                continue;
            }
            r.expect('}');
            break;
        }
    }
    r.skipSpace();
    if (!r.atEnd()) r.fail("text after the object");
}

} // namespace talvora::asr
