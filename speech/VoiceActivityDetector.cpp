#include "speech/VoiceActivityDetector.h"

#include "base/ResourceFolders.h"
#include "core/AppLogger.h"
#include "vad/ModelLocation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace talvora {

namespace {

// A chunk the network must not see: its samples would poison the LSTM state for good.
void checkSamples(const std::vector<float>& chunk) {
    for (std::size_t i = 0; i < chunk.size(); ++i)
        if (!std::isfinite(chunk[i]))
            throw std::invalid_argument("non-finite sample at index " + std::to_string(i) + " of " +
                                        std::to_string(chunk.size()));
}

} // namespace

VoiceActivityDetector::VoiceActivityDetector() : VoiceActivityDetector(defaultResourceFolders()) {}

VoiceActivityDetector::VoiceActivityDetector(std::vector<std::filesystem::path> resourceFolders)
    : resourceFolders_(std::move(resourceFolders)), executor_(std::make_unique<SerialExecutor>("vad")) {}

VoiceActivityDetector::~VoiceActivityDetector() { executor_.reset(); }

std::vector<std::filesystem::path> VoiceActivityDetector::defaultResourceFolders() { return resourceSearchOrder(); }

Future<void> VoiceActivityDetector::setup() {
    return executor_->submit([this] { setupNow(); });
}

void VoiceActivityDetector::setupNow() {
    const auto found = vad::findModel(resourceFolders_);
    if (!found) {
        // No download to fall back on: the weights ship with the application.
        std::string looked;
        for (const auto& f : resourceFolders_) looked += (looked.empty() ? "" : ", ") + f.string();
        throw vad::ModelFileError(std::string("voice-activity model ") + vad::modelSubfolder + "/" +
                                  vad::modelFileName + " not found in the resources (" + looked + ")");
    }
    auto model = vad::SileroModel::load(found->modelFile); // throws before anything is replaced
    manager_ = model;
    state_.emplace(std::move(model));
    AppLogger::log(AppLogLevel::info, "VAD loaded from bundle");
}

std::future<float> VoiceActivityDetector::process(std::vector<float> chunk) {
    return executor_->submit([this, chunk = std::move(chunk)] { return processNow(chunk); });
}

// The chunk's value is the largest probability among the windows it completed. A capture chunk
// (4096 samples at 16 kHz) spans eight 32 ms windows; background listening counts a chunk as sound
// from 0.4 on, and a short word or onset inside the chunk should count, not be averaged away by
// the quiet windows around it. Samples that do not fill a window wait for the next chunk. A chunk
// that completes no window reports the latest window's probability (0 on a fresh stream): its
// samples are still being gathered, and the freshest estimate stands for them better than a 0,
// which would read as silence in the middle of speech.
float VoiceActivityDetector::processNow(const std::vector<float>& chunk) {
    if (!manager_ || !state_) return 0;
    try {
        checkSamples(chunk);
        vad::WindowStream next = *state_; // the stored state changes only when the chunk succeeds
        const auto windows = next.push(chunk);
        const float p = windows.empty() ? next.lastProbability() : *std::max_element(windows.begin(), windows.end());
        state_ = std::move(next);
        return p;
    } catch (const std::exception& e) {
        AppLogger::log(AppLogLevel::error, std::string("VAD process error: ") + e.what());
        return 0;
    }
}

std::future<void> VoiceActivityDetector::reset() {
    return executor_->submit([this] {
        if (manager_) state_.emplace(manager_);
    });
}

std::shared_ptr<const vad::SileroModel> VoiceActivityDetector::manager() const {
    return executor_->submit([this] { return manager_; }).get();
}

std::optional<vad::WindowStream> VoiceActivityDetector::state() const {
    return executor_->submit([this] { return state_; }).get();
}

} // namespace talvora
