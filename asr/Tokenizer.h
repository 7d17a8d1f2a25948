#pragma once
// Byte-level BPE tokenizer of the Qwen2/Qwen3 family, read from a model folder's vocab.json,
// merges.txt and tokenizer_config.json (added tokens from "added_tokens_decoder").
//
// Encoding: added tokens (special or not) are matched first, longest match at each position;
// the text between them is NFC-normalised, cut by the Qwen2 pre-tokenizer pattern (single digits),
// mapped byte by byte to the GPT-2 byte alphabet and merged by merge rank (lowest rank first,
// leftmost first among equals).
// Added tokens are matched literally (their lstrip/rstrip/single_word flags are not applied: the
// Qwen files set them all false).
// Decoding: token strings are joined, mapped back to bytes and read as UTF-8 with each maximal
// ill-formed subsequence replaced by U+FFFD.
#include "asr/ModelConfig.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvora::asr {

// Immutable after load: every const member may be called from several threads at once.
class Tokenizer {
public:
    // Throws std::runtime_error naming the missing or invalid file. Every id of the files must be
    // below idLimit (a model passes its vocabulary size): a stray huge id is refused instead of
    // sizing the id tables after it.
    static std::unique_ptr<Tokenizer> load(const std::string& modelDir, int32_t idLimit = kMaxVocabulary);

    // Added tokens in the text are matched as such.
    std::vector<int32_t> encode(const std::string& text) const;
    // Treats the whole text as ordinary text: "<|im_end|>" in it is spelled out, never the
    // control token. Used for text that comes from outside (context, hotwords, language).
    std::vector<int32_t> encodeOrdinary(const std::string& text) const;

    std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const;
    // Like decode, but an incomplete UTF-8 sequence at the very end is left out instead of
    // becoming U+FFFD: for text that is still growing token by token.
    std::string decodeGrowing(const std::vector<int32_t>& ids, bool skipSpecialTokens) const;

    std::optional<int32_t> tokenId(const std::string& token) const; // e.g. "<|audio_pad|>"
    // The token's text: vocabulary entry in the byte alphabet, or an added token's content.
    std::optional<std::string> tokenText(int32_t id) const;
    bool isSpecial(int32_t id) const;
    bool isAddedToken(int32_t id) const;
    // One past the largest id the tokenizer knows (vocabulary plus added tokens).
    size_t vocabSize() const;

    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    struct Impl;

private:
    Tokenizer();
    std::unique_ptr<Impl> impl_;
};

} // namespace talvora::asr
