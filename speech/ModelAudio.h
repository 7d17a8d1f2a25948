#pragma once
// The audio the speech model takes: 16 kHz mono float, and at least half a second of it.

#include "asr/Engine.h"

#include <cstdint>

namespace talvora {

inline constexpr int modelSampleRate = asr::kMelSampleRate;
// The shortest recording worth recognising: shorter ones are skipped as too short to hold a word.
// The model itself takes any length and never fails on odd audio.
inline constexpr int minRecognitionSamples = 8000;

} // namespace talvora
