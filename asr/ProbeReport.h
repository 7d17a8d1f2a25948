#pragma once
// The numbers the probe program prints for one model and one clip, stage by stage, as JSON
// with the key names of the reference fixtures: mel, encoder, prompt, first_logits, greedy.
#include "asr/Model.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace talvora::asr {

struct ProbeOptions {
    std::optional<std::string> language; // absent or "auto": nothing forced
    std::string context;                 // further lines of the language field
    int maxTokens = 24;
};

// The free-text language field the options stand for.
std::string probeLanguageField(const ProbeOptions& options);

nlohmann::json melSummary(const LogMel& mel);
nlohmann::json encoderSummary(const AudioFeatures& features);
nlohmann::json logitsSummary(const float* logits, int count);

nlohmann::json probeReport(const Model& model, const std::vector<float>& samples, const ProbeOptions& options);

} // namespace talvora::asr
