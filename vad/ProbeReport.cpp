/*
 * Reads a 16 kHz mono WAV, runs every whole window through the network from a zero state, and
 * reports the file name, sample counts and per-window probabilities as JSON.
 */
#include "vad/ProbeReport.h"

#include "wavfile/WavFile.h"

namespace talvora::vad {

nlohmann::json probeReport(const SileroModel& model, const std::filesystem::path& wavFile) {
    const wav::WavAudio audio = wav::readSpeechWav(wavFile);
    const auto probabilities = windowProbabilities(model, audio.samples);
    return nlohmann::json{
        {"wav", wavFile.filename().string()}, {"sample_rate", audio.sampleRate}, {"samples", audio.samples.size()},
        {"window_samples", windowSamples},    {"windows", probabilities.size()}, {"probabilities", probabilities},
    };
}

} // namespace talvora::vad
