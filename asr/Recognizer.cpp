// Whole-buffer recognition: log-mel, encoder, prompt pass, greedy decoding, header split.
#include "asr/ContextState.h"
#include "asr/Model.h"
#include "asr/TextDecoder.h"
#include "asr/Tokenizer.h"
#include "asr/TranscriptHeader.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

namespace talvora::asr {

namespace {

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double peakResidentGB() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / (1024.0 * 1024.0); // ru_maxrss is in KiB
}

} // namespace

RecognitionResult Model::recognize(const float* samples, size_t count, const RecognizeOptions& options) const {
    RecognitionContext context = makeContext();
    return recognize(context, samples, count, options);
}

RecognitionResult Model::recognize(RecognitionContext& context, const float* samples, size_t count,
                                   const RecognizeOptions& options) const {
    RecognitionResult r;
    const auto start = std::chrono::steady_clock::now();
    if (count == 0 || samples == nullptr) return r;

    // Each stage's result goes into the context's own matrices, kept from the recognition before.
    ContextState& state = context.state();
    struct Release {
        ContextState& state;
        ~Release() { state.releaseBeyondPrepared(); }
    } release{state};
    auto t = std::chrono::steady_clock::now();
    LogMel& mel = state.mel;
    computeLogMel(samples, count, mel, state.pool);
    r.melTime = secondsSince(t);
    if (mel.frames == 0) return r;

    t = std::chrono::steady_clock::now();
    AudioFeatures& audio = state.audio;
    encodeWindowInto(context, mel, 0, mel.frames, audio);
    r.encoderTime = secondsSince(t);

    t = std::chrono::steady_clock::now();
    PromptLayout prompt = buildPrompt(audio.rows, options.languageField);
    Embeddings& emb = state.embeddings;
    decoder_->embed(prompt.ids, emb);
    mergeAudioFeatures(emb, prompt.ids, audio);
    // The context's cache keeps its memory from the use before: only its positions are dropped.
    KVCache& cache = context.cache();
    cache.clear();
    TextDecoder::Scratch& scratch = state.decoder;
    int32_t next = decoder_->forwardGreedy(emb, cache, scratch);
    r.promptTokens = static_cast<int>(prompt.ids.size());
    r.promptTime = secondsSince(t);

    // Greedy decoding (temperature is not used: only the arg-max path exists); the output layer
    // and the arg-max run fused, so no step keeps a vocabulary of logits.
    t = std::chrono::steady_clock::now();
    std::vector<int32_t> kept;
    for (int step = 0; step < options.maxTokens; ++step) {
        const int32_t id = next;
        r.tokenIds.push_back(id);
        if (isStopToken(id)) {
            r.stoppedByStopToken = true;
            break;
        }
        kept.push_back(id);
        if (step + 1 == options.maxTokens) break;
        next = decoder_->nextToken(id, cache, scratch);
    }
    r.generationTokens = static_cast<int>(r.tokenIds.size());
    r.decodeTime = secondsSince(t);

    const std::string raw = tokenizer_->decode(kept, true);
    ParsedTranscript parsed = splitTranscriptHeader(raw, !prompt.languageForced());
    r.text = parsed.text;
    if (prompt.languageForced())
        r.language = prompt.forcedLanguage;
    else if (!parsed.language.empty())
        r.language = parsed.language;
    r.totalTime = secondsSince(start);
    r.peakMemoryGB = peakResidentGB();
    return r;
}

} // namespace talvora::asr
