/*
 * Each notice keeps one atomic flag: a miss says the line only when the flag was clear and then
 * sets it, and an answer clears it, so a run of misses logs once.
 */
#include "core/MissingServiceNotice.h"

#include "core/AppLogger.h"

#include <cstdio>

namespace talvora {

void MissingServiceNotice::answered(bool yes) {
    if (yes) {
        said_.store(false);
        return;
    }
    // exchange reads and sets in one step, so two threads missing at once still say the line only
    // once.
    if (said_.exchange(true)) return;
    logWarn(line_);
    std::fprintf(stderr, "talvora: %s\n", line_.c_str());
    std::fflush(stderr);
}

MissingServiceNotice& MissingServiceNotice::soundServer() {
    static MissingServiceNotice notice(
        "No sound server answers: the microphone needs PipeWire's PulseAudio interface (pipewire-pulse) or "
        "PulseAudio running in this session");
    return notice;
}

MissingServiceNotice& MissingServiceNotice::secretService() {
    static MissingServiceNotice notice(
        "No Secret Service answers: the rewrite API key can be neither read nor stored until the desktop's "
        "keyring (GNOME Keyring, KWallet, KeePassXC) runs in this session");
    return notice;
}

} // namespace talvora
