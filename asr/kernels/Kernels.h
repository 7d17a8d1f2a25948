#pragma once
// Kernels of the engine, with the instruction set picked at run time (AVX-512, AVX2+FMA, or plain
// C++, by what the CPU has); every family computes in float32 and agrees with the plain one.
//
// The many-input matrix products (the encoder, the prompt pass) have a second arithmetic where the
// CPU offers it (see Arithmetic): bf16 products and 8-bit integer products, accumulated in fp32.
//
//  matvec: y = W x (+ bias) for one input vector; reads each stored weight once with the
//          dequantization fused into the dot product; rows split over the thread pool.
//  matmul: Y[n][rows] = X[n][cols] W^T (+ bias). AVX-512 and AVX2: the inputs are packed once
//          per call and register tiles run over weight panels widened per task (GemmAvx512.cpp,
//          GemmAvx2.cpp); the plain family widens tiles of W and multiplies with OpenBLAS sgemm
//          (single-threaded per task).
//  attention, SwiGLU gate, GELU: the decoder's and encoder's non-matrix hot loops.
#include "asr/LinearWeight.h"
#include "asr/ThreadPool.h"
#include "asr/kernels/PreparedVector.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace talvora::asr {

class ThreadPool;
class WorkerScratch;

void prepareVector(PreparedVector& p, const float* x, int cols, int group);
// Prepares only what the kernels of w's stored form read (a decoding step prepares every input).
void prepareVectorFor(PreparedVector& p, const float* x, const LinearWeight& w);

// Rows [r0, r1) of y = W x. Adds the weight's bias when it has one.
void matvecRows(const LinearWeight& w, const PreparedVector& x, float* y, int r0, int r1);
void matvec(const LinearWeight& w, const float* x, float* y, ThreadPool& pool);
void matvecPrepared(const LinearWeight& w, const PreparedVector& x, float* y, ThreadPool& pool);

void matmul(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool);
// Y = gelu(matmul), the activation applied inside the product where its kernel allows (bf16 on
// avx512-bf16), as a pass of its own elsewhere.
void matmulGelu(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool);

// Several matvecs on one input (q/k/v, gate/up) in one pass of the pool; weights of different
// stored forms (kind, bits, group) run one after another.
struct MatvecTarget {
    const LinearWeight* w;
    float* y;
};
void matvecMany(const MatvecTarget* targets, size_t count, const float* x, ThreadPool& pool);
// matmul for every target; matvecMany when n == 1.
void matmulMany(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool);
inline void matvecMany(std::initializer_list<MatvecTarget> targets, const float* x, ThreadPool& pool) {
    matvecMany(targets.begin(), targets.size(), x, pool);
}
inline void matmulMany(std::initializer_list<MatvecTarget> targets, const float* X, int n, ThreadPool& pool) {
    matmulMany(targets.begin(), targets.size(), X, n, pool);
}

// Writes rows [i0, i1) of a product's inputs.
using RowMaker = FunctionRef<void(int, int)>;
// matmulMany on inputs made as it lays them out: makeRows writes X's rows (in blocks of 16, the
// last maybe shorter) on the pool's threads just before the fast product lays them out, which
// spares the pool a pass of its own; for the other kernels the rows are made first.
void matmulManyMaking(const MatvecTarget* targets, size_t count, const float* X, int n, RowMaker makeRows,
                      ThreadPool& pool);
inline void matmulManyMaking(std::initializer_list<MatvecTarget> targets, const float* X, int n, RowMaker makeRows,
                             ThreadPool& pool) {
    matmulManyMaking(targets.begin(), targets.size(), X, n, makeRows, pool);
}

// gateY = silu(X gate^T) * (X up^T) (the decoder's SwiGLU; upY keeps X up^T): matmulMany and
// siluGate, in one pass of the pool where the fast product takes both weights, each of its tasks
// making a tile of gate rows, the same tile of up rows, then their activation. X's rows made by
// makeRows as matmulManyMaking, where given.
void matmulSwiGlu(const LinearWeight& gate, const LinearWeight& up, const float* X, int n, float* gateY, float* upY,
                  ThreadPool& pool, const RowMaker* makeRows = nullptr);

// The matrix product on inputs already laid out as it reads them, for callers that can write
// them so at no extra cost (the encoder's convolutions): row r's value k lives at
// packedInputIndex(r, k, cols), in packedInputFloats(n, cols) floats (64-byte aligned) whose rows
// past n are zero. Only where packedInputsSupported(w): where w's product runs on the AVX-512
// fp32 kernel (the one that reads this layout).
bool packedInputsSupported(const LinearWeight& w);
inline size_t packedInputIndex(size_t r, size_t k, size_t cols) { return (r / 32 * cols + k) * 32 + r % 32; }
inline size_t packedInputFloats(size_t n, size_t cols) { return (n + 31) / 32 * cols * 32; }
void matmulPacked(const LinearWeight& w, const float* packed, int n, float* Y, ThreadPool& pool);

// A 3x3 stride-2 padding-1 convolution read straight from its input image [chunks][H][W][C]
// (channel last), without writing its im2col rows: Y[(chunk, oh, ow)][row] = w (depths ordered
// tap row, tap column, channel) times the inputs under the nine taps, plus the bias, GELU applied
// with `gelu`. Only where convolutionSupported(w, C): bf16 weights whose product runs on
// avx512-bf16, C a multiple of 32, at most 768 rows.
bool convolutionSupported(const LinearWeight& w, int C);
void convolve3x3Stride2(const LinearWeight& w, const float* image, int chunks, int H, int W, int C, bool gelu, float* Y,
                        ThreadPool& pool);

// Grow the working buffers of every thread of `pool` to what a many-input product of `count`
// weights of w's form and depth over n inputs needs on the kernel chosen for it (at least; a
// product of other rows may ask for a little more then), and attention of queries of head width
// hd over len rows. A context sizes its threads' buffers so from the model when it is made.
void reserveProductScratch(const LinearWeight& w, int n, size_t count, ThreadPool& pool);
void reserveAttentionScratch(int len, int hd, ThreadPool& pool);

// Rows [r0, r1) of W as float32 (the vectorised form of LinearWeight::dequantizeRows).
void dequantizeRows(const LinearWeight& w, int r0, int r1, float* out);

// Attention of `group` query heads that share one key/value head, over positions [0, len): q and
// out hold the heads one after another (hd floats each); key and value rows are kvStride floats
// apart. scores: scratch of group * len floats.
void attendGroup(const float* q, int group, const float* keys, const float* values, size_t kvStride, int len, int hd,
                 float scale, float* out, float* scores);

// Attention of nq queries of one head (rows qStride floats apart, outputs outStride apart) over
// the rows of its key/value head (kvStride apart): query i sees the first len0 rows, or with
// `causal` the first len0 + i (the prompt pass, query i at position len0 - 1 + i). For the
// encoder's windows and the prompt pass, where many queries share a head. Works in `scratch`, the
// calling thread's.
void attendQueries(const float* q, size_t qStride, int nq, const float* keys, const float* values, size_t kvStride,
                   int len0, bool causal, int hd, float scale, float* out, size_t outStride, WorkerScratch& scratch);

// rmsNorm (asr/Activations.h) of one row, the same values on the widest kernels.
void rmsNormRow(const float* x, float* out, int n, const float* w, float eps);
// x += add, then rmsNormRow of x into out (the residual of a layer's part and the next norm).
void addRmsNormRow(float* x, const float* add, float* out, int n, const float* w, float eps);
// One head of width hd in place: rmsNorm with weights w, then the rotary embedding of its halves
// by the angles whose cosines and sines are given (hd / 2 each), as rmsNorm and rotateHalves.
void normRotateHead(float* h, int hd, const float* w, float eps, const float* cosines, const float* sines);

// Element-wise activations over n floats, shared out over the pool: gate = silu(gate) * up (the
// decoder's SwiGLU) and v = gelu(v) with the exact error function (the encoder).
void siluGate(float* gate, const float* up, size_t n, ThreadPool& pool);
// siluGate over n floats on the calling thread (a piece of a larger job).
void siluGateRange(float* gate, const float* up, size_t n);
void gelu(float* v, size_t n, ThreadPool& pool);
// Y[i][c] = gelu(bias[c] + sum over k < depth of X[i][k] wt[k][c]) for n rows, width outputs: a
// product too shallow for the matrix kernels (the encoder's first convolution, nine inputs deep),
// with its activation. bias may be null.
void shallowProductGelu(const float* X, size_t n, int depth, const float* wt, const float* bias, int width, float* Y,
                        ThreadPool& pool);

// The arithmetic of the many-input matrix products (matmul, matmulMany with n > 1):
//  fp32:   float32 throughout, the exact path the reference tests hold to 1e-4.
//  avxVnni: on the AVX2 family, also AVX-VNNI's 256-bit dot products: 8-bit and 4-bit codes
//          times inputs written as 15-bit integers per block of 64, as avx512 below.
//  avx512: also the AVX-512 dot products: bf16 weights times inputs rounded to bf16 with fp32
//          sums (AVX512-BF16), 8-bit and 4-bit codes times inputs written as 15-bit integers per
//          block of 64 (VNNI int32 sums, scaled per block into fp32).
//  amx:    also AMX tiles: the same integer products (AMX-INT8), and bf16 weights times inputs
//          rounded to bf16 (AMX-BF16); needs the tile state from Linux.
// The fast ones differ from fp32 by what bf16 rounding of the inputs explains (8 significant
// bits: at most 2^-8 of each product; see tests/asr_fast). The matrix-vector products of decoding
// are the same on all.
// The widest this CPU has is used; TALVORA_ASR_PRECISION=fp32 keeps fp32 (=avx512 goes no
// further than avx512), and so does TALVORA_ASR_KERNELS below avx512.
enum class Arithmetic { fp32, avxVnni, avx512, amx };
Arithmetic arithmetic();
// The fastest arithmetic this CPU and kernel allow (whatever the environment asks).
Arithmetic fastestArithmetic();
// For tests and benchmarks: the arithmetic of later products (capped at fastestArithmetic()).
void setArithmetic(Arithmetic a);

// The kernels of a many-input product. Within what the arithmetic allows, each stored form of
// weight gets the one that measures fastest on this CPU: every candidate runs once per process on
// a slice of one weight of that form (Model::load does it for its products, on the depth most of
// them have, so no recognition pays for it), and the choice is kept for every later product of
// that form, whatever its depth.
enum class ProductKernel { fp32, avx512Bf16, avx512Vnni, amxBf16, amxInt8, avxVnni };
// "fp32", "avx512-bf16", "avx512-vnni", "amx-bf16", "amx-int8", "avx-vnni". On the AVX2 family
// "fp32" is its own exact kernel (GemmAvx2.cpp).
const char* kernelName(ProductKernel k);
// The kernels the arithmetic in use allows for a weight of this form, fp32 first.
std::vector<ProductKernel> productCandidates(LinearWeight::Kind kind, int bits, int group, int cols);
struct KernelChoice {
    ProductKernel kernel = ProductKernel::fp32;
    std::string reason; // "fastest at depth 896 of fp32 0.06 ms, avx512-bf16 0.03 ms", "forced", "the only candidate"
};
// The kernel a many-input product with w runs on, measured on first use of its form.
KernelChoice productKernel(const LinearWeight& w);
// Measures the kernels of each form of the weights not measured yet, on one weight of it.
void chooseProductKernels(const std::vector<const LinearWeight*>& weights);
// For tests and benchmarks: runs every later product whose form takes `kernel` on it (nullptr:
// measure again); TALVORA_ASR_KERNEL=<name> does the same for a whole process. False for a name
// that is no kernel.
bool forceProductKernel(const char* name);
// Seconds this process has spent timing candidates (the part of loading it costs).
double kernelTimingSeconds();
// What a many-input product with a weight of this form runs on: the name of its kernel.
const char* productArithmetic(const LinearWeight& w);

// Name of the kernel family in use ("avx512", "avx2-vnni", "avx2", "generic"); TALVORA_ASR_KERNELS=
// generic, =avx2 (AVX2 and FMA alone) or =avx2-vnni (with AVX-VNNI where the CPU has it) caps the
// choice.
const std::string& kernelFamily();

namespace detail {
bool haveAvx2();
bool haveAvx512();
bool haveAvx512Vnni();
bool haveAvx512Bf16();
// AMX-BF16 and AMX-INT8 with the tile state granted by Linux (asked for on the first call).
bool amxUsable();
// Whether the fast product (on AMX tiles, or else on the AVX-512 dot products) takes this weight's
// stored form: bf16 with a depth of a multiple of 32 (on tiles only), 8-bit or 4-bit codes in
// groups of a multiple of 64 (without tiles: where the CPU has VNNI).
bool fastSupports(const LinearWeight& w, bool tiles);
// The fast product for every target (same input width, all bf16 or all codes of one group size);
// false, having done nothing, where a target's form is not one it takes. With swiGlu (two targets
// of as many rows), each task makes a tile of both and the first target's rows become
// silu(first) * second, as matmulSwiGlu. X's rows made by makeRows first, where given (see
// matmulManyMaking).
bool matmulManyFast(const MatvecTarget* targets, size_t count, const float* X, int n, bool tiles, ThreadPool& pool,
                    bool swiGlu = false, const RowMaker* makeRows = nullptr);
// The product on `kernel`; false, having done nothing, where a target's form is not one it takes.
bool productWith(ProductKernel kernel, const MatvecTarget* targets, size_t count, const float* X, int n,
                 ThreadPool& pool);
// Fills p.digits and p.digitSteps from p.x; false (and both left empty) for a non-finite value.
bool prepareDigitsAvx512(PreparedVector& p);
// Fills p.digitsEvenOdd from p.digits.
void evenOddDigits(PreparedVector& p);
// out[g] = sum of x over group g, for groups of a multiple of 16.
void groupSumsAvx512(const float* x, int group, int groups, float* out);
void matvecRowsAvx512(const LinearWeight& w, const PreparedVector& x, float* y, int r0, int r1);
// AVX-VNNI (vpdpbusd on 256-bit registers), which the AVX2 family's matrix-vector kernels use
// where the CPU has it (unless TALVORA_ASR_KERNELS=avx2 declines it).
bool haveAvxVnni();
void groupSumsAvx2(const float* x, int group, int groups, float* out); // groups a multiple of 8
void deinterleaveAvx2(const float* x, int cols, float* out);           // PreparedVector::deinterleaved
bool prepareDigitsAvx2(PreparedVector& p);                             // as prepareDigitsAvx512
void matvecRowsAvx2(const LinearWeight& w, const PreparedVector& x, float* y, int r0, int r1);
bool dequantizeRowsAvx2(const LinearWeight& w, int r0, int r1, float* out);
// The packed-panel matrix product (n > 1); the Many form packs the inputs once for all targets
// (same input width).
void matmulManyAvx512(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool);
void matmulPackedManyAvx512(const MatvecTarget* targets, size_t count, const float* packed, int n, ThreadPool& pool);
void matmulAvx512(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool);
// bf16 weights (depth a multiple of 32) on AVX512-BF16's dot products, inputs rounded to bf16.
// With `gelu`, GELU applied to every output as each task's tiles are stored.
void matmulManyBf16Avx512(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool,
                          bool gelu = false);
// X as bf16 per block of 16 inputs: the pair of depths (2p, 2p + 1) of input j of block b at
// out[b * K * 16 + p * 32 + 2 j] (K a multiple of 32; inputs past n zero).
void packInputsBf16(const float* X, int n, int K, uint16_t* out, ThreadPool& pool);
// reserveProductScratch for the AVX-512 fp32 and bf16 kernels, and for matmulManyFast.
void reserveScratchAvx512(const LinearWeight& w, int n, size_t count, bool bf16, ThreadPool& pool);
void reserveScratchFast(const LinearWeight& w, int n, bool tiles, ThreadPool& pool);
// The AVX2 family's packed-input product (n > 1, every target of the same input width), X's rows
// made by makeRows as the inputs are packed, where given; with `gelu`, GELU applied to every output
// as each task's tiles are stored. And its reserveProductScratch.
void matmulManyAvx2(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool,
                    const RowMaker* makeRows = nullptr, bool gelu = false);
void reserveScratchAvx2(const LinearWeight& w, int n, size_t count, ThreadPool& pool);
// 8-bit or 4-bit codes in groups of a multiple of 64 on AVX-VNNI (every target of one form and
// input width); false, having done nothing, where a target is not of that form or the CPU lacks
// AVX-VNNI; X's rows made by makeRows as the inputs are laid out, where given. And its
// reserveProductScratch.
bool matmulManyAvxVnni(const MatvecTarget* targets, size_t count, const float* X, int n, ThreadPool& pool,
                       const RowMaker* makeRows = nullptr);
void reserveScratchAvxVnni(const LinearWeight& w, int n, ThreadPool& pool);
// The OpenBLAS-based matrix product the plain family uses (n > 1).
void matmulBlas(const LinearWeight& w, const float* X, int n, float* Y, ThreadPool& pool);
void attendGroupAvx512(const float* q, int group, const float* keys, const float* values, size_t kvStride, int len,
                       int hd, float scale, float* out, float* scores);
void attendGroupAvx2(const float* q, int group, const float* keys, const float* values, size_t kvStride, int len,
                     int hd, float scale, float* out, float* scores); // hd a multiple of 32
void attendGroupGeneric(const float* q, int group, const float* keys, const float* values, size_t kvStride, int len,
                        int hd, float scale, float* out, float* scores);
void attendQueriesAvx512(const float* q, size_t qStride, int nq, const float* keys, const float* values,
                         size_t kvStride, int len0, bool causal, int hd, float scale, float* out, size_t outStride,
                         WorkerScratch& scratch);
// attendQueries on AVX2 + FMA, for hd a multiple of 8.
void attendQueriesAvx2(const float* q, size_t qStride, int nq, const float* keys, const float* values, size_t kvStride,
                       int len0, bool causal, int hd, float scale, float* out, size_t outStride,
                       WorkerScratch& scratch);
void siluGateAvx512(float* gate, const float* up, size_t n);
void siluGateAvx2(float* gate, const float* up, size_t n);
void geluAvx2(float* v, size_t n);
// rmsNormRow and addRmsNormRow's add for n a multiple of 16, normRotateHead for hd a multiple of 32.
void rmsNormAvx512(const float* x, float* out, int n, const float* w, float eps);
void addRowAvx512(float* x, const float* add, int n);
void normRotateHeadAvx512(float* h, int hd, const float* w, float eps, const float* cosines, const float* sines);
void geluAvx512(float* v, size_t n);
void shallowGeluAvx512(const float* X, size_t r0, size_t r1, int depth, const float* wt, const float* bias, int width,
                       float* Y);
void matvecRowsGeneric(const LinearWeight& w, const PreparedVector& x, float* y, int r0, int r1);
} // namespace detail

} // namespace talvora::asr
