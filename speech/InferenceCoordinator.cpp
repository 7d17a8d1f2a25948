/*
 * Gives the one process-wide coordinator, built on its first use.
 */
#include "speech/InferenceCoordinator.h"

namespace talvora {

MLXInferenceCoordinator& MLXInferenceCoordinator::shared() {
    static MLXInferenceCoordinator instance;
    return instance;
}

} // namespace talvora
