/*
 * Pulls the float32 constant tensors out of an ONNX model by walking the protobuf wire format
 * directly. A Reader splits a byte range into fields, and nested messages are read by opening a
 * new Reader on a field's bytes. The walk goes from the model, to its graph fields, to each
 * initializer, and readTensor turns one initializer into a name and a tensor. All string_views
 * point into the caller's buffer, so that buffer must outlive the parse, while the returned
 * tensors own copies of their values.
 */
#include "vad/OnnxInitializers.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace talvora::vad {

// Integers, fixed fields and float bytes are copied straight into host types with memcpy, so they
// come out right only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "raw tensor bytes are little-endian");

std::size_t FloatTensor::elementCount() const {
    // Empty dims give 1, the count of a scalar, and any zero dimension gives 0. Negative
    // dimensions would wrap here, so readTensor rejects them before it calls this.
    std::size_t n = 1;
    for (auto d : dims) n *= static_cast<std::size_t>(d);
    return n;
}

namespace {

// Protobuf wire types.
enum WireType : std::uint32_t { varintType = 0, fixed64Type = 1, lengthType = 2, fixed32Type = 5 };

// ModelProto.graph, GraphProto.initializer, TensorProto fields.
constexpr std::uint32_t modelGraphField = 7;
constexpr std::uint32_t graphInitializerField = 5;
constexpr std::uint32_t tensorDimsField = 1;
constexpr std::uint32_t tensorDataTypeField = 2;
constexpr std::uint32_t tensorFloatDataField = 4;
constexpr std::uint32_t tensorNameField = 8;
constexpr std::uint32_t tensorRawDataField = 9;
constexpr std::uint32_t tensorDataLocationField = 14;
constexpr std::int64_t floatDataType = 1;

// Only one of value and bytes is filled, depending on the wire type; bytes views the Reader's
// buffer and lives no longer than it.
struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire = 0;
    std::uint64_t value = 0; // varint / fixed
    std::string_view bytes;  // length-delimited
};

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool atEnd() const { return pos_ >= data_.size(); }

    Field next() {
        Field f;
        const std::uint64_t key = varint();
        // The key packs the field number above three wire-type bits: ModelProto.graph (7,
        // length-delimited) arrives as key 58, since 7 << 3 | 2 = 58.
        f.number = static_cast<std::uint32_t>(key >> 3);
        f.wire = static_cast<std::uint32_t>(key & 7);
        if (f.number == 0) fail("field number 0");
        switch (f.wire) {
        case varintType: f.value = varint(); break;
        case fixed64Type: f.value = fixed(8); break;
        case fixed32Type: f.value = fixed(4); break;
        case lengthType: {
            const std::uint64_t len = varint();
            // Comparing against the remaining size, instead of adding len to pos_, cannot
            // overflow, even for a huge length varint.
            if (len > data_.size() - pos_) fail("length beyond the end");
            f.bytes = data_.substr(pos_, static_cast<std::size_t>(len));
            pos_ += static_cast<std::size_t>(len);
            break;
        }
        default: fail("unsupported wire type " + std::to_string(f.wire));
        }
        return f;
    }

    // Each byte gives seven low bits, least significant group first, and a clear top bit ends the
    // number. Ten bytes (shifts 0 to 63) are the most accepted before the value is treated as
    // overlong.
    std::uint64_t varint() {
        std::uint64_t result = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) fail("truncated varint");
            const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
            result |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return result;
        }
        fail("overlong varint");
    }

private:
    std::uint64_t fixed(std::size_t n) {
        // Reads n little-endian bytes into the low end of v; callers pass 4 or 8.
        if (n > data_.size() - pos_) fail("truncated fixed field");
        std::uint64_t v = 0;
        std::memcpy(&v, data_.data() + pos_, n);
        pos_ += n;
        return v;
    }

    [[noreturn]] static void fail(const std::string& what) { throw ModelFileError("malformed ONNX file: " + what); }

    std::string_view data_;
    std::size_t pos_ = 0;
};

// Returns nullopt for a tensor that is not float32, so the caller skips it. Throws for a float
// tensor that stores its data externally, has a bad shape, or whose value count does not match its
// shape. Fields with other numbers are ignored.
std::optional<std::pair<std::string, FloatTensor>> readTensor(std::string_view bytes) {
    Reader r(bytes);
    std::string name;
    FloatTensor t;
    std::int64_t dataType = 0;
    std::string_view raw;
    std::vector<float> floatData;
    bool external = false;
    while (!r.atEnd()) {
        const Field f = r.next();
        switch (f.number) {
        case tensorDimsField:
            // Dims may come one varint per field or packed into one length-delimited field, and
            // both forms append in order.
            if (f.wire == varintType) {
                t.dims.push_back(static_cast<std::int64_t>(f.value));
            } else if (f.wire == lengthType) { // packed
                Reader packed(f.bytes);
                while (!packed.atEnd()) t.dims.push_back(static_cast<std::int64_t>(packed.varint()));
            }
            break;
        case tensorDataTypeField: dataType = static_cast<std::int64_t>(f.value); break;
        case tensorNameField: name.assign(f.bytes); break;
        case tensorRawDataField: raw = f.bytes; break;
        // Any value other than 1 counts as data stored inside the file.
        case tensorDataLocationField: external = f.value == 1; break;
        case tensorFloatDataField:
            if (f.wire == lengthType) {
                // Packed float_data must be whole 4-byte floats; several packed fields are
                // appended one after another.
                if (f.bytes.size() % 4) throw ModelFileError("malformed ONNX file: float_data size");
                const std::size_t n = f.bytes.size() / 4;
                const std::size_t at = floatData.size();
                floatData.resize(at + n);
                std::memcpy(floatData.data() + at, f.bytes.data(), f.bytes.size());
            } else if (f.wire == fixed32Type) {
                float v;
                const auto bits = static_cast<std::uint32_t>(f.value);
                std::memcpy(&v, &bits, 4);
                floatData.push_back(v);
            }
            break;
        default: break;
        }
    }
    if (dataType != floatDataType) return std::nullopt;
    if (external) throw ModelFileError("tensor " + name + " keeps its data outside the file");
    // Bounds the running product by the tensor message length. For a 1000-byte message with dims
    // {10, 20}, the limit goes 1000 to 100 to 5, so elementCount cannot overflow and stays within
    // the bytes present.
    std::size_t limit = bytes.size(); // no tensor holds more values than the file has bytes
    for (auto d : t.dims) {
        if (d < 0 || (d > 0 && static_cast<std::size_t>(d) > limit))
            throw ModelFileError("tensor " + name + " has an invalid shape");
        if (d > 0) limit /= static_cast<std::size_t>(d);
    }
    const std::size_t count = t.elementCount();
    // raw_data wins whenever it is non-empty, and float_data is then ignored. With neither
    // present, the count must be 0, so a scalar (count 1) with no data is rejected.
    if (!raw.empty() || floatData.empty()) {
        if (raw.size() != count * sizeof(float))
            throw ModelFileError("tensor " + name + " holds " + std::to_string(raw.size()) + " bytes for " +
                                 std::to_string(count) + " values");
        t.values.resize(count);
        std::memcpy(t.values.data(), raw.data(), raw.size());
    } else {
        if (floatData.size() != count) throw ModelFileError("tensor " + name + " has the wrong number of values");
        t.values = std::move(floatData);
    }
    return std::make_pair(std::move(name), std::move(t));
}

} // namespace

// Every graph field of the model is scanned, not only the first. A later initializer with the same
// name replaces an earlier one, and a model with no graph field throws.
std::map<std::string, FloatTensor> readOnnxFloatInitializers(std::string_view bytes) {
    std::map<std::string, FloatTensor> out;
    Reader model(bytes);
    bool sawGraph = false;
    while (!model.atEnd()) {
        const Field f = model.next();
        if (f.number != modelGraphField || f.wire != lengthType) continue;
        sawGraph = true;
        Reader graph(f.bytes);
        while (!graph.atEnd()) {
            const Field g = graph.next();
            if (g.number != graphInitializerField || g.wire != lengthType) continue;
            if (auto tensor = readTensor(g.bytes))
                out.insert_or_assign(std::move(tensor->first), std::move(tensor->second));
        }
    }
    if (!sawGraph) throw ModelFileError("malformed ONNX file: no graph");
    return out;
}

std::map<std::string, FloatTensor> readOnnxFloatInitializers(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ModelFileError("cannot open " + file.string());
    // Reads the whole file into memory; the returned tensors copy their values out of it.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() is checked, since reaching end of file sets eof and fail but not bad.
    if (in.bad()) throw ModelFileError("cannot read " + file.string());
    return readOnnxFloatInitializers(std::string_view(bytes));
}

} // namespace talvora::vad
