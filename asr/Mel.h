#pragma once
// Log-mel front end of the speech model: 16 kHz mono in, 128 log-mel bins per 10 ms frame out.
//
// Frames are centred (200 samples of reflect padding each side), windowed with a periodic Hann
// window of 400, turned into a power spectrum of 201 bins, weighted by 128 Slaney-scale triangular
// filters with area normalisation, then log10 (floor 1e-10), raised to at least (maximum - 8) with
// the maximum taken over everything computed in this call, and mapped by (x + 4) / 4.
// n samples give floor(n / 160) frames (the frame centred on the last sample is dropped).
#include <cstddef>
#include <vector>

namespace talvora::asr {

class ThreadPool;

struct LogMel {
    int nMels = 128;
    int frames = 0;
    std::vector<float> data; // row-major [nMels][frames]

    float at(int bin, int frame) const { return data[static_cast<size_t>(bin) * frames + frame]; }
};

constexpr int kMelSampleRate = 16000;
constexpr int kMelFftSize = 400;
constexpr int kMelHop = 160;
constexpr int kMelBins = 128;

// Number of frames computeLogMel gives for `count` samples.
inline int logMelFrameCount(size_t count) { return static_cast<int>(count / kMelHop); }

// `threads` = 0 picks a count from the hardware for long inputs (short inputs run on the caller).
LogMel computeLogMel(const float* samples, size_t count, unsigned threads = 0);
// The same on the threads of `pool` (a context's, already running) into `out`, whose memory is
// kept for the next call (a context's, between recognitions); the same values.
void computeLogMel(const float* samples, size_t count, LogMel& out, ThreadPool& pool);

inline LogMel computeLogMel(const std::vector<float>& samples) { return computeLogMel(samples.data(), samples.size()); }

// Frames [first, first + count) of a log-mel, [bins][count].
std::vector<float> melFrames(const LogMel& mel, int first, int count);
// Whether `frames` ([bins][count], count = frames.size() / bins) are mel's frames from `first` on.
bool sameMelFrames(const LogMel& mel, int first, const std::vector<float>& frames);

} // namespace talvora::asr
