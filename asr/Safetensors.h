#pragma once
// Read-only, memory-mapped safetensors files. Tensor data is left where it is in the mapping
// (it may be unaligned: read it with memcpy-style loads).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvora::asr {

enum class DType { BF16, F16, F32, U32, I32, U8, Other };

class MappedFile;

struct TensorView {
    std::string name;
    DType dtype = DType::Other;
    std::string dtypeName;
    std::vector<int64_t> shape;
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    const MappedFile* file = nullptr; // the mapping `data` points into, when it came from a file
    int64_t elements() const;
};

class MappedFile {
public:
    explicit MappedFile(const std::string& path); // AsrError notFound / invalid
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const std::string& path() const { return path_; }
    // Copies [at, at + bytes) of the mapping into `out` by reading the file, not the mapping:
    // the kernel copies from the page cache, and the mapping's pages stay untouched (the first
    // read of each mapped 4 KiB page costs an exit to the hypervisor on a virtual machine, about
    // 5 us, where a read of the same page costs a fraction of that). False when the read fails
    // or comes up short.
    bool readAt(const uint8_t* at, size_t bytes, uint8_t* out) const;

private:
    std::string path_;
    int fd_ = -1; // kept open for readAt
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Every *.safetensors of a folder, merged by tensor name.
class SafetensorsArchive {
public:
    void addFile(const std::string& path);                           // throws AsrError invalid for a malformed file
    static SafetensorsArchive openFolder(const std::string& folder); // notFound when none

    const TensorView* find(const std::string& name) const;
    const TensorView& get(const std::string& name) const; // notFound naming the tensor
    const std::map<std::string, TensorView>& tensors() const { return tensors_; }

private:
    std::vector<std::shared_ptr<MappedFile>> files_;
    std::map<std::string, TensorView> tensors_;
};

// Parses a header and fills `out` with views into [base, base + size). Throws AsrError invalid.
void parseSafetensors(const uint8_t* base, size_t size, const std::string& nameForErrors,
                      std::map<std::string, TensorView>& out);

inline float bf16ToFloat(uint16_t v) {
    uint32_t bits = static_cast<uint32_t>(v) << 16;
    float f;
    __builtin_memcpy(&f, &bits, 4);
    return f;
}
inline uint16_t loadU16(const uint8_t* p) {
    uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return v;
}
inline float loadBf16(const uint8_t* p, size_t index) { return bf16ToFloat(loadU16(p + 2 * index)); }

} // namespace talvora::asr
