// Key release to text, and the live preview's lag behind the voice, on the full-size synthetic
// 0.6B model (8-bit unless --bits 4) whose greedy decoding follows a planted chain of tokens at
// the rate of real speech (about 3.4 tokens a second of audio, header included), so every cycle
// decodes what a recognition of that much speech decodes.
//
//   talvora-bench-stream [--holds N] [--threads T] [--seconds S,S,...] [--bits 8] [--keep DIR] [--each]
//
// Each hold runs through the real controller (AppState) on the real speech engine and preview
// coordinator: the hold key goes down and up through the controller's own handlers, speech-like
// audio reaches the capture manager in real time (0.1 s blocks, as the sound server delivers
// them), and the hold ends on the controller's road (the final text, the pause before pasting,
// the target's activation wait) into a text inserter whose paste keystroke notes the time. The
// desktop parts around it are the controller tests' fakes (sound server, clipboard, front
// application), in an offscreen Qt session and a temporary home.
//
// Printed per utterance length, each beside its target: key release to paste (median and worst;
// the 95th percentile for short holds), the stages of the release (waiting for a cycle under way,
// the last cycle's encoder, batched pass and steps, the rest up to the paste), and the preview's
// lag behind the voice. Without --threads the benchmark runs itself at 8 and at 2 engine threads.
// It asserts nothing.
#include "SyntheticModel.h"

#include "app/AppState.h"
#include "app/AppStateServices.h"
#include "base/Clock.h"
#include "controller/ControllerAudioBackend.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "output/hotkey/HotkeyManager.h"
#include "output/insert/PasteRoad.h"
#include "output/overlay/OverlayManager.h"
#include "speech/ASREngine.h"
#include "speech/CpuRecognitionModel.h"
#include "speech/ModelManager.h"
#include "speech/StreamingASRCoordinator.h"
#include "support/ControllerFakes.h"
#include "wavfile/WavFile.h"

#include <QApplication>
#include <QEventLoop>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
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
    double releaseToPaste = NAN;
    std::optional<StreamingASRCoordinator::CycleStats> last; // none: a preview cycle covered all the audio
    std::vector<double> lags;
    int stopped = 0;
};

// Runs the event loop until `done` holds or `seconds` pass.
bool spinUntil(const std::function<bool()>& done, double seconds) {
    const auto until =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        if (SteadyClock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The paste keystroke of the text inserter: notes when it was sent.
class TimedPaste : public PasteKeystroke {
public:
    std::atomic<int> pastes{0};
    SteadyClock::time_point last;
    // The target reads the text a moment later, so the next paste may take the clipboard.
    Clock* clock = nullptr;
    ClipboardOwner* readFrom = nullptr;
    std::vector<std::unique_ptr<Timer>> reads;
    bool sendPaste(PasteChord) override {
        last = SteadyClock::now();
        ++pastes;
        if (clock && readFrom)
            reads.push_back(clock->singleShot(0.005, [this] {
                if (readFrom->onTextRequested) readFrom->onTextRequested(1);
            }));
        return true;
    }
};

// What the preview coordinators of the holds report, cycle by cycle.
struct CycleLog {
    std::mutex m;
    std::vector<StreamingASRCoordinator::CycleStats> cycles;
    std::vector<SteadyClock::time_point> at;
};

// The controller with the desktop's fakes around it, and the model loaded.
struct Desk {
    test::ControllerAudioBackend audio;
    test::FakeClipboardStore clipboardStore;
    test::FakeClipboardOwner clipboardOwner;
    TimedPaste paste;
    std::shared_ptr<test::FakeFrontApps> front = std::make_shared<test::FakeFrontApps>();
    test::NullShell shell;
    std::unique_ptr<PermissionManager> permissions;
    std::unique_ptr<OverlayManager> overlay;
    std::unique_ptr<LocalHistoryStore> history;
    std::unique_ptr<AppState> app;

    Desk(const fs::path& home, const fs::path& modelDir) {
        Clock& clock = Clock::system();
        PermissionProbes probes;
        probes.microphoneAvailable = probes.hasXTest = probes.hasXInput22 = [] { return true; };
        permissions = std::make_unique<PermissionManager>(probes, std::make_unique<test::MemoryFlags>(), &clock);
        overlay = std::make_unique<OverlayManager>(clock);
        history =
            std::make_unique<LocalHistoryStore>((home / "history.db").string(), [&clock] { return clock.wallTime(); });
        front->front = FrontApplication{4242, 1, "editor"};
        // The default model, installed: every repository loads the planted model.
        ModelManager models;
        auto dir = models.downloadFolder("mlx-community/Qwen3-ASR-0.6B-8bit");
        fs::create_directories(*dir);
        std::ofstream(*dir / ModelManager::markerName).flush();
        AppStateServices s;
        s.clock = &clock;
        s.audioBackend = &audio;
        s.modelLoader = [modelDir](const std::string&) -> std::shared_ptr<RecognitionModel> {
            return CpuRecognitionModel::loadFolder(modelDir.string());
        };
        s.permissions = permissions.get();
        s.overlay = overlay.get();
        s.shellRunner = &shell;
        s.frontApplications = front;
        s.makeHotkeyManager = [] { return std::unique_ptr<HotkeyManager>(); };
        paste.clock = &clock;
        paste.readFrom = &clipboardOwner;
        s.makePasteRoad = [this, &clock](FrontApplicationTracker* windows) {
            return std::make_unique<PasteRoad>(clipboardStore, clipboardOwner, paste, clock, windows);
        };
        s.makePowerReader = [] { return std::make_unique<test::FakePowerReader>(PowerSource::ac); };
        s.putOnClipboard = [](const std::string&) {};
        s.processIdentity = [](pid_t) -> std::optional<std::string> { return std::string("editor-1"); };
        s.smartEditBaseURL = "http://127.0.0.1:9/openai";
        s.vadResourceFolders = {home / "no-vad"};
        s.ownPid = 1000;
        s.monitorNetwork = false;
        app = std::make_unique<AppState>(*history, true, s);
    }
};

// One hold of `seconds` of audio through the controller: key down, audio in real time, key up,
// and the paste.
HoldResult hold(Desk& desk, CycleLog& log, const std::vector<float>& clip, double seconds, size_t offset) {
    constexpr size_t block = 1600;
    HoldResult r;
    if (!spinUntil([&] { return desk.audio.streaming() && !desk.app->isStartingAudioCapture(); }, 10)) return r;
    // The second before the key, as background listening has it: a quiet room. It is the hold's
    // pre-roll, which the preview recognises with the rest.
    constexpr size_t preroll = 16000;
    {
        std::mt19937 rng(static_cast<unsigned>(offset));
        std::uniform_real_distribution<float> hiss(-0.003f, 0.003f);
        std::vector<float> quiet(block);
        for (size_t at = 0; at < preroll; at += block) {
            for (auto& v : quiet) v = hiss(rng);
            desk.audio.deliver(quiet);
        }
    }
    desk.app->holdKeyDown();
    if (!spinUntil([&] { return desk.app->isHolding(); }, 5)) return r;
    {
        std::lock_guard lock(log.m);
        log.cycles.clear();
        log.at.clear();
    }
    const size_t total = static_cast<size_t>(seconds * 16000);
    std::vector<SteadyClock::time_point> arrival; // arrival[k]: samples up to (k + 1) * block were delivered
    const auto start = SteadyClock::now();
    for (size_t at = 0; at < total; at += block) {
        const auto due = start + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>((at + block) / 16000.0));
        spinUntil([&] { return SteadyClock::now() >= due; }, 1);
        std::vector<float> piece(std::min(block, total - at));
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = clip[(offset + at + i) % clip.size()];
        arrival.push_back(SteadyClock::now());
        desk.audio.deliver(piece);
    }
    // The key comes up with the last block.
    const int pastesBefore = desk.paste.pastes.load();
    const auto released = SteadyClock::now();
    desk.app->holdKeyUp();
    if (!spinUntil([&] { return desk.paste.pastes.load() > pastesBefore; }, 30)) return r;
    r.releaseToPaste = std::chrono::duration<double>(desk.paste.last - released).count();
    spinUntil([] { return false; }, 0.3); // the delivery's end: overlay, history refresh
    std::lock_guard lock(log.m);
    for (size_t i = 0; i < log.cycles.size(); ++i) {
        const auto& c = log.cycles[i];
        if (c.last) {
            r.last = c;
            continue;
        }
        // The cycle's audio less the pre-roll, which was there before the key.
        const size_t k = c.samples <= preroll ? 0 : (c.samples - preroll - 1) / block;
        if (k < arrival.size() && log.at[i] < released)
            r.lags.push_back(std::chrono::duration<double>(log.at[i] - arrival[k]).count());
    }
    return r;
}

void line(const std::string& what, const std::string& value, const std::string& target) {
    std::printf("  %-50s %-26s %s\n", what.c_str(), value.c_str(), target.empty() ? "" : ("target " + target).c_str());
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

int runAt(unsigned threads, int holds, const std::vector<double>& lengths, const fs::path& modelDir,
          const fs::path& dir, bool each) {
    // A home of its own (settings, model cache, history), an offscreen Qt session.
    const fs::path home = dir / ("home-" + std::to_string(threads));
    const std::pair<const char*, const char*> xdg[] = {{"XDG_CONFIG_HOME", "config"},
                                                       {"XDG_DATA_HOME", "data"},
                                                       {"XDG_CACHE_HOME", "cache"},
                                                       {"XDG_STATE_HOME", "state"}};
    for (auto [var, sub] : xdg) {
        fs::create_directories(home / sub);
        setenv(var, (home / sub).c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "talvora-bench-stream";
    char* argv[] = {name, nullptr};
    QApplication qapp(argc, argv);
    // The offscreen session's complaints (no window raising) are not the benchmark's output.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    CycleLog log;
    StreamingASRCoordinator::setCycleObserver([&log](const StreamingASRCoordinator::CycleStats& s) {
        std::lock_guard lock(log.m);
        log.cycles.push_back(s);
        log.at.push_back(SteadyClock::now());
    });
    Desk desk(home, modelDir);
    if (!spinUntil([&] { return desk.app->engineState() == EngineState::ready; }, 120)) {
        std::fprintf(stderr, "the engine did not get ready\n");
        return 1;
    }
    std::vector<float> clip =
        wav::readSpeechWav(std::string(TALVORA_FIXTURES_DIR) + "/asr-tiny/audio/long_9s.wav").samples;
    {
        // What a whole recognition decodes shows the planted chain at work: a header, about
        // three words a second, the stop token. It also faults in what loading left.
        ASREngine engine([&](const std::string&) -> std::shared_ptr<RecognitionModel> {
            return CpuRecognitionModel::loadFolder(modelDir.string());
        });
        engine.loadModel("bench/planted").get();
        ASRResult whole = engine.transcribe(clip, "auto", {}, std::nullopt, 512).get();
        std::printf("whole recognition of %.2f s: %d tokens generated, stop included (%zu characters, language %s)\n",
                    clip.size() / 16000.0, whole.generationTokens, whole.text.size(),
                    whole.language ? whole.language->c_str() : "none");
    }
    hold(desk, log, clip, 2.0, 0); // the first hold after loading is not measured

    std::printf("\n%u threads, %d holds per length, load %s\n", threads, holds, loadAverage().c_str());
    Summary allLags;
    for (double seconds : lengths) {
        Summary paste, wait, enc, pass, steps, rest, lags;
        int tokens = 0, accepted = 0, drafted = 0, covered = 0, failed = 0;
        for (int h = 0; h < holds; ++h) {
            // Short holds vary in length like real ones.
            const double s = seconds <= 5 ? seconds - 1.0 + 2.0 * h / std::max(1, holds - 1) : seconds;
            HoldResult r = hold(desk, log, clip, s, static_cast<size_t>(h) * 7919);
            if (each && r.last)
                std::printf("    hold %d: %.2f s of audio, release to paste %.3f s (last cycle: start %.3f, encoder "
                            "%.3f, pass %.3f, steps %.3f)\n",
                            h, s, r.releaseToPaste, r.last->startedAfterFinalize, r.last->encodeSeconds,
                            r.last->passSeconds, r.last->stepSeconds);
            else if (each)
                std::printf("    hold %d: %.2f s of audio, release to paste %.3f s (no last cycle)\n", h, s,
                            r.releaseToPaste);
            if (std::isnan(r.releaseToPaste)) {
                ++failed;
                continue;
            }
            paste.v.push_back(r.releaseToPaste);
            for (double l : r.lags) {
                lags.v.push_back(l);
                allLags.v.push_back(l);
            }
            if (!r.last) {
                ++covered;
                continue;
            }
            const auto& c = *r.last;
            wait.v.push_back(c.startedAfterFinalize);
            enc.v.push_back(c.encodeSeconds);
            pass.v.push_back(c.passSeconds);
            steps.v.push_back(c.stepSeconds);
            rest.v.push_back(r.releaseToPaste - c.startedAfterFinalize - c.encodeSeconds - c.passSeconds -
                             c.stepSeconds);
            tokens = c.acceptedTokens + c.steppedTokens + 1;
            accepted += c.acceptedTokens;
            drafted += c.draftTokens;
        }
        const bool isShort = seconds <= 5;
        char title[160];
        if (isShort)
            std::snprintf(title, sizeof title, "%.0f-%.0f s utterances", seconds - 1, seconds + 1);
        else
            std::snprintf(title, sizeof title, "%.0f s utterances", seconds);
        std::printf(" %s (last cycle decoded about %d tokens; %d holds measured, %d without a last cycle)\n", title,
                    tokens, static_cast<int>(paste.v.size()), covered);
        std::string pasteTarget;
        if (threads >= 8) {
            pasteTarget = isShort         ? "median <= 0.4 s, p95 <= 0.6 s"
                          : seconds <= 10 ? "median <= 0.5 s, worst <= 0.8 s"
                                          : "median <= 0.8 s";
        } else if (seconds == 10) {
            pasteTarget = "<= 1.2 s";
        }
        line("key release to paste, median / worst", pair(paste.median(), paste.worst()), pasteTarget);
        if (isShort) line("key release to paste, 95th percentile", secs(paste.percentile(0.95)), "");
        line("  release to the last cycle's start, median / worst", pair(wait.median(), wait.worst()), "");
        line("  last cycle: mel and encoder (median)", secs(enc.median()), "");
        line("  last cycle: batched pass (median)", secs(pass.median()), "");
        line("  last cycle: decoding steps (median)", secs(steps.median()), "");
        char drafts[96];
        std::snprintf(drafts, sizeof drafts, "%d of %d accepted", accepted, drafted);
        line("  last cycles' draft tokens", drafts, "");
        line("  then to the paste (median)", secs(rest.median()), "fixed pauses 0.200 s");
        line("preview lag behind the voice, median / worst", pair(lags.median(), lags.worst()),
             threads >= 8 ? "median <= 0.5 s, worst <= 0.8 s" : "");
        if (failed) std::printf("  %d holds did not paste\n", failed);
        std::fflush(stdout);
    }
    line("preview lag over all lengths, median / worst", pair(allLags.median(), allLags.worst()),
         threads >= 8 ? "median <= 0.5 s, worst <= 0.8 s" : "");
    std::fflush(stdout);
    desk.app.reset();
    StreamingASRCoordinator::setCycleObserver({});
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
    bool each = false; // every hold's figure, not only the summary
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
        else if (a == "--each")
            each = true;
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--holds N] [--threads T] [--seconds S,S,...] [--bits 4|8] [--keep DIR] [--each]\n",
                         argv[0]);
            return 2;
        }
    }
    fs::path dir = keep.empty() ? fs::temp_directory_path() / ("talvora-bench-stream-" + std::to_string(::getpid()))
                                : fs::path(keep);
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
                const int code = runAt(t, holds, parseLengths(lengthsText), modelDir, dir, each);
                std::fflush(stdout);
                _exit(code);
            }
            int st = 0;
            waitpid(child, &st, 0);
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
        }
    } else {
        setenv("TALVORA_ASR_THREADS", std::to_string(threads).c_str(), 1);
        status = runAt(threads, holds, parseLengths(lengthsText), modelDir, dir, each);
    }
    if (keep.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return status;
}
