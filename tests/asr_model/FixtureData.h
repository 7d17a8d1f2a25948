/*
 * Locates the tiny fixture models, audio clips and expected outputs under the fixtures directory,
 * and loads them. Every path is built from TALVORA_FIXTURES_DIR. Expected JSON and raw float files
 * throw runtime_error when they cannot be opened. The reference mel takes its shape from a JSON
 * file and its values from a raw f32 file. Models are kept in a static map, so each one loads once
 * per program.
 */
#pragma once
// Access to the tiny Qwen3-ASR fixture models and their expected numbers.
#include "asr/Mel.h"
#include "asr/Model.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace talvora::asr::testing {

inline std::string fixtureDir() { return std::string(TALVORA_FIXTURES_DIR) + "/asr-tiny"; }
inline std::string modelDir(const std::string& name) { return fixtureDir() + "/models/" + name; }
inline std::string clipWav(const std::string& clip) { return fixtureDir() + "/audio/" + clip + ".wav"; }

inline const std::vector<std::string>& fixtureModels() {
    static const std::vector<std::string> m{"tiny-q8", "tiny-q4"};
    return m;
}
inline const std::vector<std::string>& fixtureClips() {
    static const std::vector<std::string> c{"speech_3s", "long_9s", "noise_0p4s"};
    return c;
}

inline nlohmann::json readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return nlohmann::json::parse(in);
}

inline std::vector<float> readF32(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    // The whole file is read as floats in host byte order; trailing bytes short of a whole float
    // are dropped by the division.
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

inline nlohmann::json expected(const std::string& model, const std::string& clip) {
    return readJson(fixtureDir() + "/expected/" + model + "/" + clip + ".json");
}

// The reference log-mel of a clip (the fixture's own file).
inline LogMel referenceMel(const std::string& clip) {
    auto meta = readJson(fixtureDir() + "/expected/audio/" + clip + ".json");
    LogMel mel;
    // shape[0] is the band count and shape[1] the frame count.
    mel.nMels = meta["mel"]["shape"][0].get<int>();
    mel.frames = meta["mel"]["shape"][1].get<int>();
    mel.data = readF32(fixtureDir() + "/expected/audio/" + clip + ".mel.f32");
    return mel;
}

// Models are loaded once per test program.
inline const Model& fixtureModel(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Model>> cache;
    auto& slot = cache[name];
    // If the load throws, the slot stays null, so a later call for the same name tries again.
    if (!slot) slot = Model::load(modelDir(name));
    return *slot;
}

} // namespace talvora::asr::testing
