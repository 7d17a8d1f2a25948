#include "asr/RecognitionContext.h"

#include "asr/ContextState.h"

namespace talvora::asr {

RecognitionContext::RecognitionContext(int layers, int kvHeads, int headDim, Options options)
    : state_(std::make_unique<ContextState>(layers, kvHeads, headDim, options)) {}
RecognitionContext::~RecognitionContext() = default;
RecognitionContext::RecognitionContext(RecognitionContext&&) noexcept = default;
RecognitionContext& RecognitionContext::operator=(RecognitionContext&&) noexcept = default;

int RecognitionContext::length() const { return state_->cache.length(); }
void RecognitionContext::trim(int n) { state_->cache.trim(n); }
void RecognitionContext::clear() { state_->cache.clear(); }
KVCache& RecognitionContext::cache() { return state_->cache; }

} // namespace talvora::asr
