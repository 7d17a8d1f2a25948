#include "asr/Mel.h"

namespace talvora::asr {

LogMel computeLogMel(const float*, size_t count, unsigned) {
    LogMel mel;
    mel.frames = logMelFrameCount(count);
    mel.data.assign(static_cast<size_t>(mel.nMels) * mel.frames, 0.0f);
    return mel;
}

}  // namespace talvora::asr
