#pragma once
// The controller's private parts shared by its source files.

#include "app/AppState.h"
#include "app/BackgroundSegmenter.h"
#include "app/Hold.h"
#include "app/HoldRoad.h"
#include "app/KeptRecognition.h"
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

struct AppState::Impl {
    std::vector<QMetaObject::Connection> connections;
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
// "1.50 GiB" / "500.0 MiB" / "unknown" for 0.
std::string cachedSizeLabel(std::int64_t bytes);

} // namespace talvora
