/*
 * Maps safetensors weight files read-only and turns each file's JSON header into checked tensor
 * views that point straight into the mapping. MappedFile owns the mapping and keeps its descriptor
 * open, so readAt can copy bytes through the file instead of the mapped pages. parseSafetensors
 * checks each tensor's offsets, dtype width and shape against the data region, and rejects blocks
 * that overlap. SafetensorsArchive::addFile maps one file, parses it and tags each view with that
 * file. openFolder does this for every .safetensors file of a folder, in sorted order, and holds
 * the mappings as long as the archive lives.
 */
#include "asr/Safetensors.h"

#include "asr/AsrError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvora::asr {

namespace fs = std::filesystem;

// An empty shape gives 1 (a scalar), and any zero dimension gives 0.
int64_t TensorView::elements() const {
    int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// An empty file is never mapped: data_ stays null and size_ stays 0. On every failure after open,
// the descriptor is closed before the throw.
MappedFile::MappedFile(const std::string& path) : path_(path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is notFound; any other open error is runtime, with errno's text.
        if (errno == ENOENT) throw AsrError::notFound("model file " + path);
        throw AsrError::runtime("cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw AsrError::runtime("cannot stat " + path);
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            throw AsrError::runtime("cannot map " + path + ": " + std::strerror(errno));
        }
        data_ = static_cast<const uint8_t*>(p);
    }
    fd_ = fd;
}

MappedFile::~MappedFile() {
    // data_ is null only for an empty file, so only a real mapping is unmapped.
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    ::close(fd_);
}

bool MappedFile::readAt(const uint8_t* at, size_t bytes, uint8_t* out) const {
    // bytes <= size_ is tested first so that size_ - bytes cannot wrap. With size_ 100 and bytes
    // 40, an offset of 61 fails (61 > 60), and 60 passes.
    if (at < data_ || bytes > size_ || static_cast<size_t>(at - data_) > size_ - bytes) return false;
    size_t done = 0;
    while (done < bytes) {
        // The mapping starts at file offset 0, so a pointer's offset into the mapping is also its
        // offset in the file.
        const ssize_t got = ::pread(fd_, out + done, bytes - done, static_cast<off_t>(at - data_ + done));
        // An interrupted read is retried. An error, or end of file (0 bytes), returns false
        // instead of leaving a short copy.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Any other name gives Other, so a view of a dtype that dtypeSize accepts (I64, say) still carries
// its name in dtypeName.
static DType dtypeOf(const std::string& s) {
    if (s == "BF16") return DType::BF16;
    if (s == "F16") return DType::F16;
    if (s == "F32") return DType::F32;
    if (s == "U32") return DType::U32;
    if (s == "I32") return DType::I32;
    if (s == "U8") return DType::U8;
    return DType::Other;
}

// Bytes per element of the dtypes the format defines; 0 for a name it does not.
static size_t dtypeSize(const std::string& s) {
    if (s == "BF16" || s == "F16" || s == "I16" || s == "U16") return 2;
    if (s == "F32" || s == "U32" || s == "I32") return 4;
    if (s == "F64" || s == "I64" || s == "U64") return 8;
    if (s == "U8" || s == "I8" || s == "BOOL" || s == "F8_E4M3" || s == "F8_E5M2") return 1;
    return 0;
}

void parseSafetensors(const uint8_t* base, size_t size, const std::string& name,
                      std::map<std::string, TensorView>& out) {
    auto bad = [&](const std::string& why) { return AsrError::invalid("safetensors file " + name + ": " + why); };
    if (size < 8) throw bad("shorter than its header length");
    uint64_t headerLen = 0;
    // The header length is the first 8 bytes, little-endian, built byte by byte so the host's byte
    // order does not matter.
    for (int i = 0; i < 8; ++i) headerLen |= static_cast<uint64_t>(base[i]) << (8 * i);
    // size is at least 8 here, so size - 8 cannot wrap.
    if (headerLen >= 100u * 1024 * 1024 || headerLen > size - 8) throw bad("header length out of range");
    std::string header(reinterpret_cast<const char*>(base + 8), headerLen);
    if (header.empty() || header[0] != '{') throw bad("header is not a JSON object");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(header);
    } catch (const std::exception& e) {
        throw bad(std::string("header JSON: ") + e.what());
    }
    if (!j.is_object()) throw bad("header is not a JSON object");
    // data_offsets count from the end of the header. For example, with headerLen 200 the data
    // starts at byte 208.
    const uint8_t* dataStart = base + 8 + headerLen;
    const size_t dataSize = size - 8 - headerLen;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "__metadata__") continue;
        const auto& t = it.value();
        if (!t.is_object() || !t.contains("dtype") || !t.contains("shape") || !t.contains("data_offsets"))
            throw bad("tensor " + it.key() + " lacks dtype, shape or data_offsets");
        TensorView v;
        v.name = it.key();
        try {
            v.dtypeName = t["dtype"].get<std::string>();
            v.shape = t["shape"].get<std::vector<int64_t>>();
            auto offs = t["data_offsets"].get<std::vector<uint64_t>>();
            // Both offsets are bounded by dataSize, so a view never reaches past the mapping; a
            // zero-length block passes.
            if (offs.size() != 2 || offs[0] > offs[1] || offs[1] > dataSize)
                throw bad("tensor " + v.name + " has data offsets outside the file");
            const size_t es = dtypeSize(v.dtypeName);
            if (es == 0)
                throw AsrError::unsupported("dtype \"" + v.dtypeName + "\" of tensor " + v.name + " in " + name);
            // The byte count, multiplied out without overflow: a shape whose product does not fit
            // cannot match the data offsets anyway.
            uint64_t total = es;
            for (auto d : v.shape) {
                if (d < 0) throw bad("tensor " + v.name + " has a negative dimension");
                // For example, BF16 [3, 4] gives 2 × 3 × 4 = 24 bytes, which must equal offs[1] -
                // offs[0].
                if (__builtin_mul_overflow(total, static_cast<uint64_t>(d), &total))
                    throw bad("tensor " + v.name + " has a shape too large to exist");
            }
            if (total != offs[1] - offs[0]) throw bad("tensor " + v.name + " size does not match its shape");
            v.dtype = dtypeOf(v.dtypeName);
            v.data = dataStart + offs[0];
            v.bytes = offs[1] - offs[0];
            ranges.emplace_back(offs[0], offs[1]);
        } catch (const AsrError&) {
            // An AsrError passes through unchanged. Other exceptions, such as a JSON type error
            // for a shape given as a string, become invalid and name the tensor.
            throw;
        } catch (const std::exception& e) {
            throw bad("tensor " + it.key() + ": " + e.what());
        }
        // Views that passed before a later throw stay in `out`.
        out[v.name] = std::move(v);
    }
    // Once the ranges are sorted by start, each block must start at or after the previous one
    // ends; blocks that only touch pass.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second) throw bad("tensor data blocks overlap");
}

void SafetensorsArchive::addFile(const std::string& path) {
    // The views hold raw pointers into this mapping, so files_ must own it as long as tensors_
    // holds them.
    auto file = std::make_shared<MappedFile>(path);
    std::map<std::string, TensorView> found;
    parseSafetensors(file->data(), file->size(), fs::path(path).filename().string(), found);
    // Weights are read once in the hot loops: let the kernel read ahead.
    if (file->data()) ::madvise(const_cast<uint8_t*>(file->data()), file->size(), MADV_WILLNEED);
    for (auto& [k, v] : found) {
        v.file = file.get();
        // A name already present from an earlier file is replaced, so under openFolder's order the
        // file that sorts last wins.
        tensors_[k] = std::move(v);
    }
    files_.push_back(std::move(file));
}

SafetensorsArchive SafetensorsArchive::openFolder(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code ec;
    // If the folder cannot be opened, ec is set instead of an exception, and the loop runs zero
    // times.
    for (auto& entry : fs::directory_iterator(folder, ec)) {
        // Regular files only (symlinks followed): a directory or pipe by that name is no weight file.
        if (entry.path().extension() == ".safetensors" && entry.is_regular_file())
            paths.push_back(entry.path().string());
    }
    if (ec) throw AsrError::notFound("model folder " + folder);
    if (paths.empty()) throw AsrError::notFound("model weights (*.safetensors) in " + folder);
    // Sorting fixes the load order, and with it which file's tensor is kept for a duplicated name.
    std::sort(paths.begin(), paths.end());
    SafetensorsArchive archive;
    for (auto& p : paths) archive.addFile(p);
    return archive;
}

const TensorView* SafetensorsArchive::find(const std::string& name) const {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

const TensorView& SafetensorsArchive::get(const std::string& name) const {
    auto* t = find(name);
    if (!t) throw AsrError::notFound("tensor " + name);
    return *t;
}

} // namespace talvora::asr
