/*
 * Stores recordings that wait for recognition as WAV files whose extra chunk carries a JSON
 * description. save writes under a .part name, syncs the file and renames it, so a finished name
 * only holds a whole file. list removes stray .part files and returns the rest in name order,
 * which the stem makes the order of recording. load reads a file back and takes defaults for
 * missing keys.
 */
#include "speech/KeptRecordings.h"

#include "core/PrivateFiles.h"
#include "wavfile/WavFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

namespace talvora {

namespace {

constexpr const char* chunkId = "tlvr";
constexpr const char* extension = ".wav";
constexpr const char* partialExtension = ".part";

std::string describe(const KeptRecording& r) {
    nlohmann::json j;
    j["source"] = r.source;
    j["asrModel"] = r.asrModel;
    j["language"] = r.prompt.language;
    j["hotwords"] = r.prompt.hotwords;
    j["sceneContext"] = r.prompt.sceneContext ? nlohmann::json(*r.prompt.sceneContext) : nlohmann::json();
    j["recordedAt"] = r.recordedAt;
    return j.dump();
}

// Sorts by the time of recording: milliseconds, zero-padded, then what keeps names apart.
std::string fileStem(double recordedAt) {
    static std::atomic<unsigned> counter{0};
    // Non-finite or non-positive times become 0. A time of 12.5 s gives 12500, written as
    // 000000000012500 so that names compare as the numbers do.
    const long long ms = std::isfinite(recordedAt) && recordedAt > 0 ? std::llround(recordedAt * 1000.0) : 0;
    char buf[96];
    // The process id and the counter keep apart two saves made in the same millisecond.
    std::snprintf(buf, sizeof buf, "%015lld-%d-%u", ms, static_cast<int>(::getpid()), counter.fetch_add(1));
    return buf;
}

} // namespace

KeptRecordings::KeptRecordings(fs::path folder) : folder_(std::move(folder)) {}

fs::path KeptRecordings::folderBeside(const fs::path& historyDatabase) {
    return historyDatabase.parent_path() / "kept-recordings";
}

std::optional<fs::path> KeptRecordings::save(const KeptRecording& recording) const {
    if (!createPrivateFolder(folder_, true)) return std::nullopt;
    const std::string bytes = wav::encodeFloatWav(recording.samples, wav::speechSampleRate, 1,
                                                  {{chunkId, describe(recording)}});
    const std::string stem = fileStem(recording.recordedAt);
    const fs::path partial = folder_ / (stem + partialExtension);
    const fs::path file = folder_ / (stem + extension);
    std::FILE* f = openPrivateFileForWriting(partial);
    if (!f) return std::nullopt;
    // fflush and then fsync put the bytes on disk before the rename shows the file under its final
    // name.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0 &&
                         ::fsync(::fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    // Any failure removes the partial file and reports that no file was written.
    if (!written || !closed) {
        fs::remove(partial, ec);
        return std::nullopt;
    }
    fs::rename(partial, file, ec);
    if (ec) {
        fs::remove(partial, ec);
        return std::nullopt;
    }
    return file;
}

std::vector<fs::path> KeptRecordings::list() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!it->is_regular_file(ec)) continue;
        if (p.extension() == partialExtension) {
            fs::remove(p, ec);
            continue;
        }
        if (p.extension() == extension) files.push_back(p);
    }
    // Paths sort as text; the zero-padded millisecond stem makes that order oldest first.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<KeptRecording> KeptRecordings::load(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto chunk = wav::findChunk(bytes, chunkId);
    // A file without the chunk is not a kept recording; it is neither read further nor removed.
    if (!chunk) return std::nullopt;
    try {
        wav::WavAudio audio = wav::parseWav(bytes, file.string());
        wav::requireSpeechFormat(audio, file.string());
        const nlohmann::json j = nlohmann::json::parse(*chunk);
        KeptRecording r;
        r.samples = std::move(audio.samples);
        // Missing keys take defaults: source "push", language "auto", an empty model, an empty
        // hotword list and time 0.
        r.source = j.value("source", std::string("push"));
        r.asrModel = j.value("asrModel", std::string());
        r.prompt.language = j.value("language", std::string("auto"));
        r.prompt.hotwords = j.value("hotwords", std::vector<std::string>());
        if (j.contains("sceneContext") && j["sceneContext"].is_string())
            r.prompt.sceneContext = j["sceneContext"].get<std::string>();
        r.recordedAt = j.value("recordedAt", 0.0);
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void KeptRecordings::remove(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

} // namespace talvora
