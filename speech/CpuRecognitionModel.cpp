#include "speech/ASREngine.h"
#include "speech/ModelManager.h"

#include <stdexcept>

namespace talvora {

RecognitionModelLoader ASREngine::defaultLoader() {
    return [](const std::string& repoId) -> std::shared_ptr<RecognitionModel> {
        ModelManager manager;
        auto folder = manager.installedModelFolder(repoId);
        if (!folder)
            throw std::runtime_error("Model not found in the local cache: " + repoId);
        throw std::runtime_error("Model format unsupported: " + folder->string());
    };
}

} // namespace talvora
