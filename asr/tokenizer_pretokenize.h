#pragma once
// The Qwen2 pre-tokenizer: cuts text into pieces exactly as the pattern
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// would, matches taken left to right with nothing dropped. Written out by hand, over code points.
#include <string_view>
#include <vector>

namespace talvora::asr {

// Pieces are views into `text`. Ill-formed UTF-8 counts as non-letter, non-space characters.
std::vector<std::string_view> pretokenize(std::string_view text);

} // namespace talvora::asr
