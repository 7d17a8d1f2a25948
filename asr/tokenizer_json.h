#pragma once
// A fast reader for vocab.json: one flat JSON object of string keys and integer values.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace talvora::asr {

// Calls `entry` for every key/value pair in document order. The key is valid only during the
// call: a key without escapes is a view into `json`, one with escapes is decoded into a buffer
// that the next key reuses, so that reading makes no allocation per entry. Throws
// std::runtime_error with a short reason (and byte offset) when the text is not such an object.
void readStringToIntObject(std::string_view json, const std::function<void(std::string_view, int64_t)>& entry);

} // namespace talvora::asr
