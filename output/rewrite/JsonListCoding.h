#pragma once
// The stored form of the user's scenes and voice actions: a compact JSON array of objects, each
// element read by its type's fromJson(). Decoding fails as a whole when any element fails. Also the
// typed field readers both fromJson()s use: each is false when the key is missing or mistyped.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace talvora::jsonlist {

template <class T>
std::string encode(const std::vector<T>& items) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& item : items) arr.push_back(item.toJson());
    return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
std::optional<std::vector<T>> decode(const std::string& data) {
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return std::nullopt;
    std::vector<T> out;
    for (const auto& e : j) {
        auto item = T::fromJson(e);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

inline bool readText(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A missing or null key leaves `out` as it is.
inline bool readOptionalText(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() || readText(j, key, out);
}

inline bool readFlag(const nlohmann::json& j, const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

} // namespace talvora::jsonlist
