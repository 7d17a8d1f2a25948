#include "asr/Tokenizer.h"

#include <stdexcept>

namespace talvora::asr {

struct Tokenizer::Impl {};

Tokenizer::Tokenizer() = default;
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::load(const std::string& modelDir) {
    throw std::runtime_error(modelDir + "/vocab.json: tokenizer loading not available yet");
}
std::vector<int32_t> Tokenizer::encode(const std::string&) const { return {}; }
std::vector<int32_t> Tokenizer::encodeOrdinary(const std::string&) const { return {}; }
std::string Tokenizer::decode(const std::vector<int32_t>&, bool) const { return {}; }
std::string Tokenizer::decodeGrowing(const std::vector<int32_t>&, bool) const { return {}; }
std::optional<int32_t> Tokenizer::tokenId(const std::string&) const { return std::nullopt; }
std::optional<std::string> Tokenizer::tokenText(int32_t) const { return std::nullopt; }
bool Tokenizer::isSpecial(int32_t) const { return false; }
bool Tokenizer::isAddedToken(int32_t) const { return false; }
size_t Tokenizer::vocabSize() const { return 0; }

}  // namespace talvora::asr
