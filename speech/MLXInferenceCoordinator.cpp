/*
 * Holds the single coordinator that every caller shares, created on the first call.
 */
#include "speech/MLXInferenceCoordinator.h"

namespace talvora {

MLXInferenceCoordinator& MLXInferenceCoordinator::shared() {
    static MLXInferenceCoordinator instance;
    return instance;
}

} // namespace talvora
