/*
 * Chooses one CPU kernel family (generic, AVX2 or AVX-512) per process from the processor's
 * features and TALVORA_ASR_KERNELS, and sends every matrix, attention, normalisation and
 * element-wise entry point to the matching detail:: routine or to a portable scalar or OpenBLAS
 * path. A separate arithmetic level, capped by what the CPU allows and set through
 * TALVORA_ASR_PRECISION or setArithmetic, decides which bf16 and integer product kernels
 * productCandidates offers. A matrix-vector product first prepares its input once into a
 * PreparedVector (group sums, a deinterleaved copy, digit forms) and then splits weight rows
 * across the ThreadPool. Many-input products try the kernel chosen for the first weight and fall
 * back to fp32 paths that end in matmulBlas, which either tiles output rows or dequantizes slabs
 * before calling cblas_sgemm. Buffers live in each worker's WorkerScratch, so the reserve
 * functions can size them before hot calls.
 */
#include "asr/kernels/Kernels.h"

#include "asr/Activations.h"
#include "asr/ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace talvora::asr {

namespace {

enum class Family { generic, avx2, avx512 };

// Exactly "generic" forces the scalar family. "avx2" or "avx2-vnni" caps an AVX-512 machine at
// AVX2. Any other value, or none, takes the widest family the CPU supports; AVX2 still needs the
// CPU feature, so a capped request on a CPU without AVX2 ends as generic.
Family pickFamily() {
    const char* env = std::getenv("TALVORA_ASR_KERNELS");
    if (env && std::strcmp(env, "generic") == 0) return Family::generic;
    const bool capped = env && (std::strcmp(env, "avx2") == 0 || std::strcmp(env, "avx2-vnni") == 0);
    if (detail::haveAvx512() && !capped) return Family::avx512;
    return detail::haveAvx2() ? Family::avx2 : Family::generic;
}

Family family() {
    // Function-local static: the variable is read once, on first use, and later changes to it have
    // no effect for the rest of the process.
    static const Family f = pickFamily();
    return f;
}

// The AVX2 family's integer products (matrix-vector and many-input), where the CPU has AVX-VNNI
// and TALVORA_ASR_KERNELS=avx2 does not decline them (as a processor with AVX2 alone has none).
bool avxVnni() {
    static const bool use = [] {
        const char* env = std::getenv("TALVORA_ASR_KERNELS");
        // Only the exact value "avx2" declines VNNI; "avx2-vnni" or an unset variable keep it,
        // provided the AVX2 family was picked.
        return family() == Family::avx2 && detail::haveAvxVnni() && !(env && std::strcmp(env, "avx2") == 0);
    }();
    return use;
}

// Holds an Arithmetic as an int; -1 means not yet resolved, and arithmetic() fills it in on first
// use.
std::atomic<int> gArithmetic{-1};

} // namespace

Arithmetic fastestArithmetic() {
    // Generic gives fp32. AVX2 gives avxVnni where usable, else fp32. AVX-512 gives amx where
    // usable, else avx512 where either VNNI or BF16 exists, else fp32.
    static const Arithmetic a = family() == Family::generic ? Arithmetic::fp32
                                : family() == Family::avx2
                                    ? avxVnni() ? Arithmetic::avxVnni : Arithmetic::fp32
                                : detail::amxUsable()                                  ? Arithmetic::amx
                                : detail::haveAvx512Vnni() || detail::haveAvx512Bf16() ? Arithmetic::avx512
                                                                                       : Arithmetic::fp32;
    return a;
}

Arithmetic arithmetic() {
    int a = gArithmetic.load(std::memory_order_relaxed);
    // First call: start from the fastest level and lower it on request. "fp32" forces exact float
    // products, and "avx512" takes the lower of the two in enumerator order, so it can cap AMX but
    // never raise a weaker level.
    if (a < 0) {
        const char* env = std::getenv("TALVORA_ASR_PRECISION");
        Arithmetic want = fastestArithmetic();
        if (env && std::strcmp(env, "fp32") == 0) want = Arithmetic::fp32;
        if (env && std::strcmp(env, "avx512") == 0) want = std::min(want, Arithmetic::avx512);
        a = static_cast<int>(want);
        int unset = -1;
        // If another thread or setArithmetic stored a level first, the exchange fails, unset
        // receives that stored value, and it is returned instead, so every caller sees one level.
        if (!gArithmetic.compare_exchange_strong(unset, a)) a = unset;
    }
    return static_cast<Arithmetic>(a);
}

void setArithmetic(Arithmetic a) {
    // Clamped to the CPU's fastest level with std::min, so a request above it is lowered. The
    // store replaces any level resolved earlier.
    gArithmetic.store(static_cast<int>(std::min(a, fastestArithmetic())), std::memory_order_relaxed);
}

// Always lists fp32 first. bf16 kernels need a width that is a multiple of 32; integer kernels
// need 8- or 4-bit codes in groups that are a multiple of 64. Example: a 4-bit weight with groups
// of 128 at the amx level gives fp32, then avx512Vnni if the CPU has it, then amxInt8.
std::vector<ProductKernel> productCandidates(LinearWeight::Kind kind, int bits, int group, int cols) {
    std::vector<ProductKernel> k{ProductKernel::fp32};
    const Arithmetic a = arithmetic();
    if (a == Arithmetic::fp32) return k;
    const bool bf16 = kind == LinearWeight::Kind::bf16 && cols % 32 == 0;
    const bool codes = kind == LinearWeight::Kind::quantized && (bits == 8 || bits == 4) && group % 64 == 0;
    if (a == Arithmetic::avxVnni) {
        if (codes) k.push_back(ProductKernel::avxVnni);
        return k;
    }
    if (bf16 && detail::haveAvx512Bf16()) k.push_back(ProductKernel::avx512Bf16);
    if (codes && detail::haveAvx512Vnni()) k.push_back(ProductKernel::avx512Vnni);
    if (a == Arithmetic::amx && bf16) k.push_back(ProductKernel::amxBf16);
    if (a == Arithmetic::amx && codes) k.push_back(ProductKernel::amxInt8);
    return k;
}

// Returns false only when the named kernel will not take these targets, leaving the outputs
// untouched so the caller can retry with fp32; the fp32 case always succeeds.
bool detail::productWith(ProductKernel kernel, const MatvecTarget* targets, size_t count, const float* X, int n,
                         ThreadPool& pool) {
    switch (kernel) {
    case ProductKernel::fp32: break;
    case ProductKernel::avx512Bf16:
        for (size_t i = 0; i < count; ++i) {
            const LinearWeight& w = *targets[i].w;
            // The bf16 kernel shares one input layout, so every target must be bf16 with the first
            // target's width, and that width must be a multiple of 32.
            if (w.kind() != LinearWeight::Kind::bf16 || w.cols() != targets[0].w->cols() || w.cols() % 32 != 0)
                return false;
        }
        detail::matmulManyBf16Avx512(targets, count, X, n, pool);
        return true;
    case ProductKernel::avx512Vnni: return detail::matmulManyFast(targets, count, X, n, false, pool);
    case ProductKernel::amxBf16:
    case ProductKernel::amxInt8: return detail::matmulManyFast(targets, count, X, n, true, pool);
    case ProductKernel::avxVnni: return detail::matmulManyAvxVnni(targets, count, X, n, pool);
    }
    // The fp32 SIMD many-product lays X out once for all targets, so it needs one common width;
    // otherwise each target goes through matmulBlas on its own.
    bool sameWidth = true;
    for (size_t i = 0; i < count; ++i) sameWidth = sameWidth && targets[i].w->cols() == targets[0].w->cols();
    if (family() == Family::avx512 && sameWidth) {
        detail::matmulManyAvx512(targets, count, X, n, pool);
        return true;
    }
    if (family() == Family::avx2 && sameWidth) {
        detail::matmulManyAvx2(targets, count, X, n, pool);
        return true;
    }
    for (size_t i = 0; i < count; ++i) detail::matmulBlas(*targets[i].w, X, n, targets[i].y, pool);
    return true;
}

namespace {
// p.x keeps the caller's pointer, not a copy, so x must stay valid while p is used. Every derived
// buffer is cleared first so nothing from an earlier vector survives. A group of zero or less
// (float weights) leaves only x and cols set.
void prepare(PreparedVector& p, const float* x, int cols, int group, bool deinterleave, bool digits, bool evenOdd) {
    p.x = x;
    p.cols = cols;
    p.group = group;
    p.groupSums.clear();
    p.deinterleaved.clear();
    p.digits.clear();
    p.digitSteps.clear();
    p.digitsEvenOdd.clear();
    if (group <= 0) return;
    // Integer division: columns past the last whole group get no sum.
    const int groups = cols / group;
    p.groupSums.resize(static_cast<size_t>(groups));
    // The SIMD sums need groups that fill whole 16- or 8-float registers; other sizes use the
    // scalar loop.
    if (family() == Family::avx512 && group % 16 == 0) {
        detail::groupSumsAvx512(x, group, groups, p.groupSums.data());
    } else if (family() == Family::avx2 && group % 8 == 0) {
        detail::groupSumsAvx2(x, group, groups, p.groupSums.data());
    } else {
        for (int g = 0; g < groups; ++g) {
            float s = 0;
            for (int j = 0; j < group; ++j) s += x[g * group + j];
            p.groupSums[g] = s;
        }
    }
    // Within each block of 16, even positions go to the first eight slots and odd positions to the
    // last eight: x0,x2,…,x14 then x1,x3,…,x15. Widths that are not multiples of 16 get no copy.
    // Both SIMD families use the AVX2 routine.
    if (deinterleave && cols % 16 == 0) {
        p.deinterleaved.resize(static_cast<size_t>(cols));
        if (family() != Family::generic)
            detail::deinterleaveAvx2(x, cols, p.deinterleaved.data());
        else
            for (int b = 0; b < cols; b += 16)
                for (int k = 0; k < 8; ++k) {
                    p.deinterleaved[b + k] = x[b + 2 * k];
                    p.deinterleaved[b + 8 + k] = x[b + 2 * k + 1];
                }
    }
    // Digit forms are built only when asked for and when cols is a whole number of kDigitBlock
    // blocks.
    if (!(digits || evenOdd) || cols % kDigitBlock != 0) return;
    // The AVX-512 family needs AVX-512 VNNI and the AVX2 family needs avxVnni(); the generic
    // family never builds digits. The even-odd form is derived from the digits, so it is built
    // only after they were prepared.
    const bool prepared = family() == Family::avx512 ? detail::haveAvx512Vnni() && detail::prepareDigitsAvx512(p)
                                                     : avxVnni() && detail::prepareDigitsAvx2(p);
    if (prepared && evenOdd) detail::evenOddDigits(p);
}
} // namespace

// Builds every form, for a caller that does not know which weight will read the vector.
void prepareVector(PreparedVector& p, const float* x, int cols, int group) {
    prepare(p, x, cols, group, true, true, true);
}

void prepareVectorFor(PreparedVector& p, const float* x, const LinearWeight& w) {
    const bool quantized = w.kind() == LinearWeight::Kind::quantized;
    // Float and bf16 weights get group 0 and so no group sums. 8-bit codes get digit forms, 4-bit
    // codes get the deinterleaved copy and the even-odd digits, and any width other than 8 gets
    // the deinterleaved copy.
    prepare(p, x, w.cols(), quantized ? w.groupSize() : 0, w.bits() != 8, w.bits() == 8, w.bits() == 4);
}

namespace detail {

// Writes y[r] for rows r0 up to but not including r1. Quantized rows rely on px.groupSums, so px
// must have been prepared with this weight's group size.
void matvecRowsGeneric(const LinearWeight& w, const PreparedVector& px, float* y, int r0, int r1) {
    const int cols = w.cols();
    const float* x = px.x;
    for (int r = r0; r < r1; ++r) {
        const uint8_t* row = w.rowData(r);
        float acc = 0;
        switch (w.kind()) {
        case LinearWeight::Kind::bf16:
            for (int c = 0; c < cols; ++c) acc += loadBf16(row, c) * x[c];
            break;
        case LinearWeight::Kind::f32:
            for (int c = 0; c < cols; ++c) {
                float v;
                std::memcpy(&v, row + 4 * c, 4);
                acc += v * x[c];
            }
            break;
        case LinearWeight::Kind::quantized: {
            const int group = w.groupSize(), groups = w.groupsPerRow(), bits = w.bits();
            for (int g = 0; g < groups; ++g) {
                float dot = 0;
                const float* xg = x + g * group;
                if (bits == 8) {
                    const uint8_t* q = row + g * group;
                    for (int j = 0; j < group; ++j) dot += static_cast<float>(q[j]) * xg[j];
                } else if (bits == 4) {
                    // Two 4-bit codes per byte: the low nibble for the even column and the high
                    // nibble for the odd one, so a group starts group/2 bytes further on.
                    const uint8_t* q = row + g * group / 2;
                    for (int j = 0; j < group; j += 2)
                        dot +=
                            static_cast<float>(q[j / 2] & 15) * xg[j] + static_cast<float>(q[j / 2] >> 4) * xg[j + 1];
                } else {
                    for (int j = 0; j < group; ++j) dot += static_cast<float>(w.code(r, g * group + j)) * xg[j];
                }
                // Each weight is scale*code+bias, so a group adds scale*Σcode·x + bias*Σx.
                // Example: codes {3,5}, x {1,2}, scale 0.5, bias −1: 0.5·13 + (−1)·3 = 3.5, the
                // same as 0.5·1 + 1.5·2.
                acc += w.scale(r, g) * dot + w.groupBias(r, g) * px.groupSums[g];
            }
            break;
        }
        }
        y[r] = acc + (w.hasBias() ? w.bias()[r] : 0.0f);
    }
}

// Each of the group query heads, hd floats apart, attends over the same len keys and values, which
// lie kvStride floats apart. scores needs group*len floats, and output head g goes to out + g*hd.
void attendGroupGeneric(const float* q, int group, const float* keys, const float* values, size_t kvStride, int len,
                        int hd, float scale, float* out, float* scores) {
    for (int g = 0; g < group; ++g) {
        const float* qg = q + static_cast<size_t>(g) * hd;
        float* s = scores + static_cast<size_t>(g) * len;
        for (int j = 0; j < len; ++j) {
            const float* k = keys + static_cast<size_t>(j) * kvStride;
            float dot = 0;
            for (int c = 0; c < hd; ++c) dot += qg[c] * k[c];
            s[j] = dot * scale;
        }
        // Turns the scaled dot products into weights over the len positions before they mix the
        // values.
        softmax(s, len);
        float* o = out + static_cast<size_t>(g) * hd;
        std::fill(o, o + hd, 0.0f);
        for (int j = 0; j < len; ++j) {
            const float* v = values + static_cast<size_t>(j) * kvStride;
            for (int c = 0; c < hd; ++c) o[c] += s[j] * v[c];
        }
    }
}

} // namespace detail

const std::string& kernelFamily() {
    static const std::string name = family() == Family::avx512 ? "avx512"
                                    : avxVnni()                ? "avx2-vnni"
                                    : family() == Family::avx2 ? "avx2"
                                                               : "generic";
    return name;
}

void matvecRows(const LinearWeight& w, const PreparedVector& x, float* y, int r0, int r1) {
    switch (family()) {
    case Family::avx512: detail::matvecRowsAvx512(w, x, y, r0, r1); break;
    case Family::avx2: detail::matvecRowsAvx2(w, x, y, r0, r1); break;
    case Family::generic: detail::matvecRowsGeneric(w, x, y, r0, r1); break;
    }
}

void dequantizeRows(const LinearWeight& w, int r0, int r1, float* out) {
    if (family() != Family::generic && detail::dequantizeRowsAvx2(w, r0, r1, out)) return;
    w.dequantizeRows(r0, r1, out);
}

void attendGroup(const float* q, int group, const float* keys, const float* values, size_t kvStride, int len, int hd,
                 float scale, float* out, float* scores) {
    // The SIMD versions need hd to be a multiple of 16 (AVX-512) or 32 (AVX2); other sizes use the
    // scalar loop.
    if (family() == Family::avx512 && hd % 16 == 0)
        detail::attendGroupAvx512(q, group, keys, values, kvStride, len, hd, scale, out, scores);
    else if (family() == Family::avx2 && hd % 32 == 0)
        detail::attendGroupAvx2(q, group, keys, values, kvStride, len, hd, scale, out, scores);
    else
        detail::attendGroupGeneric(q, group, keys, values, kvStride, len, hd, scale, out, scores);
}

void attendQueries(const float* q, size_t qStride, int nq, const float* keys, const float* values, size_t kvStride,
                   int len0, bool causal, int hd, float scale, float* out, size_t outStride, WorkerScratch& scratch) {
    if (family() == Family::avx512 && hd % 16 == 0) {
        detail::attendQueriesAvx512(q, qStride, nq, keys, values, kvStride, len0, causal, hd, scale, out, outStride,
                                    scratch);
        return;
    }
    if (family() == Family::avx2 && hd % 8 == 0) {
        detail::attendQueriesAvx2(q, qStride, nq, keys, values, kvStride, len0, causal, hd, scale, out, outStride,
                                  scratch);
        return;
    }
    // With causal set, query i sees len0+i positions. Example: len0 = 10 and nq = 4 give lengths
    // 10 to 13, so 13 score floats are requested, and never fewer than one.
    const int lenMax = len0 + (causal ? nq - 1 : 0);
    float* const scores = scratch.floats(ScratchSlot::scores, static_cast<size_t>(std::max(lenMax, 1)));
    // Each query is attended as a group of one, reusing the same score buffer in turn.
    for (int i = 0; i < nq; ++i)
        attendGroup(q + i * qStride, 1, keys, values, kvStride, len0 + (causal ? i : 0), hd, scale, out + i * outStride,
                    scores);
}

void rmsNormRow(const float* x, float* out, int n, const float* w, float eps) {
    if (family() == Family::avx512 && n % 16 == 0)
        detail::rmsNormAvx512(x, out, n, w, eps);
    else
        rmsNorm(x, out, n, w, eps);
}

void addRmsNormRow(float* x, const float* add, float* out, int n, const float* w, float eps) {
    // x is updated in place with the residual before being normalised into out, so the caller
    // keeps the sum.
    if (family() == Family::avx512 && n % 16 == 0)
        detail::addRowAvx512(x, add, n);
    else
        for (int c = 0; c < n; ++c) x[c] += add[c];
    rmsNormRow(x, out, n, w, eps);
}

void normRotateHead(float* h, int hd, const float* w, float eps, const float* cosines, const float* sines) {
    if (family() == Family::avx512 && hd % 32 == 0) {
        detail::normRotateHeadAvx512(h, hd, w, eps, cosines, sines);
        return;
    }
    // Normalises the head in place, then rotates hd/2 pairs of halves with the given cosines and
    // sines.
    rmsNorm(h, h, hd, w, eps);
    rotateHalves(h, cosines, sines, hd / 2);
}

namespace {
// Pieces of at least 16 Ki values: element-wise work is cheap next to a fork and join.
size_t elementPieces(size_t n, const ThreadPool& pool) {
    // n >> 14 is n/16384. Example: 100 000 values give 6 pieces, capped at the pool size and never
    // fewer than one.
    return std::max<size_t>(1, std::min<size_t>(pool.size(), n >> 14));
}
} // namespace

// Leaves silu(gate)*up in gate; up is only read.
void siluGateRange(float* gate, const float* up, size_t n) {
    if (family() == Family::avx512) {
        detail::siluGateAvx512(gate, up, n);
        return;
    }
    if (family() == Family::avx2) {
        detail::siluGateAvx2(gate, up, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) gate[i] = silu(gate[i]) * up[i];
}

void siluGate(float* gate, const float* up, size_t n, ThreadPool& pool) {
    pool.parallelFor(
        n, [&](size_t b, size_t e, unsigned) { siluGateRange(gate + b, up + b, e - b); }, elementPieces(n, pool));
}

void gelu(float* v, size_t n, ThreadPool& pool) {
    pool.parallelFor(
        n,
        [&](size_t b, size_t e, unsigned) {
            if (family() == Family::avx512) {
                detail::geluAvx512(v + b, e - b);
                return;
            }
            if (family() == Family::avx2) {
                detail::geluAvx2(v + b, e - b);
                return;
            }
            for (size_t i = b; i < e; ++i) v[i] = asr::gelu(v[i]);
        },
        elementPieces(n, pool));
}

// Row r of Y is gelu(bias + x·wt), where wt is depth rows of width floats each; a null bias starts
// the sums at zero.
void shallowProductGelu(const float* X, size_t n, int depth, const float* wt, const float* bias, int width, float* Y,
                        ThreadPool& pool) {
    pool.parallelFor(n, [&](size_t b, size_t e, unsigned) {
        if (family() == Family::avx512) {
            detail::shallowGeluAvx512(X, b, e, depth, wt, bias, width, Y);
            return;
        }
        for (size_t r = b; r < e; ++r) {
            const float* x = X + r * depth;
            float* y = Y + r * width;
            for (int c = 0; c < width; ++c) y[c] = bias ? bias[c] : 0.0f;
            for (int k = 0; k < depth; ++k)
                for (int c = 0; c < width; ++c) y[c] += x[k] * wt[static_cast<size_t>(k) * width + c];
            for (int c = 0; c < width; ++c) y[c] = asr::gelu(y[c]);
        }
    });
}

bool packedInputsSupported(const LinearWeight& w) {
    // Only the AVX-512 family lays out packed inputs, and only for weights whose chosen kernel is
    // fp32.
    return family() == Family::avx512 && productKernel(w).kernel == ProductKernel::fp32;
}

// packed must already be in the layout of the AVX-512 packed kernel; this is meant only where
// packedInputsSupported is true.
void matmulPacked(const LinearWeight& w, const float* packed, int n, float* Y, ThreadPool& pool) {
    const MatvecTarget t{&w, Y};
    detail::matmulPackedManyAvx512(&t, 1, packed, n, pool);
}

void matvecPrepared(const LinearWeight& w, const PreparedVector& x, float* y, ThreadPool& pool) {
    const int rows = w.rows();
    // Pieces of at least ~64 KiB of weights keep the fork-join cost small.
    size_t minRows = std::max<size_t>(16, (64 * 1024) / std::max<size_t>(1, w.rowBytes()));
    // Example: 4096 rows of 2048 bytes make 128 pieces of 32 rows, capped at 32 pieces on an
    // 8-thread pool.
    size_t pieces = std::min<size_t>(pool.size() * 4, (rows + minRows - 1) / minRows);
    pool.parallelFor(
        static_cast<size_t>(rows),
        [&](size_t b, size_t e, unsigned) { matvecRows(w, x, y, static_cast<int>(b), static_cast<int>(e)); },
        std::max<size_t>(1, pieces));
}

void matvec(const LinearWeight& w, const float* x, float* y, ThreadPool& pool) {
    // Kept in the pool's scratch: a decoding step runs a hundred of these.
    PreparedVector& p = pool.scratch().prepared();
    // The calling thread's prepared vector is overwritten on each call.
    prepareVectorFor(p, x, w);
    matvecPrepared(w, p, y, pool);
}

void matvecMany(const MatvecTarget* targets, size_t count, const float* x, ThreadPool& pool) {
    if (count == 0) return;
    const LinearWeight& first = *targets[0].w;
    bool same = true;
    // One prepared vector can serve every target only if all share width, kind, group size and bit
    // width; otherwise each target gets its own matvec.
    for (size_t i = 0; i < count; ++i) {
        const LinearWeight& w = *targets[i].w;
        same = same && w.cols() == first.cols() && w.kind() == first.kind() && w.groupSize() == first.groupSize() &&
               w.bits() == first.bits();
    }
    if (!same) {
        for (size_t i = 0; i < count; ++i) matvec(*targets[i].w, x, targets[i].y, pool);
        return;
    }
    // Kept in the pool's scratch (the calling thread's); the workers read it.
    PreparedVector& p = pool.scratch().prepared();
    prepareVectorFor(p, x, first);
    size_t total = 0;
    // The targets' rows are treated as one range laid end to end and split as a whole.
    for (size_t i = 0; i < count; ++i) total += static_cast<size_t>(targets[i].w->rows());
    // Pieces are whole multiples of 16 rows so the four-row kernels stay in step.
    const size_t blocks = (total + 15) / 16;
    size_t minBlocks = std::max<size_t>(1, (64 * 1024) / std::max<size_t>(1, first.rowBytes() * 16));
    size_t pieces = std::min<size_t>(pool.size() * 4, (blocks + minBlocks - 1) / minBlocks);
    pool.parallelFor(
        blocks,
        [&](size_t b, size_t e, unsigned) {
            // Maps the piece's global rows onto each target in turn. Example: targets of 100 and
            // 40 rows (total 140): blocks 6 to 9 cover rows 96 to 140, so rows 96 to 100 of the
            // first and 0 to 40 of the second.
            size_t g0 = b * 16, g1 = std::min(total, e * 16), base = 0;
            for (size_t i = 0; i < count; ++i) {
                const size_t rows = static_cast<size_t>(targets[i].w->rows());
                const size_t lo = std::max(g0, base), hi = std::min(g1, base + rows);
                if (lo < hi)
                    matvecRows(*targets[i].w, p, targets[i].y, static_cast<int>(lo - base),
                               static_cast<int>(hi - base));
                base += rows;
            }
        },
        std::max<size_t>(1, pieces));
}

void matmulMany(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool) {
    if (count == 0 || n <= 0) return;
    // A single input is a matrix-vector product, which has its own preparation and row split.
    if (n == 1) {
        matvecMany(targets, count, X, pool);
        return;
    }
    // The kernel chosen for the first target's shape; where another target's form is not one it
    // takes, the exact kernel runs them all.
    if (!detail::productWith(productKernel(*targets[0].w).kernel, targets, count, X, n, pool))
        detail::productWith(ProductKernel::fp32, targets, count, X, n, pool);
}

namespace {
// The fast product of targets (a SwiGLU pair where swiGlu), its rows made by makeRows where given;
// false, having done nothing, where the kernel chosen for the first target is not the fast one or
// it does not take the targets.
bool fastProduct(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool, bool swiGlu,
                 const RowMaker* makeRows) {
    // A single input always goes the matrix-vector way.
    if (n <= 1) return false;
    const ProductKernel k = productKernel(*targets[0].w).kernel;
    if (family() == Family::avx2) {
        // The AVX2 family's own products make the rows as they lay the inputs out; the SwiGLU's
        // activation is a pass of its own.
        bool sameWidth = true;
        for (size_t i = 0; i < count; ++i) sameWidth = sameWidth && targets[i].w->cols() == targets[0].w->cols();
        if (k == ProductKernel::avxVnni) {
            if (!detail::matmulManyAvxVnni(targets, count, X, n, pool, makeRows)) return false;
        } else if (k == ProductKernel::fp32 && sameWidth) {
            detail::matmulManyAvx2(targets, count, X, n, pool, makeRows);
        } else {
            return false;
        }
        // Leaves silu(gate)*up in the first target's output, over n rows of the gate weight's
        // width.
        if (swiGlu) siluGate(targets[0].y, targets[1].y, static_cast<size_t>(n) * targets[0].w->rows(), pool);
        return true;
    }
    const bool fast = k == ProductKernel::avx512Vnni || k == ProductKernel::amxInt8 || k == ProductKernel::amxBf16;
    // The flag passed is true for the two AMX kernels and false for AVX-512 VNNI.
    return fast && detail::matmulManyFast(targets, count, X, n, k != ProductKernel::avx512Vnni, pool, swiGlu, makeRows);
}

void makeAllRows(int n, RowMaker makeRows, ThreadPool& pool) {
    // makeRows is called with input ranges [b, e), spread across the pool.
    pool.parallelFor(static_cast<size_t>(n),
                     [&](size_t b, size_t e, unsigned) { makeRows(static_cast<int>(b), static_cast<int>(e)); });
}
} // namespace

void matmulManyMaking(const MatvecTarget* targets, size_t count, const float* X, int n, RowMaker makeRows,
                      ThreadPool& pool) {
    if (count == 0 || n <= 0) return;
    // On the fallback every row is made before the product starts, since matmulMany reads the
    // whole of X.
    if (fastProduct(targets, count, X, n, pool, false, &makeRows)) return;
    makeAllRows(n, makeRows, pool);
    matmulMany(targets, count, X, n, pool);
}

void matmulSwiGlu(const LinearWeight& gate, const LinearWeight& up, const float* X, int n, float* gateY, float* upY,
                  ThreadPool& pool, const RowMaker* makeRows) {
    const MatvecTarget targets[2] = {{&gate, gateY}, {&up, upY}};
    // Nothing is done for n of zero or less. The fast path already applies the activation;
    // otherwise gateY gets silu(gate)*up after the plain product.
    if (n <= 0 || fastProduct(targets, 2, X, n, pool, true, makeRows)) return;
    if (makeRows) makeAllRows(n, *makeRows, pool);
    matmulMany(targets, 2, X, n, pool);
    siluGate(gateY, upY, static_cast<size_t>(n) * gate.rows(), pool);
}

namespace {
// Output rows a task of the tiled product widens at once: about 512 KiB of floats.
int tiledPanelRows(int cols) {
    // Rounded down to a multiple of 16 and kept between 16 and 128. Example: 1024 columns give 128
    // rows, 4096 give 32, and 16384 would give 8 and so take the floor of 16.
    return std::max(16, std::min(128, static_cast<int>((512 * 1024) / (static_cast<size_t>(cols) * 4)) / 16 * 16));
}

// Weight rows the slab product widens for the whole pool at once: about 32 MiB of floats.
int slabRows(int rows, int cols) {
    constexpr size_t kSlabBytes = size_t{32} << 20;
    // Example: 4096 columns give 2048 rows (32 MiB), never more than the weight has.
    return std::min(rows, std::max(16, static_cast<int>(kSlabBytes / (static_cast<size_t>(cols) * 4)) / 16 * 16));
}

// The OpenBLAS product's own buffers for up to n inputs of w: a panel on every thread (fewer
// inputs than outputs), and where n reaches the outputs a slab on the calling thread (none for
// float32 weights, which it reads where they lie).
void reserveScratchBlas(const LinearWeight& w, int n, ThreadPool& pool) {
    // Sizes buffers just as matmulTiled and matmulBlas later ask for them, so the hot calls find
    // them already allocated.
    const size_t cols = static_cast<size_t>(w.cols());
    for (unsigned t = 0; t < pool.size(); ++t)
        pool.scratch(t).floats(ScratchSlot::panel, static_cast<size_t>(tiledPanelRows(w.cols())) * cols);
    if (n >= w.rows() && w.kind() != LinearWeight::Kind::f32)
        pool.scratch().floats(ScratchSlot::slab, static_cast<size_t>(slabRows(w.rows(), w.cols())) * cols);
}

} // namespace

void reserveProductScratch(const LinearWeight& w, int n, size_t count, ThreadPool& pool) {
    // One input takes the matrix-vector path, which needs no product buffers.
    if (n <= 1) return;
    switch (productKernel(w).kernel) {
    case ProductKernel::fp32:
        if (family() == Family::avx512)
            detail::reserveScratchAvx512(w, n, count, false, pool);
        else if (family() == Family::avx2)
            detail::reserveScratchAvx2(w, n, count, pool);
        else
            reserveScratchBlas(w, n, pool);
        return;
    case ProductKernel::avx512Bf16: detail::reserveScratchAvx512(w, n, count, true, pool); return;
    case ProductKernel::avx512Vnni: detail::reserveScratchFast(w, n, false, pool); return;
    case ProductKernel::amxBf16:
    case ProductKernel::amxInt8: detail::reserveScratchFast(w, n, true, pool); return;
    case ProductKernel::avxVnni: detail::reserveScratchAvxVnni(w, n, pool); return;
    }
}

void reserveAttentionScratch(int len, int hd, ThreadPool& pool) {
    // Length rounded up to a multiple of 16. Example: 100 becomes 112, so each worker gets hd*112
    // key floats and 448 score floats.
    const size_t padded = (static_cast<size_t>(std::max(len, 1)) + 15) / 16 * 16;
    for (unsigned t = 0; t < pool.size(); ++t) {
        WorkerScratch& s = pool.scratch(t);
        s.floats(ScratchSlot::keys, static_cast<size_t>(hd) * padded);
        s.floats(ScratchSlot::scores, 4 * padded);
    }
}

namespace {
void addBias(const LinearWeight& w, int n, float* Y, ThreadPool& pool) {
    if (!w.hasBias()) return;
    const float* bias = w.bias();
    const int rows = w.rows();
    pool.parallelFor(static_cast<size_t>(n), [&](size_t b, size_t e, unsigned) {
        for (size_t i = b; i < e; ++i) {
            float* y = Y + i * rows;
            for (int r = 0; r < rows; ++r) y[r] += bias[r];
        }
    });
}
// Tiles of output rows, each dequantized into a per-task panel once per tile and input block.
void matmulTiled(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool) {
    const int rows = w.rows(), cols = w.cols();
    const int tileRows = tiledPanelRows(cols);
    const int rowTiles = (rows + tileRows - 1) / tileRows;
    int blockN = n;
    const int threads = static_cast<int>(pool.size());
    // Too few row tiles to give each thread two tasks: the inputs are split into blocks of roughly
    // 64 or more as well. Example: 2 tiles, 8 threads, n = 300 gives min(8, 5) = 5 blocks of 60,
    // so 10 tasks.
    if (rowTiles < 2 * threads && n > 64) {
        int blocks = std::min((2 * threads + rowTiles - 1) / rowTiles, (n + 63) / 64);
        blockN = (n + blocks - 1) / blocks;
    }
    const int nBlocks = (n + blockN - 1) / blockN;
    const size_t tasks = static_cast<size_t>(rowTiles) * nBlocks;
    pool.parallelFor(
        tasks,
        [&](size_t b, size_t e, unsigned worker) {
            // Kept in the thread's scratch between calls: a fresh buffer per call would be fresh zero pages.
            float* const panelData =
                pool.scratch(worker).floats(ScratchSlot::panel, static_cast<size_t>(tileRows) * cols);
            struct {
                float* get() const { return p; }
                float* p;
            } panel{panelData};
            int lastTile = -1;
            for (size_t t = b; t < e; ++t) {
                // Tasks run tile by tile, so neighbouring tasks in one range share a tile and it
                // is dequantized only when the tile changes.
                int tile = static_cast<int>(t / nBlocks), blk = static_cast<int>(t % nBlocks);
                int r0 = tile * tileRows, r1 = std::min(rows, r0 + tileRows);
                int n0 = blk * blockN, n1 = std::min(n, n0 + blockN);
                if (tile != lastTile) {
                    dequantizeRows(w, r0, r1, panel.get());
                    lastTile = tile;
                }
                // Beta 0 overwrites the output block, so rows n0 to n1 and columns r0 to r1 of Y
                // need no clearing first. Row stride is rows.
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n1 - n0, r1 - r0, cols, 1.0f,
                            X + static_cast<size_t>(n0) * cols, cols, panel.get(), cols, 0.0f,
                            Y + static_cast<size_t>(n0) * rows + r0, rows);
            }
        },
        tasks);
    // Added after every task has written its block, since each sgemm overwrote its part of Y.
    if (w.hasBias()) {
        const float* bias = w.bias();
        for (int i = 0; i < n; ++i) {
            float* y = Y + static_cast<size_t>(i) * rows;
            for (int r = 0; r < rows; ++r) y[r] += bias[r];
        }
    }
}

} // namespace

void matmul(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool) {
    const MatvecTarget t{&w, Y};
    matmulMany(&t, 1, X, n, pool);
}

void detail::matmulBlas(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool) {
    const int rows = w.rows(), cols = w.cols();
    const size_t rowFloats = static_cast<size_t>(cols);
    const int threads = static_cast<int>(pool.size());
    const int target = threads * 2;
    // Fewer inputs than output rows use the tiled product.
    if (n < rows) {
        // Fewer inputs than outputs (the prompt pass, the encoder's transformer): panels of a
        // few rows that stay in cache, each multiplied with every input.
        matmulTiled(w, X, n, Y, pool);
        return;
    }
    // The weight is dequantized slab by slab into one float buffer the whole pool shares, so that
    // every sgemm gets large panels and each weight is expanded once per call. Kept in the pool's
    // scratch between calls: a fresh buffer per call would be fresh zero pages.
    const int slabRows = asr::slabRows(rows, cols);
    // Float weights are read in place as floats, so they need no slab buffer.
    const bool direct = w.kind() == LinearWeight::Kind::f32;
    float* const slabData =
        direct ? nullptr : pool.scratch().floats(ScratchSlot::slab, static_cast<size_t>(slabRows) * rowFloats);
    for (int s0 = 0; s0 < rows; s0 += slabRows) {
        const int s1 = std::min(rows, s0 + slabRows), sr = s1 - s0;
        const float* panel;
        if (direct) {
            panel = reinterpret_cast<const float*>(w.rowData(s0));
        } else {
            float* buf = slabData;
            pool.parallelFor(
                static_cast<size_t>(sr),
                [&](size_t b, size_t e, unsigned) {
                    dequantizeRows(w, s0 + static_cast<int>(b), s0 + static_cast<int>(e), buf + b * rowFloats);
                },
                std::min<size_t>(static_cast<size_t>(threads), (static_cast<size_t>(sr) + 15) / 16));
            panel = buf;
        }
        // Blocks of the output: split whichever side is longer, keeping blocks at least 32 long.
        int nb = 1, rb = 1;
        // Example: 1000 inputs against a 2048-row slab with 8 threads split only the rows, into
        // min(16, 64) = 16 blocks.
        if (n >= sr)
            nb = std::max(1, std::min(target, n / 32));
        else
            rb = std::max(1, std::min(target, sr / 32));
        const size_t tasks = static_cast<size_t>(nb) * rb;
        pool.parallelFor(
            tasks,
            [&](size_t b, size_t e, unsigned) {
                for (size_t t = b; t < e; ++t) {
                    const int bi = static_cast<int>(t / rb), bj = static_cast<int>(t % rb);
                    // The products use long so n*bi cannot overflow int; blocks split the range
                    // evenly, ending exactly at n and sr.
                    const int n0 = static_cast<int>(static_cast<long>(n) * bi / nb),
                              n1 = static_cast<int>(static_cast<long>(n) * (bi + 1) / nb);
                    const int r0 = static_cast<int>(static_cast<long>(sr) * bj / rb),
                              r1 = static_cast<int>(static_cast<long>(sr) * (bj + 1) / rb);
                    // A rounded split can leave a block empty; that task is skipped.
                    if (n1 <= n0 || r1 <= r0) continue;
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n1 - n0, r1 - r0, cols, 1.0f,
                                X + static_cast<size_t>(n0) * cols, cols, panel + static_cast<size_t>(r0) * rowFloats,
                                cols, 0.0f, Y + static_cast<size_t>(n0) * rows + s0 + r0, rows);
                }
            },
            tasks);
    }
    // Bias is added once after all slabs, since beta 0 overwrote each slab's columns.
    addBias(w, n, Y, pool);
}

} // namespace talvora::asr
