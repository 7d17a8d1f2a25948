/*
 * Builds fixture paths under the TALVORA_FIXTURES_DIR macro, which the build must define, and
 * reads JSON and raw float32 files found there, throwing std::runtime_error when a file cannot be
 * opened.
 */
#pragma once
// Paths and small readers shared by the asr_text tests.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace asrtest {

inline std::string fixturePath(const std::string& rel) { return std::string(TALVORA_FIXTURES_DIR) + "/" + rel; }
inline std::string tokenizerDir() { return fixturePath("tokenizer"); }
inline std::string tinyDir() { return fixturePath("asr-tiny"); }

inline nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    return nlohmann::json::parse(in);
}

// Reads the whole file as host-order float32 values. Trailing bytes past a multiple of four are
// dropped.
inline std::vector<float> readF32(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Produces lowercase hex, two digits per byte with the high nibble first, so byte 0xA5 gives "a5".
inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace asrtest
