#pragma once
// The controller's private parts shared by its source files.

#include "app/AppState.h"
#include "app/BackgroundSegmenter.h"
#include "app/Hold.h"
#include "speech/ModelDownloads.h" // downloadPollRecord

#include <QMetaObject>

#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvora {

class StreamingASRCoordinator;
class SerialExecutor;
struct ASRResult;

// The recognition of a whole recording (an ended hold's, a closed background segment's), kept
// until it has given its text: while the engine has no model (it loads or reloads) the samples
// wait for one, within a bound (see recognizeKept).
struct AppState::KeptRecognition {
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

struct AppState::Impl {
    std::vector<QMetaObject::Connection> connections;
    // From the start of the recording (of the key-down for a refused one): whether the key is held
    // alone past it.
    std::unique_ptr<Timer> holdFirstSecond;
    std::vector<std::unique_ptr<Timer>> insertTimers;

    // Background listening: the open segment, the recognition of a closed one, the run whose chunks
    // are handled (a stop makes the chunks still in flight stale), and the worker that asks the
    // voice-activity detector chunk by chunk.
    BackgroundSegmenter segmenter;
    bool bgIsFlushing = false;
    unsigned long long bgListenRun = 0;
    std::unique_ptr<SerialExecutor> backgroundWorker;

    // Recordings tracked from the end of their capture until their road ends (oldest first), and
    // whether the recordings an earlier run kept have been taken up.
    std::vector<std::shared_ptr<KeptRecognition>> recordings;
    bool earlierRecordingsTaken = false;

    // The model downloads, and what they ask of the controller (declared first, so it outlives them).
    std::unique_ptr<ModelDownloads::Host> downloadsHost; // an AppState::DownloadsHost
    std::unique_ptr<ModelDownloads> downloads;

    // The user has been told that the history cannot be saved (until a row is stored again).
    bool historyFailureSaid = false;
    // The same for the preferences (until a setting is stored again).
    bool settingsFailureSaid = false;
};

// Shared texts of the controller's files.
std::string boolText(bool value);
// Seconds with the given number of decimals ("1.25").
std::string fixedText(double value, int decimals);
// Catalogue of the speech models, in its fixed order.
ModelOptionList makeModelCatalogue();
// A preview as the overlay shows it: at most the last `keep` characters, "…" in front when cut.
std::string shownPreviewText(const std::string& text, size_t keep);
// "1.50 GiB" / "500.0 MiB" / "unknown" for 0.
std::string cachedSizeLabel(std::int64_t bytes);

} // namespace talvora
