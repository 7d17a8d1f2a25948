#include "vad/ProbeReport.h"

#include "vad/WavReader.h"

namespace talvora::vad {

nlohmann::json probeReport(const SileroModel& model, const std::filesystem::path& wavFile) {
    const WavAudio audio = readWav(wavFile);
    if (audio.sampleRate != sampleRate || audio.channels != 1)
        throw WavError("expected 16000 Hz mono, got " + std::to_string(audio.sampleRate) + " Hz with " +
                       std::to_string(audio.channels) + " channels");
    const auto probabilities = windowProbabilities(model, audio.samples);
    return nlohmann::json{
        {"wav", wavFile.filename().string()},
        {"sample_rate", audio.sampleRate},
        {"samples", audio.samples.size()},
        {"window_samples", windowSamples},
        {"windows", probabilities.size()},
        {"probabilities", probabilities},
    };
}

} // namespace talvora::vad
