#pragma once
// The speech engine's public face: what a user of the engine includes, and all it includes.
//
//  - Model::load(folder): a model loaded from a local folder, const and shared by any number of
//    uses; the kernels of its products are chosen when it loads.
//  - Model::makeContext(ContextOptions): one use's working state (its threads, buffers and cache,
//    sized from the model); a foreground and a background one run side by side.
//  - Model::recognize(context, samples, options): whole-buffer recognition.
//  - The streaming steps the live preview drives: logMel, encodeWindow, buildPrompt, embed,
//    mergeAudioFeatures, forwardGreedyRows, nextToken, decodeText, and the context's
//    length/trim/clear between its cycles.
//  - The transcript's "language X<asr_text>" header: splitTranscriptHeader, canonicalLanguage.
//
// Everything else under asr/ (the kernels, the thread pool, the encoder and decoder, the
// tokenizer, the safetensors reader) is the engine's own.
#include "asr/AsrError.h"
#include "asr/Mel.h"
#include "asr/Model.h"
#include "asr/Prompt.h"
#include "asr/RecognitionContext.h"
#include "asr/TranscriptHeader.h"
