#pragma once
// The controller's private parts shared by its source files.

#include "app/AppState.h"

#include <QMetaObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

class StreamingASRCoordinator;

// One hold from key down to the hand-over of its recording.
class AppState::Hold {
public:
    unsigned long long id = 0;
    bool recording = false;
    std::shared_ptr<StreamingASRCoordinator> coordinator;
    std::string lastPreview;
    std::optional<pid_t> targetPID;
};

struct AppState::Impl {
    std::vector<QMetaObject::Connection> connections;
    int deviceListenerToken = 0;
    std::unique_ptr<Timer> activationWait;  // the 0.12 s wait of a hold start
    std::vector<std::unique_ptr<Timer>> retryTimers;
    std::vector<std::unique_ptr<Timer>> insertTimers;
    std::unique_ptr<Timer> retired;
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
