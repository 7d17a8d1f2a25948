// Key release to text, and the live preview's lag behind the voice, on the full-size synthetic
// 0.6B model (8-bit unless --bits 4) whose greedy decoding follows a planted chain of tokens at
// the rate of real speech (about 3.4 tokens a second of audio, header included), so every cycle
// decodes what a recognition of that much speech decodes.
//
//   talvora-bench-stream [--holds N] [--threads T] [--seconds S,S,...] [--bits 8] [--keep DIR]
//
// Each hold feeds speech-like audio in real time (0.1 s chunks, as capture delivers them) into the
// real preview coordinator on the real speech engine. At the key's release the hold end follows
// the controller's road: the coordinator's final text, the pause before pasting and the wait after
// activating the target, then the paste, whose time is noted. Printed per utterance length, each
// beside its target: release to paste (median and worst; the 95th percentile for short holds), the
// stages of the release (waiting for a cycle under way, the last cycle's encoder, batched pass and
// steps, the fixed waits), and the preview's lag behind the voice. Without --threads the
// benchmark runs itself at 8 and at 2 engine threads. It asserts nothing.
#include "SyntheticModel.h"

#include "app/AppState.h"
#include "speech/ASREngine.h"
#include "speech/CpuRecognitionModel.h"
#include "speech/StreamingASRCoordinator.h"
#include "wavfile/WavFile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace talvora;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

double since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

struct Summary {
    std::vector<double> v;
    double median() const { return v.empty() ? NAN : sorted()[v.size() / 2]; }
    double worst() const { return v.empty() ? NAN : sorted().back(); }
    double percentile(double p) const {
        if (v.empty()) return NAN;
        auto s = sorted();
        return s[std::min(s.size() - 1, static_cast<size_t>(std::ceil(p * static_cast<double>(s.size())) - 1))];
    }
    std::vector<double> sorted() const {
        auto s = v;
        std::sort(s.begin(), s.end());
        return s;
    }
};

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct HoldResult {
    double releaseToPaste = 0, waitForCycle = 0, waits = 0;
    StreamingASRCoordinator::CycleStats last;
    std::vector<double> lags;
    int cycles = 0, stopped = 0, tokens = 0;
    std::string text;
};

// One hold of `seconds` of audio fed in real time, then its end as the controller runs it.
HoldResult hold(ASREngine& engine, const std::vector<float>& clip, double seconds, size_t offset) {
    constexpr size_t chunk = 1600;
    const size_t total = static_cast<size_t>(seconds * 16000);
    std::mutex m;
    std::vector<SteadyClock::time_point> arrival; // arrival[k]: samples up to (k + 1) * chunk were handed over
    HoldResult r;
    StreamingASRCoordinator preview(engine, "auto", {}, std::nullopt, AppState::recognitionMaxTokens,
                                    AppState::streamingIntervalSeconds);
    preview.start([&](const std::string&) {
        const auto now = SteadyClock::now();
        const size_t seen = preview.lastCycleSampleCount();
        std::lock_guard lock(m);
        const size_t k = seen == 0 ? 0 : (seen - 1) / chunk;
        if (k < arrival.size()) r.lags.push_back(std::chrono::duration<double>(now - arrival[k]).count());
    });
    const auto start = SteadyClock::now();
    for (size_t at = 0; at < total; at += chunk) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>((at + chunk) / 16000.0)));
        std::vector<float> piece(std::min(chunk, total - at));
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = clip[(offset + at + i) % clip.size()];
        {
            std::lock_guard lock(m);
            arrival.push_back(SteadyClock::now());
        }
        preview.processAudioChunk(std::move(piece));
    }
    // The key comes up with the last chunk.
    const auto released = SteadyClock::now();
    r.text = preview.finalize().get();
    const double finalized = since(released);
    r.last = preview.lastCycleStats();
    const double lastCycle = r.last.last ? r.last.encodeSeconds + r.last.passSeconds + r.last.stepSeconds : 0;
    r.waitForCycle = std::max(0.0, finalized - lastCycle);
    // The controller's road to the paste: the pause before pasting, then the target's activation
    // wait (a target is always known for a dictation into a window).
    const auto waitsFrom = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(AppState::insertDelaySeconds));
    std::this_thread::sleep_for(std::chrono::duration<double>(AppState::activationWaitSeconds));
    r.waits = since(waitsFrom);
    r.releaseToPaste = since(released); // the paste
    r.cycles = preview.cyclesRun();
    r.stopped = preview.cyclesStopped();
    return r;
}

void line(const std::string& what, const std::string& value, const std::string& target) {
    std::printf("  %-44s %-26s %s\n", what.c_str(), value.c_str(), target.empty() ? "" : ("target " + target).c_str());
}

std::string secs(double a) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f s", a);
    return b;
}
std::string pair(double a, double b) {
    char s[64];
    std::snprintf(s, sizeof s, "%.3f / %.3f s", a, b);
    return s;
}

int runAt(unsigned threads, int holds, const std::vector<double>& lengths, const fs::path& modelDir) {
    ASREngine engine([&](const std::string&) -> std::shared_ptr<RecognitionModel> {
        return CpuRecognitionModel::loadFolder(modelDir.string());
    });
    engine.loadModel("bench/planted").get();
    std::vector<float> clip =
        wav::readSpeechWav(std::string(TALVORA_FIXTURES_DIR) + "/asr-tiny/audio/long_9s.wav").samples;
    // The first recognition faults in what loading left; it is not measured. What it decodes shows
    // the planted chain at work: a header, about three words a second, the stop token.
    ASRResult whole =
        engine.transcribe(std::vector<float>(clip.begin(), clip.end()), "auto", {}, std::nullopt, 512).get();
    std::printf("whole recognition of %.2f s: %d tokens generated, stop included (%zu characters, language %s)\n",
                clip.size() / 16000.0, whole.generationTokens, whole.text.size(),
                whole.language ? whole.language->c_str() : "none");

    std::printf("\n%u threads, %d holds per length, load %s\n", threads, holds, loadAverage().c_str());
    Summary allLags;
    for (double seconds : lengths) {
        Summary paste, wait, enc, pass, steps, fixed, lags;
        int tokens = 0, stopped = 0, accepted = 0, drafted = 0;
        std::string text;
        for (int h = 0; h < holds; ++h) {
            // Short holds vary in length like real ones.
            const double s = seconds <= 5 ? seconds - 1.0 + 2.0 * h / std::max(1, holds - 1) : seconds;
            HoldResult r = hold(engine, clip, s, static_cast<size_t>(h) * 7919);
            paste.v.push_back(r.releaseToPaste);
            wait.v.push_back(r.waitForCycle);
            enc.v.push_back(r.last.encodeSeconds);
            pass.v.push_back(r.last.passSeconds);
            steps.v.push_back(r.last.stepSeconds);
            fixed.v.push_back(r.waits);
            for (double l : r.lags) {
                lags.v.push_back(l);
                allLags.v.push_back(l);
            }
            tokens = r.last.acceptedTokens + r.last.steppedTokens + 1;
            accepted += r.last.acceptedTokens;
            drafted += r.last.draftTokens;
            stopped += r.stopped;
            text = r.text;
        }
        const bool isShort = seconds <= 5;
        char title[128];
        if (isShort)
            std::snprintf(title, sizeof title, "%.0f-%.0f s utterances", seconds - 1, seconds + 1);
        else
            std::snprintf(title, sizeof title, "%.0f s utterances", seconds);
        std::printf(" %s (last transcript %zu characters, about %d tokens)\n", title, text.size(), tokens);
        std::string pasteTarget;
        if (threads >= 8) {
            pasteTarget = isShort ? "median <= 0.4 s, p95 <= 0.6 s"
                          : seconds <= 10 ? "median <= 0.5 s, worst <= 0.8 s"
                                          : "median <= 0.8 s";
        } else if (seconds == 10) {
            pasteTarget = "<= 1.2 s";
        }
        line("key release to paste, median / worst", pair(paste.median(), paste.worst()), pasteTarget);
        if (isShort) line("key release to paste, 95th percentile", secs(paste.percentile(0.95)), "");
        line("  waiting for a cycle under way (median)", secs(wait.median()), "");
        line("  last cycle: mel and encoder (median)", secs(enc.median()), "");
        line("  last cycle: batched pass (median)", secs(pass.median()), "");
        line("  last cycle: decoding steps (median)", secs(steps.median()), "");
        char drafts[96];
        std::snprintf(drafts, sizeof drafts, "%d of %d accepted, %d stopped", accepted, drafted, stopped);
        line("  last cycle: draft tokens; cycles stopped", drafts, "");
        line("  pause before pasting and activation wait", secs(fixed.median()), "");
        line("preview lag behind the voice, median / worst", pair(lags.median(), lags.worst()),
             threads >= 8 ? "median <= 0.5 s, worst <= 0.8 s" : "");
        std::fflush(stdout);
    }
    line("preview lag over all lengths, median / worst", pair(allLags.median(), allLags.worst()),
         threads >= 8 ? "median <= 0.5 s, worst <= 0.8 s" : "");
    return 0;
}

std::vector<double> parseLengths(const std::string& s) {
    std::vector<double> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atof(item.c_str()));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    int holds = 10, bits = 8;
    unsigned threads = 0;
    std::string keep, lengthsText = "3,5,10,30";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--holds" && i + 1 < argc)
            holds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--threads" && i + 1 < argc)
            threads = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            lengthsText = argv[++i];
        else if (a == "--bits" && i + 1 < argc)
            bits = std::atoi(argv[++i]);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--holds N] [--threads T] [--seconds S,S,...] [--bits 4|8] [--keep DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    fs::path dir = keep.empty() ? fs::temp_directory_path() / ("talvora-bench-stream-" + std::to_string(::getpid()))
                                : fs::path(keep);
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1); // keep the bench's log lines out of the user's log
    bench::SyntheticModelSpec spec;
    spec.bits = bits;
    const fs::path modelDir = dir / ("planted-" + spec.name());
    if (!fs::exists(modelDir / "config.json")) {
        std::printf("writing the planted-chain %s model...\n", spec.name().c_str());
        std::fflush(stdout);
        bench::writePlantedChainModel(spec, modelDir.string());
    }
    int status = 0;
    if (threads == 0) {
        // The engine's pool is sized once per process: one run of this benchmark per count.
        std::printf("stream %s (planted chain), audio in real time\n", spec.name().c_str());
        std::fflush(stdout);
        for (unsigned t : {8u, 2u}) {
            const pid_t child = fork();
            if (child == 0) {
                setenv("TALVORA_ASR_THREADS", std::to_string(t).c_str(), 1);
                _exit(runAt(t, holds, parseLengths(lengthsText), modelDir));
            }
            int st = 0;
            waitpid(child, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
        }
    } else {
        setenv("TALVORA_ASR_THREADS", std::to_string(threads).c_str(), 1);
        status = runAt(threads, holds, parseLengths(lengthsText), modelDir);
    }
    if (keep.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return status;
}
