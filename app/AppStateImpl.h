#pragma once
// The controller's private parts shared by its source files.

#include "app/AppState.h"
#include "app/BackgroundSegmenter.h"
#include "app/Hold.h"
#include "app/HoldRoad.h"
#include "app/KeptRecognition.h"
#include "output/insert/TextInserter.h" // InsertionResult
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

    // Pastes into their windows, one at a time in the order asked: each raises its window, waits
    // for it and pastes. A hold that comes to dictate meanwhile raises its own window after them.
    struct Paste {
        std::string text;
        std::optional<FrontApplication> target;
        std::function<void(const InsertionResult&)> finished;
        std::function<void(bool inserted)> then; // when there is nothing to paste with
    };
    std::deque<Paste> pastes; // the front one is under way
    bool pasteUnderWay = false;
    // The user's window while pastes are under way: in front when the first of them raised its
    // window, or the one the user brought up since; given back after the last paste.
    std::optional<FrontApplication> frontBeforePaste;
    std::set<unsigned long> raisedForPastes; // by those pastes: never taken for the user's choice
    std::vector<std::function<void()>> afterPastes;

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
