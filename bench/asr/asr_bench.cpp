// Whole-recording recognition benchmark on full-size synthetic Qwen3-ASR models.
//
//   talvora-bench-asr [--quick] [--threads N] [--models 0.6B-8bit,0.6B-4bit,1.7B-8bit,1.7B-4bit]
//                     [--keep DIR]
//
// Prints one line per figure with its target: real-time factor for 10 s and 45 s of audio (split
// into mel, encoder, prompt pass and decoding), decoding speed against the memory-bandwidth limit,
// load time and resident memory. Decoding is forced to a fixed number of steps (random weights
// emit random tokens). --quick: only 0.6B-8bit and 10 s.
#include "SyntheticModel.h"

#include "asr/Model.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/Kernels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace talvora;
using namespace talvora::asr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDecodeSteps = 34;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double residentGB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / (1024.0 * 1024.0);
    return 0;
}

// Read bandwidth of the pool's threads over a buffer far larger than the caches (best of 3).
double measureBandwidthGBs(ThreadPool& pool, size_t bytes) {
    const size_t n = bytes / 8;
    std::unique_ptr<uint64_t[]> buf(new uint64_t[n]);
    pool.parallelFor(n, [&](size_t b, size_t e, unsigned) {
        for (size_t i = b; i < e; ++i) buf[i] = i;
    });
    double best = 0;
    std::vector<uint64_t> sums(pool.size() * 8);
    for (int rep = 0; rep < 3; ++rep) {
        auto t = Clock::now();
        pool.parallelFor(n, [&](size_t b, size_t e, unsigned w) {
            uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            size_t i = b;
            for (; i + 4 <= e; i += 4) {
                s0 += buf[i];
                s1 += buf[i + 1];
                s2 += buf[i + 2];
                s3 += buf[i + 3];
            }
            for (; i < e; ++i) s0 += buf[i];
            sums[w * 8] += s0 + s1 + s2 + s3;
        });
        best = std::max(best, static_cast<double>(bytes) / since(t) / 1e9);
    }
    return best;
}

std::vector<float> syntheticAudio(double seconds) {
    const size_t n = static_cast<size_t>(seconds * 16000);
    std::vector<float> s(n);
    uint32_t r = 12345;
    for (size_t i = 0; i < n; ++i) {
        r = r * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        s[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 3 * t) +
                                  0.05 * ((r >> 8) / 8388608.0 - 1.0));
    }
    return s;
}

struct Split {
    double mel = 0, encoder = 0, prompt = 0, decode = 0;
    int promptTokens = 0;
    double total() const { return mel + encoder + prompt + decode; }
};

Split recognizeForced(const Model& m, const std::vector<float>& audio) {
    Split s;
    auto t = Clock::now();
    LogMel mel = m.logMel(audio.data(), audio.size());
    s.mel = since(t);
    t = Clock::now();
    AudioFeatures enc = m.encode(mel);
    s.encoder = since(t);
    t = Clock::now();
    PromptLayout prompt = m.buildPrompt(enc.rows, "auto");
    Embeddings emb = m.embed(prompt.ids);
    m.mergeAudioFeatures(emb, prompt.ids, enc);
    KVCache cache = m.makeCache();
    Logits logits = m.forward(emb, cache);
    s.prompt = since(t);
    s.promptTokens = static_cast<int>(prompt.ids.size());
    t = Clock::now();
    for (int step = 0; step < kDecodeSteps; ++step) {
        int32_t id = static_cast<int32_t>(std::max_element(logits.row(0), logits.row(0) + logits.cols) - logits.row(0));
        logits = m.forwardTokens({id}, cache);
    }
    s.decode = since(t);
    return s;
}

void line(const std::string& what, const std::string& figure, const std::string& target) {
    std::printf("%-44s %-22s target %s\n", what.c_str(), figure.c_str(), target.c_str());
    std::fflush(stdout);
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string keep;
    std::vector<std::string> models{"0.6B-8bit", "0.6B-4bit", "1.7B-8bit", "1.7B-4bit"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--threads" && i + 1 < argc) {
            setenv("TALVORA_ASR_THREADS", argv[++i], 1);
        } else if (a == "--models" && i + 1 < argc) {
            models.clear();
            std::stringstream ss(argv[++i]);
            for (std::string m; std::getline(ss, m, ',');) models.push_back(m);
        } else if (a == "--keep" && i + 1 < argc) {
            keep = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--threads N] [--models LIST] [--keep DIR]\n", argv[0]);
            return 2;
        }
    }
    if (quick) models = {"0.6B-8bit"};
    const std::vector<double> durations = quick ? std::vector<double>{10.0} : std::vector<double>{10.0, 45.0};

    ThreadPool& pool = ThreadPool::shared();
    std::printf("threads %u, kernels %s\n", pool.size(), kernelFamily().c_str());
    const double bw = measureBandwidthGBs(pool, size_t{1} << 30);
    line("memory read bandwidth", fmt("%.1f GB/s", bw), "(measured)");

    const std::string tokenizerDir = std::string(TALVORA_FIXTURES_DIR) + "/tokenizer";
    fs::path root = keep.empty() ? fs::temp_directory_path() / ("talvora-bench-asr-" + std::to_string(::getpid())) : fs::path(keep);
    for (const auto& name : models) {
        bench::SyntheticModelSpec spec;
        spec.size = name.rfind("1.7B", 0) == 0 ? bench::ModelSize::large17B : bench::ModelSize::small06B;
        spec.bits = name.find("4bit") != std::string::npos ? 4 : 8;
        fs::path folder = root / spec.name();
        if (!fs::exists(folder / "model.safetensors")) {
            auto t = Clock::now();
            size_t bytes = bench::writeSyntheticModel(spec, folder.string(), tokenizerDir);
            std::printf("[%s] wrote %.0f MB of synthetic weights in %.1f s\n", spec.name().c_str(), bytes / 1e6, since(t));
        }
        const bool primary = spec.size == bench::ModelSize::small06B && spec.bits == 8;
        const double before = residentGB();
        auto t = Clock::now();
        auto model = Model::load(folder.string());
        const double loadTime = since(t);
        line("[" + spec.name() + "] load time", fmt("%.3f s", loadTime), "well under 1 s");

        // One warm-up pass so first-touch page faults do not count as compute.
        recognizeForced(*model, syntheticAudio(2.0));
        for (double secs : durations) {
            Split s = recognizeForced(*model, syntheticAudio(secs));
            const std::string tag = "[" + spec.name() + "] " + fmt("%.0f s", secs);
            const std::string target = secs == 10.0 && primary ? "<= 0.08 on 8 cores (0.25 on 2)" : "(no target)";
            line(tag + " real-time factor", fmt("%.3f", s.total() / secs), target);
            line(tag + "   mel", fmt("%.3f s", s.mel), "");
            line(tag + "   encoder", fmt("%.3f s", s.encoder), "");
            line(tag + "   prompt pass (" + std::to_string(s.promptTokens) + " tokens)", fmt("%.3f s", s.prompt), "");
            line(tag + "   decoding (" + std::to_string(kDecodeSteps) + " tokens)", fmt("%.3f s", s.decode), "");
            if (secs == durations.front()) {
                const double tps = kDecodeSteps / s.decode;
                const double bytesPerToken = static_cast<double>(model->decodeBytesPerToken());
                const double limit = bw * 1e9 / bytesPerToken;
                line("[" + spec.name() + "] decoding speed", fmt("%.1f tokens/s", tps), "(measured)");
                line("[" + spec.name() + "] weights read per token", fmt("%.0f MB", bytesPerToken / 1e6), "");
                line("[" + spec.name() + "] bandwidth limit", fmt("%.1f tokens/s", limit), "");
                line("[" + spec.name() + "] decoding / bandwidth limit", fmt("%.2f", tps / limit), ">= 0.70");
            }
        }
        const double rss = residentGB();
        line("[" + spec.name() + "] resident memory", fmt("%.2f GB", rss - before),
             primary ? "< 1.3 GB" : "(no target)");
        model.reset();
        if (keep.empty()) fs::remove_all(folder);
    }
    if (keep.empty()) fs::remove_all(root);
    return 0;
}
