/*
 * Wraps one decoding context's state behind a pointer, so the class can be moved cheaply and its
 * layout kept out of the header. ContextState tracks every scratch buffer, the pool's slots and
 * the KV cache. keepPrepared records their capacities as a baseline. releaseBeyondPrepared shrinks
 * each one back to that baseline after a use, and bytesHeld totals what they hold.
 */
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
void RecognitionContext::releaseBeyondPrepared() { state_->releaseBeyondPrepared(); }

// keptFloats_ is matched to this list by index, so keepPrepared and releaseBeyondPrepared depend
// on the order staying the same.
std::vector<FloatBuffer*> ContextState::buffers() {
    AudioEncoder::Scratch& e = encoder;
    TextDecoder::Scratch& d = decoder;
    return {&e.normed, &e.separate, &e.tmp, &e.attn,   &e.ffn,  &e.image,       &e.cols,     &e.next,
            &e.feats,  &e.proj,     &d.x,   &d.normed, &d.q,    &d.k,           &d.v,        &d.attn,
            &d.tmp,    &d.gate,     &d.up,  &d.cosT,   &d.sinT, &d.finalHidden, &d.rowLogits};
}

void ContextState::keepPrepared() {
    prepared_ = true;
    keptFloats_.clear();
    for (FloatBuffer* b : buffers()) keptFloats_.push_back(b->capacity());
    // Only as many handed-on vectors as keptHandedOn_ has entries get a recorded capacity.
    for (size_t i = 0; i < keptHandedOn_.size(); ++i) keptHandedOn_[i] = handedOn()[i]->capacity();
    keptSlots_.assign(pool.size(), {});
    for (unsigned t = 0; t < pool.size(); ++t)
        for (size_t s = 0; s < keptSlots_[t].size(); ++s)
            keptSlots_[t][s] = pool.scratch(t).capacity(static_cast<ScratchSlot>(s));
    keptPositions_ = cache.capacity();
}

void ContextState::releaseBeyondPrepared() {
    encoder.keptChunks.clear(); // of the use that ended
    // Written once, so their pages are in for the next use (as Model::makeContext does).
    for (size_t i = 0; i < keptHandedOn_.size(); ++i)
        if (handedOn()[i]->capacity() > keptHandedOn_[i]) std::vector<float>(keptHandedOn_[i]).swap(*handedOn()[i]);
    // Before keepPrepared has run, there is no baseline, so only the chunks and handed-on vectors
    // are released.
    if (!prepared_) return;
    const std::vector<FloatBuffer*> all = buffers();
    for (size_t i = 0; i < all.size(); ++i) all[i]->shrinkTo(keptFloats_[i], &pool);
    for (unsigned t = 0; t < pool.size(); ++t)
        for (size_t s = 0; s < keptSlots_[t].size(); ++s)
            pool.scratch(t).shrink(static_cast<ScratchSlot>(s), keptSlots_[t][s]);
    // The cache is shrunk only when it has grown past the kept position count, and it is never
    // grown.
    if (cache.capacity() > keptPositions_) cache.shrinkTo(keptPositions_, &pool);
}

size_t ContextState::bytesHeld() {
    size_t floats = 0;
    for (FloatBuffer* b : buffers()) floats += b->capacity();
    for (std::vector<float>* v : handedOn()) floats += v->capacity();
    for (const AudioEncoder::Scratch::KeptChunk& k : encoder.keptChunks)
        floats += k.mel.capacity() + k.feats.capacity();
    for (unsigned t = 0; t < pool.size(); ++t)
        for (size_t s = 0; s < static_cast<size_t>(ScratchSlot::count); ++s)
            floats += pool.scratch(t).capacity(static_cast<ScratchSlot>(s));
    // Buffer capacities are counted in floats and converted to bytes. The cache reports its own
    // byte count.
    return floats * sizeof(float) + cache.bytes();
}

} // namespace talvora::asr
