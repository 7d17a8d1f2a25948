// Which kernel each many-input product runs on: the candidates the arithmetic allows, timed on one
// representative weight of each stored form, the fastest kept per form for the rest of the process.
//
// A candidate is timed on one thread (its rate per core is what the pool multiplies) over a slice
// of the weight's rows and a group of inputs the size of an encoder window's or a prompt's block,
// best of three runs after one that warms the caches: what another process does to the machine
// meanwhile only ever slows a run down. The kernels' order does not change with the depth of a
// weight (each is a loop over the depth with the same inner step; the 0.6B model's bf16 depths
// 896 to 7680 all measure bf16 at 2.0-2.4x fp32, its 8-bit depths 1024 to 3072 VNNI at 1.7-1.8x),
// so one timing per form is a sound choice: weights of one form (and one set of candidates) share
// it, timed on the depth most of them have. The 0.6B model's thirteen shapes take two timings.
#include "asr/kernels/Kernels.h"

#include "asr/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace talvora::asr {

namespace {

constexpr int kTimedRows = 96;   // rows of the weight each candidate runs over
constexpr int kTimedInputs = 64; // inputs of each timed product
constexpr int kTimedRuns = 3;    // after one warming run

const ProductKernel kAllKernels[] = {ProductKernel::fp32,    ProductKernel::avx512Bf16, ProductKernel::avx512Vnni,
                                     ProductKernel::amxBf16, ProductKernel::amxInt8,    ProductKernel::avxVnni};

using FormKey = std::tuple<int, int, int, int, unsigned>; // arithmetic, kind, bits, group, candidates

FormKey keyOf(const LinearWeight& w) {
    unsigned candidates = 0;
    for (ProductKernel k : productCandidates(w.kind(), w.bits(), w.groupSize(), w.cols()))
        candidates |= 1u << static_cast<unsigned>(k);
    return {static_cast<int>(arithmetic()), static_cast<int>(w.kind()), w.bits(), w.groupSize(), candidates};
}

std::optional<ProductKernel> kernelNamed(const char* name) {
    for (ProductKernel k : kAllKernels)
        if (std::strcmp(kernelName(k), name) == 0) return k;
    return std::nullopt;
}

struct Choices {
    std::mutex mutex;
    std::map<FormKey, KernelChoice> byForm;
    double timingSeconds = 0; // spent timing candidates so far
    std::optional<ProductKernel> forced = [] {
        const char* env = std::getenv("TALVORA_ASR_KERNEL");
        return env ? kernelNamed(env) : std::nullopt;
    }();
};

Choices& choices() {
    static Choices c;
    return c;
}

double seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The fastest candidate for w's shape.
KernelChoice measure(const LinearWeight& w) {
    const std::vector<ProductKernel> candidates = productCandidates(w.kind(), w.bits(), w.groupSize(), w.cols());
    if (candidates.size() == 1) return {candidates[0], "the only candidate"};
    // A slice of w's own rows (its form, depth and stored layout).
    const int rows = std::min(w.rows(), kTimedRows);
    const LinearWeight slice = LinearWeight::view(w.kind(), rows, w.cols(), w.bits(), w.groupSize(), w.rowData(0),
                                                  w.scalesData(), w.biasesData());
    std::vector<float> X(static_cast<size_t>(kTimedInputs) * w.cols()), Y(static_cast<size_t>(kTimedInputs) * rows);
    uint32_t r = 12345;
    for (float& x : X) {
        r = r * 1664525u + 1013904223u;
        x = static_cast<float>(r >> 8) / 8388608.0f - 1.0f;
    }
    ThreadPool one(1);
    const MatvecTarget target{&slice, Y.data()};
    KernelChoice best;
    double bestTime = 1e30;
    std::string timings;
    for (ProductKernel k : candidates) {
        double t = 1e30;
        for (int run = 0; run <= kTimedRuns; ++run) {
            const auto start = std::chrono::steady_clock::now();
            if (!detail::productWith(k, &target, 1, X.data(), kTimedInputs, one)) break;
            if (run > 0) t = std::min(t, seconds(start));
        }
        if (t >= 1e30) continue;
        char b[64];
        std::snprintf(b, sizeof b, "%s%s %.3f ms", timings.empty() ? "" : ", ", kernelName(k), t * 1e3);
        timings += b;
        if (t < bestTime) {
            bestTime = t;
            best.kernel = k;
        }
    }
    best.reason = "fastest at depth " + std::to_string(w.cols()) + " of " + timings;
    return best;
}

} // namespace

const char* kernelName(ProductKernel k) {
    switch (k) {
    case ProductKernel::fp32: return "fp32";
    case ProductKernel::avx512Bf16: return "avx512-bf16";
    case ProductKernel::avx512Vnni: return "avx512-vnni";
    case ProductKernel::amxBf16: return "amx-bf16";
    case ProductKernel::amxInt8: return "amx-int8";
    case ProductKernel::avxVnni: return "avx-vnni";
    }
    return "fp32";
}

KernelChoice productKernel(const LinearWeight& w) {
    Choices& c = choices();
    const FormKey key = keyOf(w);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.forced) {
            const auto cand = productCandidates(w.kind(), w.bits(), w.groupSize(), w.cols());
            if (std::find(cand.begin(), cand.end(), *c.forced) != cand.end()) return {*c.forced, "forced"};
        }
        if (auto it = c.byForm.find(key); it != c.byForm.end()) return it->second;
    }
    // Timed outside the lock: two threads timing one form at once both find the same answer
    // often enough, and the first one kept stays.
    const auto start = std::chrono::steady_clock::now();
    KernelChoice chosen = measure(w);
    const double spent = seconds(start);
    std::lock_guard<std::mutex> lock(c.mutex);
    c.timingSeconds += spent;
    return c.byForm.emplace(key, std::move(chosen)).first->second;
}

void chooseProductKernels(const std::vector<const LinearWeight*>& weights) {
    // Per form, the first weight of the depth most of its weights have stands for all of them.
    std::map<FormKey, std::map<int, std::pair<int, const LinearWeight*>>> depths; // depth -> count, first
    for (const LinearWeight* w : weights) {
        auto& [count, first] = depths[keyOf(*w)][w->cols()];
        if (count++ == 0) first = w;
    }
    for (const auto& [key, byDepth] : depths) {
        const auto most = std::max_element(byDepth.begin(), byDepth.end(), [](const auto& a, const auto& b) {
            return a.second.first < b.second.first;
        });
        productKernel(*most->second.second);
    }
}

bool forceProductKernel(const char* name) {
    std::optional<ProductKernel> k;
    if (name && !(k = kernelNamed(name))) return false;
    Choices& c = choices();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.forced = k;
    return true;
}

double kernelTimingSeconds() {
    Choices& c = choices();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.timingSeconds;
}

const char* productArithmetic(const LinearWeight& w) { return kernelName(productKernel(w).kernel); }

} // namespace talvora::asr
