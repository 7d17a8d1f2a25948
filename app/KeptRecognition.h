#pragma once
// A whole recording on its way to its text.

#include "speech/LanguagePrompt.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

struct ASRResult;

// The recognition of a whole recording (an ended hold's, a closed background segment's), kept
// until it has given its text: while the engine has no model (it loads or reloads) the samples
// wait for one, within a bound (see AppState::recognizeKept).
struct KeptRecognition {
    std::vector<float> samples;
    std::string logPrefix; // of its log lines
    // The model kept in the engine for it (may be empty); let go while it waits.
    std::shared_ptr<void> modelUse;
    std::function<void()> waits; // once, when it begins to wait (may be empty)
    std::function<void(const ASRResult&)> recognised;
    std::function<void(const std::exception&)> failed;
    std::optional<double> waitingSince; // the engine had no model ready (clock seconds)
    // What its recognition and its row need, also at a later start.
    std::string source; // "push" or "background"
    std::string asrModel;
    RecognitionPrompt prompt;
    double recordedAt = 0; // wall seconds
    bool recognising = false; // in the engine now
    // Left on disk for the next start: whatever this run still makes of it is dropped.
    bool keptForNextStart = false;
    // The file it was read from (a recording of an earlier run), removed once its row is stored.
    std::optional<std::filesystem::path> keptFile;
};

} // namespace talvora
