// The matrix kernels: the instruction-set kernels agree with the plain ones and with a float
// reference, for every stored form and bit width, and matmul agrees with matvec.
#include "asr/FloatBuffer.h"
#include "asr/LinearWeight.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/Kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

using namespace talvora::asr;

namespace {

uint16_t toBf16(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return static_cast<uint16_t>(b >> 16);
}

struct Stored {
    std::vector<uint8_t> data, scales, biases;
    LinearWeight w;
};

// Random weights [rows][cols] in the given form; codes packed as an LSB-first bit stream.
Stored makeWeight(LinearWeight::Kind kind, int bits, int rows, int cols, int group, std::mt19937& rng, bool withBias) {
    Stored s;
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> bias;
    if (withBias)
        for (int r = 0; r < rows; ++r) bias.push_back(u(rng));
    if (kind == LinearWeight::Kind::bf16) {
        s.data.resize(static_cast<size_t>(rows) * cols * 2);
        for (size_t i = 0; i < s.data.size() / 2; ++i) {
            uint16_t v = toBf16(u(rng));
            std::memcpy(&s.data[2 * i], &v, 2);
        }
    } else {
        const size_t rowBytes = static_cast<size_t>(cols) * bits / 8;
        s.data.assign(rowBytes * rows, 0);
        std::uniform_int_distribution<uint32_t> q(0, (1u << bits) - 1);
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < cols; ++k) {
                uint32_t c = q(rng);
                size_t bit = static_cast<size_t>(k) * bits;
                for (int b = 0; b < bits; ++b, ++bit)
                    if (c >> b & 1) s.data[r * rowBytes + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
            }
        const size_t groups = static_cast<size_t>(rows) * (cols / group);
        s.scales.resize(groups * 2);
        s.biases.resize(groups * 2);
        for (size_t g = 0; g < groups; ++g) {
            uint16_t sc = toBf16(u(rng) * 0.05f), bi = toBf16(u(rng));
            std::memcpy(&s.scales[2 * g], &sc, 2);
            std::memcpy(&s.biases[2 * g], &bi, 2);
        }
    }
    s.w = LinearWeight::view(kind, rows, cols, bits, group, s.data.data(), s.scales.data(), s.biases.data(), bias);
    return s;
}

} // namespace

TEST(AsrKernels, MatvecAndMatmulAgreeWithReference) {
    struct Case {
        LinearWeight::Kind kind;
        int bits;
        int group;
    };
    const Case cases[] = {{LinearWeight::Kind::bf16, 16, 0},      {LinearWeight::Kind::quantized, 8, 64},
                          {LinearWeight::Kind::quantized, 4, 64}, {LinearWeight::Kind::quantized, 4, 32},
                          {LinearWeight::Kind::quantized, 5, 64}, {LinearWeight::Kind::quantized, 6, 128},
                          {LinearWeight::Kind::quantized, 3, 64}, {LinearWeight::Kind::quantized, 2, 64},
                          {LinearWeight::Kind::quantized, 8, 128}};
    std::mt19937 rng(3);
    ThreadPool pool(4);
    // 45 inputs: a full packed block of 32 and a partial one; 77 rows: register tiles of 12 and a rest;
    // 384 columns: six blocks of 64, so a row's integer product ends with a partial step of blocks.
    const int rows = 77, cols = 384, n = 45;
    for (const auto& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " group " + std::to_string(c.group));
        Stored s = makeWeight(c.kind, c.bits, rows, cols, c.group, rng, c.bits == 8);
        std::vector<float> dense(static_cast<size_t>(rows) * cols);
        s.w.dequantizeRows(0, rows, dense.data());
        std::vector<float> X(static_cast<size_t>(n) * cols);
        std::uniform_real_distribution<float> u(-1, 1);
        for (auto& v : X) v = u(rng);
        std::vector<float> ref(static_cast<size_t>(n) * rows);
        for (int i = 0; i < n; ++i)
            for (int r = 0; r < rows; ++r) {
                double acc = s.w.hasBias() ? s.w.bias()[r] : 0.0;
                for (int k = 0; k < cols; ++k) acc += static_cast<double>(dense[r * cols + k]) * X[i * cols + k];
                ref[i * rows + r] = static_cast<float>(acc);
            }
        PreparedVector px;
        prepareVector(px, X.data(), cols, c.group);
        std::vector<float> fast(rows), plain(rows), mv(rows), mm(static_cast<size_t>(n) * rows);
        matvecRows(s.w, px, fast.data(), 0, rows);
        detail::matvecRowsGeneric(s.w, px, plain.data(), 0, rows);
        std::vector<float> avx2(plain), avx512(plain);
        if (detail::haveAvx2()) detail::matvecRowsAvx2(s.w, px, avx2.data(), 0, rows);
        if (detail::haveAvx512()) detail::matvecRowsAvx512(s.w, px, avx512.data(), 0, rows);
        matvec(s.w, X.data(), mv.data(), pool);
        matmul(s.w, X.data(), n, mm.data(), pool);
        std::vector<float> blas(mm.size()), packed(mm);
        detail::matmulBlas(s.w, X.data(), n, blas.data(), pool);
        if (detail::haveAvx512()) detail::matmulAvx512(s.w, X.data(), n, packed.data(), pool);
        for (int r = 0; r < rows; ++r) {
            const float tol = 1e-4f * (1.0f + std::fabs(ref[r]));
            EXPECT_NEAR(fast[r], ref[r], tol) << "row " << r;
            EXPECT_NEAR(plain[r], ref[r], tol) << "row " << r;
            EXPECT_NEAR(avx2[r], ref[r], tol) << "avx2 row " << r;
            EXPECT_NEAR(avx512[r], ref[r], tol) << "avx512 row " << r;
            EXPECT_NEAR(mv[r], ref[r], tol) << "row " << r;
        }
        std::vector<float> prepacked(packed);
        if (packedInputsSupported(s.w)) {
            FloatBuffer layout;
            float* lp = layout.reserve(packedInputFloats(n, cols));
            std::fill(lp, lp + packedInputFloats(n, cols), 0.0f);
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < cols; ++k) lp[packedInputIndex(i, k, cols)] = X[i * cols + k];
            matmulPacked(s.w, lp, n, prepacked.data(), pool);
        }
        for (size_t i = 0; i < mm.size(); ++i) {
            const float tol = 1e-4f * (1.0f + std::fabs(ref[i]));
            EXPECT_NEAR(prepacked[i], ref[i], tol) << "prepacked matmul " << i;
            EXPECT_NEAR(mm[i], ref[i], tol) << "matmul " << i;
            EXPECT_NEAR(blas[i], ref[i], tol) << "blas matmul " << i;
            EXPECT_NEAR(packed[i], ref[i], tol) << "avx512 matmul " << i;
        }
    }
}

// Several weights on one input in one pass (q/k/v, gate/up): each output equals its own
// matvec, whether the weights share a stored form (one prepared input, row pieces crossing from
// one weight to the next) or not.
TEST(AsrKernels, MatvecManyMatchesSeparateProducts) {
    std::mt19937 rng(9);
    ThreadPool pool(3);
    const int cols = 256;
    std::vector<float> x(cols);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& v : x) v = u(rng);
    const std::vector<std::vector<std::pair<int, int>>> sets = {
        {{8, 40}, {8, 24}, {8, 77}}, // bits, rows
        {{8, 40}, {4, 24}, {8, 19}},
    };
    for (const auto& set : sets) {
        std::vector<Stored> weights;
        for (auto [bits, rows] : set)
            weights.push_back(makeWeight(LinearWeight::Kind::quantized, bits, rows, cols, 64, rng, false));
        std::vector<std::vector<float>> many, single;
        std::vector<MatvecTarget> targets;
        for (auto& w : weights) {
            many.emplace_back(w.w.rows(), -1.0f);
            single.emplace_back(w.w.rows());
            matvec(w.w, x.data(), single.back().data(), pool);
        }
        for (size_t i = 0; i < weights.size(); ++i) targets.push_back({&weights[i].w, many[i].data()});
        matvecMany(targets.data(), targets.size(), x.data(), pool);
        for (size_t i = 0; i < weights.size(); ++i)
            for (int r = 0; r < weights[i].w.rows(); ++r)
                EXPECT_NEAR(many[i][r], single[i][r], 1e-5f * (1 + std::fabs(single[i][r])))
                    << "weight " << i << " row " << r;
    }
}

// The 8-bit and 4-bit products on integer inputs round x per block of 64 to its largest value: a
// block with one value a million times the others must still agree with the float reference, and
// a non-finite input must come out non-finite rather than as plausible numbers.
TEST(AsrKernels, QuantizedProductOnWideRangingInputs) {
    std::mt19937 rng(5);
    const int rows = 21, cols = 256; // eight-row steps and a rest
    for (int bits : {8, 4}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        Stored s = makeWeight(LinearWeight::Kind::quantized, bits, rows, cols, 64, rng, false);
        std::vector<float> dense(static_cast<size_t>(rows) * cols);
        s.w.dequantizeRows(0, rows, dense.data());
        std::uniform_real_distribution<float> u(-1e-3f, 1e-3f);
        std::vector<float> x(cols);
        for (auto& v : x) v = u(rng);
        x[70] = 900.0f;
        x[201] = -1e-30f;
        PreparedVector px;
        prepareVectorFor(px, x.data(), s.w);
        std::vector<float> y(rows), plain(rows);
        matvecRows(s.w, px, y.data(), 0, rows);
        detail::matvecRowsGeneric(s.w, px, plain.data(), 0, rows);
        for (int r = 0; r < rows; ++r) {
            double ref = 0;
            for (int k = 0; k < cols; ++k) ref += static_cast<double>(dense[r * cols + k]) * x[k];
            EXPECT_NEAR(y[r], ref, 1e-4 * (1 + std::fabs(ref))) << "row " << r;
            EXPECT_NEAR(plain[r], ref, 1e-4 * (1 + std::fabs(ref))) << "generic row " << r;
        }
        for (float bad : {std::nanf(""), INFINITY}) {
            x[130] = bad;
            prepareVectorFor(px, x.data(), s.w);
            matvecRows(s.w, px, y.data(), 0, rows);
            for (int r = 0; r < rows; ++r) EXPECT_FALSE(std::isfinite(y[r])) << "row " << r << " with " << bad;
        }
    }
}

// The matrix product's other shapes: depths that are not a whole number of vectors, many inputs
// (the weight widened once and shared by groups of input blocks), few inputs and rows, and several
// targets in one pass, plain and on inputs given already packed.
TEST(AsrKernels, MatmulAgreesWithReferenceAcrossShapes) {
    struct Case {
        LinearWeight::Kind kind;
        int bits, group, rows, cols, n;
    };
    const Case cases[] = {{LinearWeight::Kind::bf16, 16, 0, 50, 100, 300},
                          {LinearWeight::Kind::quantized, 8, 64, 61, 192, 300},
                          {LinearWeight::Kind::quantized, 4, 64, 29, 128, 290},
                          {LinearWeight::Kind::bf16, 16, 0, 13, 40, 17},
                          {LinearWeight::Kind::quantized, 8, 32, 100, 96, 2}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    ThreadPool pool(3);
    for (const auto& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.rows) + " cols " + std::to_string(c.cols) + " n " +
                     std::to_string(c.n));
        // Two targets of different heights over the same inputs.
        Stored a = makeWeight(c.kind, c.bits, c.rows, c.cols, c.group, rng, true);
        Stored b = makeWeight(c.kind, c.bits, c.rows / 2 + 1, c.cols, c.group, rng, false);
        std::vector<float> X(static_cast<size_t>(c.n) * c.cols);
        for (auto& v : X) v = u(rng);
        const auto reference = [&](const LinearWeight& w) {
            std::vector<float> dense(static_cast<size_t>(w.rows()) * c.cols), ref(static_cast<size_t>(c.n) * w.rows());
            w.dequantizeRows(0, w.rows(), dense.data());
            for (int i = 0; i < c.n; ++i)
                for (int r = 0; r < w.rows(); ++r) {
                    double acc = w.hasBias() ? w.bias()[r] : 0.0;
                    for (int k = 0; k < c.cols; ++k)
                        acc += static_cast<double>(dense[static_cast<size_t>(r) * c.cols + k]) * X[i * c.cols + k];
                    ref[static_cast<size_t>(i) * w.rows() + r] = static_cast<float>(acc);
                }
            return ref;
        };
        const auto expectNear = [](const std::vector<float>& got, const std::vector<float>& ref, const char* what) {
            for (size_t i = 0; i < ref.size(); ++i)
                ASSERT_NEAR(got[i], ref[i], 1e-4f * (1.0f + std::fabs(ref[i]))) << what << " " << i;
        };
        const std::vector<float> refA = reference(a.w), refB = reference(b.w);
        std::vector<float> ya(refA.size(), -7.0f), yb(refB.size(), -7.0f);
        matmulMany({{&a.w, ya.data()}, {&b.w, yb.data()}}, X.data(), c.n, pool);
        expectNear(ya, refA, "many, first target");
        expectNear(yb, refB, "many, second target");
        if (packedInputsSupported(a.w)) {
            FloatBuffer layout;
            float* lp = layout.reserve(packedInputFloats(c.n, c.cols));
            std::fill(lp, lp + packedInputFloats(c.n, c.cols), 0.0f);
            for (int i = 0; i < c.n; ++i)
                for (int k = 0; k < c.cols; ++k) lp[packedInputIndex(i, k, c.cols)] = X[i * c.cols + k];
            std::vector<float> yp(refA.size(), -7.0f);
            matmulPacked(a.w, lp, c.n, yp.data(), pool);
            expectNear(yp, refA, "prepacked");
        }
    }
}

// Grouped-query attention over a cache: every kernel family against a double-precision reference,
// for head widths of one and of several vectors, lengths with and without a partial vector, and
// groups of one and of three heads.
TEST(AsrKernels, AttentionAgreesWithReference) {
    struct Case {
        int hd, group, len;
    };
    const Case cases[] = {{32, 2, 37}, {128, 2, 16}, {64, 1, 104}, {16, 3, 1}, {128, 3, 181}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-2, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE("hd " + std::to_string(c.hd) + " group " + std::to_string(c.group) + " len " +
                     std::to_string(c.len));
        const size_t stride = static_cast<size_t>(c.hd) * 3 + 5; // rows wider than one head, unaligned
        std::vector<float> q(static_cast<size_t>(c.group) * c.hd), keys(stride * c.len), values(stride * c.len);
        for (auto* v : {&q, &keys, &values})
            for (auto& f : *v) f = u(rng);
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
        std::vector<double> ref(q.size());
        for (int g = 0; g < c.group; ++g) {
            std::vector<double> p(c.len);
            double m = -1e300, sum = 0;
            for (int j = 0; j < c.len; ++j) {
                double d = 0;
                for (int i = 0; i < c.hd; ++i) d += static_cast<double>(q[g * c.hd + i]) * keys[j * stride + i];
                p[j] = d * scale;
                m = std::max(m, p[j]);
            }
            for (auto& v : p) sum += (v = std::exp(v - m));
            for (int i = 0; i < c.hd; ++i) {
                double o = 0;
                for (int j = 0; j < c.len; ++j) o += p[j] / sum * values[j * stride + i];
                ref[g * c.hd + i] = o;
            }
        }
        std::vector<float> scores(static_cast<size_t>(c.group) * c.len);
        std::vector<float> chosen(q.size()), plain(q.size()), avx2(q.size()), avx512(q.size());
        attendGroup(q.data(), c.group, keys.data(), values.data(), stride, c.len, c.hd, scale, chosen.data(),
                    scores.data());
        detail::attendGroupGeneric(q.data(), c.group, keys.data(), values.data(), stride, c.len, c.hd, scale,
                                   plain.data(), scores.data());
        avx2 = avx512 = plain;
        if (detail::haveAvx2() && c.hd % 32 == 0)
            detail::attendGroupAvx2(q.data(), c.group, keys.data(), values.data(), stride, c.len, c.hd, scale,
                                    avx2.data(), scores.data());
        if (detail::haveAvx512())
            detail::attendGroupAvx512(q.data(), c.group, keys.data(), values.data(), stride, c.len, c.hd, scale,
                                      avx512.data(), scores.data());
        for (size_t i = 0; i < ref.size(); ++i) {
            EXPECT_NEAR(chosen[i], ref[i], 1e-5) << i;
            EXPECT_NEAR(plain[i], ref[i], 1e-5) << "generic " << i;
            EXPECT_NEAR(avx2[i], ref[i], 1e-5) << "avx2 " << i;
            EXPECT_NEAR(avx512[i], ref[i], 1e-5) << "avx512 " << i;
        }
    }
}

// The vectorised activations against the scalar definitions, over the range activations take
// (with a length that leaves a partial vector).
TEST(AsrKernels, ActivationsAgreeWithDefinitions) {
    ThreadPool pool(3);
    const size_t n = 40000 + 7;
    std::vector<float> x(n), up(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = -30.0f + 60.0f * static_cast<float>(i) / n;
        up[i] = 1.0f + 0.5f * std::sin(static_cast<float>(i));
    }
    std::vector<float> g(x), s(x);
    gelu(g.data(), n, pool);
    siluGate(s.data(), up.data(), n, pool);
    for (size_t i = 0; i < n; ++i) {
        const double xi = x[i];
        const double wantGelu = 0.5 * xi * (1.0 + std::erf(xi / std::sqrt(2.0)));
        const double wantSilu = xi / (1.0 + std::exp(-xi)) * up[i];
        ASSERT_NEAR(g[i], wantGelu, 2e-6 * (1.0 + std::fabs(wantGelu))) << "gelu at " << xi;
        ASSERT_NEAR(s[i], wantSilu, 2e-6 * (1.0 + std::fabs(wantSilu))) << "silu at " << xi;
    }
}

// The SwiGLU product (each task of the fast kernels making a tile of both weights and their
// activation) gives what the two products and the activation give one after the other, on every
// kernel that takes the weights, for inputs that fill whole blocks of 16 and for short last ones;
// and so do the products whose input rows are made as they are laid out.
TEST(AsrKernels, SwiGluProductMatchesProductsThenActivation) {
    struct Case {
        LinearWeight::Kind kind;
        int bits, group, rows, cols, n;
    };
    const Case cases[] = {{LinearWeight::Kind::quantized, 8, 64, 96, 256, 45},
                          {LinearWeight::Kind::quantized, 8, 64, 77, 128, 32},
                          {LinearWeight::Kind::quantized, 4, 64, 40, 192, 17},
                          {LinearWeight::Kind::bf16, 16, 0, 50, 96, 3},
                          {LinearWeight::Kind::quantized, 8, 64, 33, 64, 1}};
    std::uniform_real_distribution<float> u(-1, 1);
    ThreadPool pool(3);
    setArithmetic(fastestArithmetic());
    for (ProductKernel kernel : {ProductKernel::fp32, ProductKernel::avx512Bf16, ProductKernel::avx512Vnni,
                                 ProductKernel::amxBf16, ProductKernel::amxInt8}) {
        std::mt19937 rng(5);
        for (const auto& c : cases) {
            const auto candidates = productCandidates(c.kind, c.bits, c.group, c.cols);
            if (std::find(candidates.begin(), candidates.end(), kernel) == candidates.end()) continue;
            ASSERT_TRUE(forceProductKernel(kernelName(kernel)));
            SCOPED_TRACE(std::string(kernelName(kernel)) + ": rows " + std::to_string(c.rows) + " n " +
                         std::to_string(c.n));
            Stored gate = makeWeight(c.kind, c.bits, c.rows, c.cols, c.group, rng, false);
            Stored up = makeWeight(c.kind, c.bits, c.rows, c.cols, c.group, rng, false);
            std::vector<float> X(static_cast<size_t>(c.n) * c.cols);
            for (auto& v : X) v = u(rng);
            const size_t outs = static_cast<size_t>(c.n) * c.rows;
            std::vector<float> wantGate(outs), wantUp(outs), gotGate(outs, -7.0f), gotUp(outs, -7.0f);
            matmulMany({{&gate.w, wantGate.data()}, {&up.w, wantUp.data()}}, X.data(), c.n, pool);
            siluGate(wantGate.data(), wantUp.data(), outs, pool);
            matmulSwiGlu(gate.w, up.w, X.data(), c.n, gotGate.data(), gotUp.data(), pool);
            for (size_t i = 0; i < outs; ++i) ASSERT_EQ(gotGate[i], wantGate[i]) << "output " << i;
            // The same with the input rows written by a maker (each row once), and the up product alone.
            std::vector<float> made(X.size(), NAN), madeGate(outs, -7.0f), madeUp(outs, -7.0f), alone(outs, -7.0f);
            std::vector<int> times(c.n, 0);
            const auto copyRows = [&](int i0, int i1) {
                for (int i = i0; i < i1; ++i) {
                    std::copy_n(X.begin() + static_cast<ptrdiff_t>(i) * c.cols, c.cols,
                                made.begin() + static_cast<ptrdiff_t>(i) * c.cols);
                    ++times[i];
                }
            };
            const RowMaker maker = copyRows;
            matmulSwiGlu(gate.w, up.w, made.data(), c.n, madeGate.data(), madeUp.data(), pool, &maker);
            EXPECT_EQ(madeGate, wantGate);
            std::fill(made.begin(), made.end(), NAN);
            matmulManyMaking({{&up.w, alone.data()}}, made.data(), c.n, copyRows, pool);
            EXPECT_EQ(alone, madeUp);
            EXPECT_EQ(times, std::vector<int>(c.n, 2)) << "rows made once by each product";
        }
    }
    forceProductKernel(nullptr);
    setArithmetic(Arithmetic::fp32);
}

// A single weight over many inputs (the encoder's convolutions: a weight the pool widens once,
// tasks taking groups of inputs over every row) agrees with the reference, rows past a register
// tile and inputs past a block included.
TEST(AsrKernels, SingleProductOverManyInputsAgreesWithReference) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-1, 1);
    ThreadPool pool(3);
    const int n = 601, cols = 128;
    for (const auto kind : {LinearWeight::Kind::bf16, LinearWeight::Kind::quantized}) {
        Stored s = makeWeight(kind, kind == LinearWeight::Kind::bf16 ? 16 : 8, 67, cols, 64, rng, true);
        std::vector<float> X(static_cast<size_t>(n) * cols), dense(static_cast<size_t>(67) * cols);
        for (auto& v : X) v = u(rng);
        s.w.dequantizeRows(0, 67, dense.data());
        std::vector<float> y(static_cast<size_t>(n) * 67, -7.0f);
        matmul(s.w, X.data(), n, y.data(), pool);
        for (int i = 0; i < n; ++i)
            for (int r = 0; r < 67; ++r) {
                double want = s.w.bias()[r];
                for (int k = 0; k < cols; ++k)
                    want += static_cast<double>(dense[static_cast<size_t>(r) * cols + k]) *
                            X[static_cast<size_t>(i) * cols + k];
                ASSERT_NEAR(y[static_cast<size_t>(i) * 67 + r], want, 1e-4 * (1 + std::fabs(want)))
                    << "input " << i << " row " << r;
            }
    }
}

// The product with GELU applied inside it (where its kernel does so, as its tiles are stored) gives
// what the product and the activation give one after the other, on the kernel chosen for the
// weight, for inputs past a block of 16 and a task's tile of rows.
TEST(AsrKernels, GeluProductMatchesProductThenActivation) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1, 1);
    ThreadPool pool(3);
    setArithmetic(fastestArithmetic());
    for (const int n : {2, 21, 130, 601}) {
        SCOPED_TRACE("n " + std::to_string(n));
        Stored s = makeWeight(LinearWeight::Kind::bf16, 16, 61, 96, 0, rng, true);
        std::vector<float> X(static_cast<size_t>(n) * 96);
        for (auto& v : X) v = u(rng);
        const size_t outs = static_cast<size_t>(n) * 61;
        std::vector<float> want(outs), got(outs, -7.0f);
        matmul(s.w, X.data(), n, want.data(), pool);
        gelu(want.data(), outs, pool);
        matmulGelu(s.w, X.data(), n, got.data(), pool);
        EXPECT_EQ(got, want);
    }
    setArithmetic(Arithmetic::fp32);
}

// Activation buffers: growing across the small-page and huge-page sizes keeps the contents when
// asked to, and the memory is aligned and writable throughout.
TEST(AsrKernels, FloatBufferGrowsKeepingContents) {
    FloatBuffer b;
    size_t filled = 0;
    for (size_t n : {size_t{10}, size_t{5000}, size_t{3} << 20, size_t{5} << 20}) {
        float* p = b.reserve(n, true);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        ASSERT_GE(b.capacity(), n);
        for (size_t i = 0; i < filled; ++i) ASSERT_EQ(p[i], static_cast<float>(i)) << "after growing to " << n;
        for (size_t i = filled; i < n; ++i) p[i] = static_cast<float>(i);
        filled = n;
    }
    FloatBuffer moved(std::move(b));
    EXPECT_EQ(moved.data()[12345], 12345.0f);
    EXPECT_EQ(b.data(), nullptr);
}

TEST(AsrKernels, ThreadPoolCoversEveryIndexOnce) {
    ThreadPool pool(4);
    for (size_t n : {size_t{1}, size_t{3}, size_t{1000}}) {
        std::vector<int> hits(n, 0);
        pool.parallelFor(n, [&](size_t b, size_t e, unsigned) {
            for (size_t i = b; i < e; ++i) ++hits[i];
        });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << i;
    }
}

// Thousands of tiny jobs back to back, with pauses long enough for the workers to fall asleep:
// a worker late from one job must never run a piece of the next, and sleepers must wake. Both
// splits, and jobs that read memory ahead (some of it freed while a late worker may still be
// reading ahead of it) beside jobs that do not.
TEST(AsrKernels, ThreadPoolBackToBackJobsStaySeparate) {
    ThreadPool pool(4);
    std::vector<std::atomic<int>> hits(64);
    std::vector<uint8_t> ahead(1 << 20);
    for (int round = 0; round < 3000; ++round) {
        const size_t n = 1 + static_cast<size_t>(round % 64);
        for (size_t i = 0; i < n; ++i) hits[i].store(0, std::memory_order_relaxed);
        if (round % 100 == 0) ahead = std::vector<uint8_t>(static_cast<size_t>(round % 7 + 1) << 18);
        ThreadPool::ReadAhead readAhead;
        readAhead.add(ahead.data(), ahead.size()).add(ahead.data() + 1, ahead.size() / 3);
        pool.parallelFor(
            n,
            [&](size_t b, size_t e, unsigned) {
                for (size_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
            },
            n, round % 2 ? ThreadPool::Split::owned : ThreadPool::Split::shared, round % 3 ? &readAhead : nullptr);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "round " << round << " index " << i;
        if (round % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A background pool's job waits while a foreground pool's runs, and runs once it has ended: the
// background recognition yields the cores to a hold's instead of stalling its every join.
TEST(AsrKernels, BackgroundJobWaitsForTheForegroundOne) {
    ThreadPool foreground(2), background(2, true);
    std::atomic<bool> started{false}, release{false}, backgroundRan{false};
    std::thread hold([&] {
        foreground.parallelFor(
            2,
            [&](size_t, size_t, unsigned) {
                started = true;
                while (!release) std::this_thread::yield();
            },
            2);
    });
    while (!started) std::this_thread::yield();
    std::thread listening([&] { background.parallelFor(4, [&](size_t, size_t, unsigned) { backgroundRan = true; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(backgroundRan.load());
    release = true;
    hold.join();
    listening.join();
    EXPECT_TRUE(backgroundRan.load());
}

// The fast arithmetics of the many-input products (VNNI dot products, AMX tiles: each one the CPU
// has) against a double-precision reference: every output within what the rounding of the inputs
// explains. For bf16 weights that is 2^-8 of the sum of |w x| over the depth (the worst rounding of
// an input to bf16's 8 bits); for 8-bit and 4-bit codes, whose inputs are 15-bit integers on a grid
// per block of 64 depths, a step of the block's grid times |w| for each depth (which a block with
// one value far above the rest makes coarse for all the others). Several targets, partial blocks
// of inputs and rows, depths the tiles take in several chunks (the last one partial). Skipped where
// the CPU has no fast arithmetic.
TEST(AsrKernels, FastArithmeticWithinBf16RoundingOfReference) {
    if (fastestArithmetic() == Arithmetic::fp32)
        GTEST_SKIP() << "this CPU has neither AMX tiles nor AVX-512 VNNI dot products";
    struct Case {
        LinearWeight::Kind kind;
        int bits, group, rows, cols, n;
    };
    const Case cases[] = {{LinearWeight::Kind::bf16, 16, 0, 77, 256, 45},
                          {LinearWeight::Kind::bf16, 16, 0, 64, 96, 300},
                          {LinearWeight::Kind::quantized, 8, 64, 77, 256, 45},
                          {LinearWeight::Kind::quantized, 8, 128, 96, 384, 17},
                          {LinearWeight::Kind::quantized, 4, 64, 50, 192, 33},
                          {LinearWeight::Kind::quantized, 8, 64, 7, 64, 2},
                          {LinearWeight::Kind::bf16, 16, 0, 40, 800, 21},
                          {LinearWeight::Kind::quantized, 4, 128, 40, 1152, 21},
                          // bf16 inputs a few past a block of 16, an odd number of them, and fewer than one block.
                          {LinearWeight::Kind::bf16, 16, 0, 50, 96, 130},
                          {LinearWeight::Kind::bf16, 16, 0, 30, 64, 7}};
    std::uniform_real_distribution<float> u(-1, 1);
    ThreadPool pool(3);
    setArithmetic(fastestArithmetic());
    // Every fast kernel this CPU has, each forced in turn on the forms it takes.
    for (ProductKernel kernel : {ProductKernel::avx512Bf16, ProductKernel::avx512Vnni, ProductKernel::amxBf16,
                                 ProductKernel::amxInt8, ProductKernel::avxVnni}) {
        std::mt19937 rng(17); // the same weights and inputs on every kernel
        ASSERT_TRUE(forceProductKernel(kernelName(kernel)));
        for (const auto& c : cases) {
            const auto candidates = productCandidates(c.kind, c.bits, c.group, c.cols);
            if (std::find(candidates.begin(), candidates.end(), kernel) == candidates.end()) continue;
            SCOPED_TRACE(std::string(kernelName(kernel)) + ": bits " + std::to_string(c.bits) + " rows " +
                         std::to_string(c.rows) + " cols " + std::to_string(c.cols) + " n " + std::to_string(c.n));
            Stored a = makeWeight(c.kind, c.bits, c.rows, c.cols, c.group, rng, true);
            Stored b = makeWeight(c.kind, c.bits, c.rows / 2 + 3, c.cols, c.group, rng, false);
            EXPECT_EQ(std::string(productArithmetic(a.w)), kernelName(kernel));
            std::vector<float> X(static_cast<size_t>(c.n) * c.cols);
            for (auto& v : X) v = u(rng);
            X[5] = 300.0f; // one block of input 0 dominated by a single value
            for (const Stored* s : {&a, &b}) {
                const LinearWeight& w = s->w;
                std::vector<float> dense(static_cast<size_t>(w.rows()) * c.cols);
                w.dequantizeRows(0, w.rows(), dense.data());
                std::vector<float> y(static_cast<size_t>(c.n) * w.rows(), -7.0f), other(y.size(), -7.0f);
                matmul(w, X.data(), c.n, y.data(), pool);
                // The same through matmulMany beside a second target.
                const LinearWeight& beside = &w == &a.w ? b.w : a.w;
                std::vector<float> besideY(static_cast<size_t>(c.n) * beside.rows());
                matmulMany({{&w, other.data()}, {&beside, besideY.data()}}, X.data(), c.n, pool);
                const bool codes = c.kind == LinearWeight::Kind::quantized;
                for (int i = 0; i < c.n; ++i)
                    for (int r = 0; r < w.rows(); ++r) {
                        double ref = w.hasBias() ? w.bias()[r] : 0.0, mag = 0, grid = 0;
                        for (int k = 0; k < c.cols; ++k) {
                            const double wk = dense[static_cast<size_t>(r) * c.cols + k];
                            const double p = wk * X[i * c.cols + k];
                            ref += p;
                            mag += std::fabs(p);
                            if (codes) {
                                float blockMax = 0;
                                for (int j = k / 64 * 64; j < k / 64 * 64 + 64; ++j)
                                    blockMax = std::max(blockMax, std::fabs(X[i * c.cols + j]));
                                grid += std::fabs(wk) * blockMax / 16383;
                            }
                        }
                        const double tol = (codes ? grid : mag / 256) + 1e-5 * (1 + mag);
                        const size_t at = static_cast<size_t>(i) * w.rows() + r;
                        ASSERT_NEAR(y[at], ref, tol) << "input " << i << " row " << r;
                        ASSERT_EQ(y[at], other[at]) << "many, input " << i << " row " << r;
                    }
            }
        }
    }
    forceProductKernel(nullptr);
    setArithmetic(Arithmetic::fp32);
}

// The last, short block of inputs takes its own kernels (a handful of inputs along the depth, up to
// eight in one tile): each of its inputs gets exactly what it gets inside a full block, whether the
// codes are read from a panel (rows 40 and 7 past a task of 32), where they are stored, or where they
// are stored 16 rows at a time (rows 2 KiB apart).
TEST(AsrKernels, ShortLastBlockGivesWhatAFullBlockGives) {
    setArithmetic(fastestArithmetic());
    const auto candidates = productCandidates(LinearWeight::Kind::quantized, 8, 64, 256);
    if (std::find(candidates.begin(), candidates.end(), ProductKernel::avx512Vnni) == candidates.end()) {
        setArithmetic(Arithmetic::fp32);
        GTEST_SKIP() << "this CPU has no AVX-512 VNNI dot products";
    }
    ASSERT_TRUE(forceProductKernel(kernelName(ProductKernel::avx512Vnni)));
    ThreadPool pool(3);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (const int cols : {256, 2048})
        for (const int rows : {64, 40, 7}) {
            Stored s = makeWeight(LinearWeight::Kind::quantized, 8, rows, cols, 64, rng, true);
            std::vector<float> X(static_cast<size_t>(32) * cols);
            for (auto& v : X) v = u(rng);
            std::vector<float> full(static_cast<size_t>(32) * rows);
            matmul(s.w, X.data(), 32, full.data(), pool);
            for (const int extra : {1, 2, 3, 4, 5, 8, 9}) {
                SCOPED_TRACE("cols " + std::to_string(cols) + " rows " + std::to_string(rows) + " inputs 16 + " +
                             std::to_string(extra));
                const int n = 16 + extra;
                std::vector<float> y(static_cast<size_t>(n) * rows, -7.0f);
                matmul(s.w, X.data(), n, y.data(), pool);
                for (size_t at = 0; at < y.size(); ++at) ASSERT_EQ(y[at], full[at]) << "output " << at;
            }
        }
    forceProductKernel(nullptr);
    setArithmetic(Arithmetic::fp32);
}

// The convolution read straight from its image agrees with the sums over its taps, padding
// included, on odd image sizes, outputs that end inside a block, and with and without GELU; a
// batch large enough for many tasks gives each output the same as a batch of one chunk.
TEST(AsrKernels, DirectConvolutionAgreesWithItsTaps) {
    setArithmetic(fastestArithmetic());
    ASSERT_TRUE(forceProductKernel("avx512-bf16"));
    struct Case {
        int chunks, H, W, C, rows;
        bool gelu;
    };
    const Case cases[] = {{2, 9, 7, 32, 40, true}, {1, 16, 13, 64, 77, false}, {9, 12, 25, 32, 30, true}};
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> u(-1, 1);
    ThreadPool pool(3);
    for (const Case& c : cases) {
        SCOPED_TRACE("chunks " + std::to_string(c.chunks) + " H " + std::to_string(c.H) + " W " + std::to_string(c.W) +
                     " C " + std::to_string(c.C) + " rows " + std::to_string(c.rows));
        Stored s = makeWeight(LinearWeight::Kind::bf16, 16, c.rows, 9 * c.C, 0, rng, true);
        if (!convolutionSupported(s.w, c.C)) {
            forceProductKernel(nullptr);
            setArithmetic(Arithmetic::fp32);
            GTEST_SKIP() << "this CPU has no AVX512-BF16 dot products";
        }
        const int OH = (c.H - 1) / 2 + 1, OW = (c.W - 1) / 2 + 1, n = c.chunks * OH * OW;
        std::vector<float> image(static_cast<size_t>(c.chunks) * c.H * c.W * c.C), dense(s.w.rows() * s.w.cols());
        for (auto& v : image) v = u(rng);
        s.w.dequantizeRows(0, c.rows, dense.data());
        std::vector<float> y(static_cast<size_t>(n) * c.rows, -7.0f), first(static_cast<size_t>(OH) * OW * c.rows);
        convolve3x3Stride2(s.w, image.data(), c.chunks, c.H, c.W, c.C, c.gelu, y.data(), pool);
        convolve3x3Stride2(s.w, image.data(), 1, c.H, c.W, c.C, c.gelu, first.data(), pool);
        for (int i = 0; i < n; ++i) {
            const int ch = i / (OH * OW), oh = i / OW % OH, ow = i % OW;
            for (int r = 0; r < c.rows; ++r) {
                double ref = s.w.bias()[r], mag = 0;
                for (int kh = 0; kh < 3; ++kh)
                    for (int kw = 0; kw < 3; ++kw) {
                        const int ih = 2 * oh + kh - 1, iw = 2 * ow + kw - 1;
                        if (ih < 0 || ih >= c.H || iw < 0 || iw >= c.W) continue;
                        for (int ci = 0; ci < c.C; ++ci) {
                            const double p = dense[static_cast<size_t>(r) * 9 * c.C + (kh * 3 + kw) * c.C + ci] *
                                             image[((static_cast<size_t>(ch) * c.H + ih) * c.W + iw) * c.C + ci];
                            ref += p;
                            mag += std::fabs(p);
                        }
                    }
                // GELU's slope stays below 1.13, so it widens the bf16 bound by no more than that.
                const double tol = 1.13 * (mag / 256 + 1e-5 * (1 + mag));
                const double want = c.gelu ? 0.5 * ref * (1.0 + std::erf(ref / std::sqrt(2.0))) : ref;
                const size_t at = static_cast<size_t>(i) * c.rows + r;
                ASSERT_NEAR(y[at], want, tol) << "output " << i << " row " << r;
                if (i < OH * OW) ASSERT_EQ(y[at], first[at]) << "output " << i << " row " << r;
            }
        }
    }
    forceProductKernel(nullptr);
    setArithmetic(Arithmetic::fp32);
}

// The kernel of each stored form is one of the candidates its arithmetic allows, kept once
// chosen; a forced kernel holds where it is a candidate and nowhere else, and the exact
// arithmetic has fp32 alone.
TEST(AsrKernels, ProductKernelsChosenAmongCandidatesAndForcible) {
    std::mt19937 rng(5);
    Stored bf16 = makeWeight(LinearWeight::Kind::bf16, 16, 64, 256, 0, rng, false);
    Stored codes = makeWeight(LinearWeight::Kind::quantized, 8, 64, 256, 64, rng, false);
    EXPECT_FALSE(forceProductKernel("no-such-kernel"));
    setArithmetic(fastestArithmetic());
    for (const Stored* s : {&bf16, &codes}) {
        const LinearWeight& w = s->w;
        const auto candidates = productCandidates(w.kind(), w.bits(), w.groupSize(), w.cols());
        ASSERT_EQ(candidates.front(), ProductKernel::fp32);
        const KernelChoice first = productKernel(w);
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), first.kernel), candidates.end());
        EXPECT_FALSE(first.reason.empty());
        EXPECT_EQ(productKernel(w).kernel, first.kernel) << "kept once chosen";
        // A weight of the same form with other rows or another depth takes the kept choice
        // without timing again.
        Stored taller = makeWeight(w.kind(), w.bits(), 3 * w.rows(), w.cols(), w.groupSize(), rng, false);
        Stored deeper = makeWeight(w.kind(), w.bits(), w.rows(), 2 * w.cols(), w.groupSize(), rng, false);
        const double timed = kernelTimingSeconds();
        EXPECT_EQ(productKernel(taller.w).kernel, first.kernel);
        EXPECT_EQ(productKernel(deeper.w).kernel, first.kernel);
        EXPECT_EQ(kernelTimingSeconds(), timed);
        for (ProductKernel k : candidates) {
            ASSERT_TRUE(forceProductKernel(kernelName(k)));
            EXPECT_EQ(productKernel(w).kernel, k);
        }
        // A kernel for the other form leaves this one's choice alone.
        ASSERT_TRUE(forceProductKernel(w.kind() == LinearWeight::Kind::bf16 ? "avx512-vnni" : "avx512-bf16"));
        EXPECT_EQ(productKernel(w).kernel, first.kernel);
        forceProductKernel(nullptr);
    }
    setArithmetic(Arithmetic::fp32);
    for (const Stored* s : {&bf16, &codes}) {
        EXPECT_EQ(productCandidates(s->w.kind(), s->w.bits(), s->w.groupSize(), s->w.cols()),
                  std::vector<ProductKernel>{ProductKernel::fp32});
        EXPECT_EQ(productKernel(s->w).kernel, ProductKernel::fp32);
    }
}

// Many queries of one head at once (the encoder's windows, the prompt pass): each query's output
// equals the single-query attention over the rows it sees, with and without the causal limit,
// for head widths of one and of several vectors and query counts past a block of four.
TEST(AsrKernels, AttentionOfManyQueriesMatchesOneByOne) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(-2, 2);
    struct Case {
        int hd, nq, len0;
        bool causal;
    };
    WorkerScratch scratch; // one for every case: a later, smaller case reuses the larger buffers
    for (const Case c :
         {Case{64, 13, 104, false}, Case{128, 7, 30, true}, Case{16, 1, 1, true}, Case{32, 21, 5, true}}) {
        SCOPED_TRACE("hd " + std::to_string(c.hd) + " queries " + std::to_string(c.nq));
        const size_t qStride = static_cast<size_t>(c.hd) * 3, kvStride = static_cast<size_t>(c.hd) * 2 + 16;
        const int rows = c.len0 + (c.causal ? c.nq - 1 : 0);
        std::vector<float> q(qStride * c.nq), keys(kvStride * rows), values(kvStride * rows);
        for (auto* v : {&q, &keys, &values})
            for (auto& f : *v) f = u(rng);
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
        std::vector<float> many(qStride * c.nq, -7.0f), one(c.hd), scores(rows);
        attendQueries(q.data(), qStride, c.nq, keys.data(), values.data(), kvStride, c.len0, c.causal, c.hd, scale,
                      many.data(), qStride, scratch);
        for (int i = 0; i < c.nq; ++i) {
            detail::attendGroupGeneric(q.data() + i * qStride, 1, keys.data(), values.data(), kvStride,
                                       c.len0 + (c.causal ? i : 0), c.hd, scale, one.data(), scores.data());
            for (int d = 0; d < c.hd; ++d)
                ASSERT_NEAR(many[i * qStride + d], one[d], 1e-5) << "query " << i << " at " << d;
        }
    }
}
