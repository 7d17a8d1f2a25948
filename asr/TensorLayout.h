#pragma once
// What a model folder's weight files must hold for a config: every tensor the engine reads,
// with its whole shape and a dtype the engine computes with. A model folder comes from outside
// (downloaded or placed by hand), so this is checked once at load, before any kernel sees a view.
//
// The small float tensors (norm weights, biases, quantization scales and biases) are also
// checked for NaN and infinity here; the large weight matrices are not scanned (that would cost
// the load time), their damage shows as non-finite encoder output or logits instead.
#include "asr/ModelConfig.h"
#include "asr/Safetensors.h"

namespace talvora::asr {

// Throws AsrError: notFound naming a missing tensor, invalid naming a tensor whose shape
// differs from the expected one or which holds non-finite values, unsupported for a dtype the
// engine does not compute with.
void checkTensorLayout(const SafetensorsArchive& archive, const ModelConfig& config);

} // namespace talvora::asr
