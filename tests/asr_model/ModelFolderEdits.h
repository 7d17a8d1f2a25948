#pragma once
// Hand-made damaged model folders: a copy of a fixture model whose files a test edits.
#include "FixtureData.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace talvora::asr::testing {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/talvora-asr-model-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A copy of a fixture model folder (weights symlinked) whose files a test may replace.
inline std::filesystem::path copyModel(const TempDir& dir, const std::string& name) {
    namespace fs = std::filesystem;
    fs::path dst = dir.path / name;
    fs::create_directories(dst);
    for (auto& e : fs::directory_iterator(modelDir(name))) {
        if (e.path().extension() == ".safetensors")
            fs::create_symlink(e.path(), dst / e.path().filename());
        else
            fs::copy_file(e.path(), dst / e.path().filename());
    }
    return dst;
}

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rewrites the folder's model.safetensors with `edit` applied to its header and data.
inline void editWeights(const std::filesystem::path& folder,
                        const std::function<void(nlohmann::json& header, std::string& data)>& edit) {
    const auto file = folder / "model.safetensors";
    const std::string bytes = readBytes(file);
    uint64_t length = 0;
    std::memcpy(&length, bytes.data(), 8);
    nlohmann::json header = nlohmann::json::parse(bytes.substr(8, length));
    std::string data = bytes.substr(8 + length);
    edit(header, data);
    const std::string text = header.dump();
    std::string out(8, '\0');
    length = text.size();
    std::memcpy(out.data(), &length, 8);
    std::filesystem::remove(file);
    writeFile(file, out + text + data);
}

// Sets element `index` of a BF16 tensor to the given bit pattern (0x7FC0 NaN, 0x7F80 infinity).
inline void setBf16(const std::filesystem::path& folder, const std::string& tensor, size_t index, uint16_t bits) {
    editWeights(folder, [&](nlohmann::json& header, std::string& data) {
        const size_t at = header.at(tensor).at("data_offsets")[0].get<size_t>() + 2 * index;
        std::memcpy(data.data() + at, &bits, 2);
    });
}

} // namespace talvora::asr::testing
