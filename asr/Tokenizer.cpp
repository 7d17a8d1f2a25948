#include "asr/Tokenizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "asr/Safetensors.h"
#include "asr/tokenizer_json.h"
#include "asr/tokenizer_pretokenize.h"
#include "asr/tokenizer_tables.h"
#include "asr/tokenizer_unicode.h"

namespace talvora::asr {

namespace {

// The published vocabulary and merges are a few megabytes; a file far beyond that is not one.
constexpr uintmax_t kMaxTokenizerFileBytes = 64u << 20;

// How many entries ahead of its turn the load starts fetching an entry's table slots.
constexpr size_t kLookahead = 16;

// From this size on, merges.txt is resolved in two halves at once (the published one is 1.7 MB).
constexpr size_t kSplitMergesFrom = 256u << 10;

// A tokenizer file's text: mapped from the page cache when it is a regular file (no fresh memory to
// fill, and fresh memory is what loading spends its time on), read otherwise.
class FileText {
public:
    explicit FileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error(path + ": cannot open (missing tokenizer file)");
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (!ec && size > kMaxTokenizerFileBytes)
            throw std::runtime_error(path + ": invalid tokenizer file: larger than " +
                                     std::to_string(kMaxTokenizerFileBytes >> 20) + " MB");
        if (!ec && size > 0) {
            mapped_ = std::make_unique<MappedFile>(path);
            // Shorter if the file shrank between the two looks; never past the mapping.
            text_ = std::string_view(reinterpret_cast<const char*>(mapped_->data()),
                                     std::min<size_t>(mapped_->size(), kMaxTokenizerFileBytes));
            return;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) throw std::runtime_error(path + ": cannot read (missing tokenizer file)");
        read_ = std::move(ss).str();
        text_ = read_;
    }
    std::string_view text() const { return text_; }

private:
    std::unique_ptr<MappedFile> mapped_;
    std::string read_;
    std::string_view text_;
};

// The GPT-2 byte alphabet: printable bytes stand for themselves, the other 68 become U+0100 on.
struct ByteAlphabet {
    static constexpr char32_t kLimit = 256 + 68;
    char32_t byteToChar[256];
    int16_t charToByte[kLimit]; // -1 for characters outside the alphabet

    ByteAlphabet() {
        std::fill(std::begin(charToByte), std::end(charToByte), int16_t{-1});
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            byteToChar[b] = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
            charToByte[byteToChar[b]] = static_cast<int16_t>(b);
        }
    }
    int byteOf(char32_t cp) const { return cp < kLimit ? charToByte[cp] : -1; }
};

// Lets the vocabulary be searched with string views, without building a string per lookup.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using VocabMap = std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>>;

const ByteAlphabet& byteAlphabet() {
    static const ByteAlphabet alphabet;
    return alphabet;
}

// A vocabulary token's bytes: each character of the byte alphabet becomes its byte; anything else
// (a token outside the alphabet) is kept as it is written.
void appendTokenBytes(std::string_view token, std::string& bytes) {
    const ByteAlphabet& alphabet = byteAlphabet();
    for (size_t i = 0; i < token.size();) {
        const auto c = static_cast<unsigned char>(token[i]);
        if (c >= 0x21 && c <= 0x7E) { // printable ASCII stands for itself
            bytes.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        char32_t cp;
        unicode::Utf8Status status;
        const size_t len = unicode::decodeOne(token, i, cp, status);
        const int byte = alphabet.byteOf(cp);
        if (status == unicode::Utf8Status::Valid && byte >= 0)
            bytes.push_back(static_cast<char>(byte));
        else
            bytes.append(token.substr(i, len));
        i += len;
    }
}

struct AddedToken {
    std::string content;
    int32_t id;
    bool special;
};

} // namespace

struct Tokenizer::Impl {
    StringIdTable vocab;              // token string (byte alphabet) -> id
    FreshArray<uint32_t> textPlace;   // a vocabulary id's token string, as a place in `vocab`
    std::unordered_map<int32_t, std::string> addedContent; // an added id's text (and bytes)
    FreshArray<uint8_t> idKnown;      // 1 vocabulary, 2 added
    FreshArray<uint8_t> idSpecial;
    MergeTable merges;
    int32_t byteIds[256];
    std::vector<AddedToken> added; // sorted by content length, longest first
    VocabMap addedByContent;
    bool addedFirstByte[256] = {};

    int32_t idLimit = 0; // ids must stay below it

    void ensureId(int64_t id) {
        if (id < 0 || id >= idLimit)
            throw std::runtime_error("token id " + std::to_string(id) + " outside the vocabulary of " +
                                     std::to_string(idLimit) + " ids");
        if (static_cast<size_t>(id) >= idKnown.size()) {
            textPlace.resize(static_cast<size_t>(id) + 1);
            idKnown.resize(static_cast<size_t>(id) + 1);
            idSpecial.resize(static_cast<size_t>(id) + 1);
        }
    }

    // Byte-pair merges by rank, lowest first, the leftmost of equal ranks first; a heap of
    // candidate pairs keeps a long piece at n log n instead of one full scan per merge.
    void bpe(std::string_view piece, std::vector<int32_t>& out) const {
        const auto n = static_cast<int32_t>(piece.size());
        if (n == 0) return;
        struct Symbol {
            int32_t id;   // -1 once merged into the symbol before it
            int32_t prev; // -1 at the start
            int32_t next; // -1 at the end
        };
        std::vector<Symbol> symbols(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            symbols[i] = {byteIds[static_cast<unsigned char>(piece[i])], i - 1, i + 1 < n ? i + 1 : -1};
        struct Candidate {
            int32_t rank, pos, left, right, merged;
            bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
        };
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
        auto consider = [&](int32_t pos) {
            const int32_t next = symbols[pos].next;
            if (next < 0) return;
            if (const MergeTable::Merge* m = merges.find(symbols[pos].id, symbols[next].id))
                heap.push({m->rank, pos, symbols[pos].id, symbols[next].id, m->merged});
        };
        for (int32_t i = 0; i + 1 < n; ++i) consider(i);
        while (!heap.empty()) {
            const Candidate c = heap.top();
            heap.pop();
            // A merge changes the ids it touches, and merged tokens never repeat an id at a
            // position: a candidate whose ids no longer stand there is stale.
            Symbol& s = symbols[c.pos];
            if (s.id != c.left || s.next < 0 || symbols[s.next].id != c.right) continue;
            Symbol& right = symbols[s.next];
            s.id = c.merged;
            s.next = right.next;
            if (s.next >= 0) symbols[s.next].prev = c.pos;
            right.id = -1;
            if (s.prev >= 0) consider(s.prev);
            consider(c.pos);
        }
        for (int32_t i = 0; i >= 0; i = symbols[i].next) out.push_back(symbols[i].id);
    }

    void encodeOrdinary(std::string_view text, std::vector<int32_t>& out) const {
        if (text.empty()) return;
        const std::string normalized = unicode::toNfc(std::string(text));
        for (std::string_view piece : pretokenize(normalized)) bpe(piece, out);
    }

    // The token string of a vocabulary id or the content of an added one.
    std::string_view textOf(int32_t id) const {
        if (idKnown[static_cast<size_t>(id)] == 2) return addedContent.at(id);
        return vocab.keyAt(textPlace[static_cast<size_t>(id)]);
    }

    std::string bytesOf(const std::vector<int32_t>& ids, bool skipSpecial) const {
        std::string bytes;
        for (int32_t id : ids) {
            if (id < 0 || static_cast<size_t>(id) >= idKnown.size() || !idKnown[static_cast<size_t>(id)]) continue;
            if (skipSpecial && idSpecial[static_cast<size_t>(id)]) continue;
            if (idKnown[static_cast<size_t>(id)] == 2)
                bytes += addedContent.at(id);
            else
                appendTokenBytes(vocab.keyAt(textPlace[static_cast<size_t>(id)]), bytes);
        }
        return bytes;
    }
};

namespace {

struct ResolvedMerge {
    int32_t left, right, merged;
};

// The token ids of each merge of `text` (whole lines of merges.txt, the first numbered
// `firstLine`), in order. Lines are resolved a few behind the one being read, their tokens' slots
// and texts fetched meanwhile; a malformed line first resolves the lines before it, so that the
// error is the first bad line's.
FreshArray<ResolvedMerge> resolveMerges(const Tokenizer::Impl& m, std::string_view text, size_t firstLine,
                                        bool repeatedKeys, const std::string& path) {
    struct Line {
        std::string_view left, right;
        size_t leftHash, rightHash, lineNo;
    };
    FreshArray<ResolvedMerge> out;
    out.reserve(text.size() / 8 + 1); // the shortest merge line is four bytes
    std::array<Line, kLookahead> lines;
    size_t read = 0, done = 0;
    std::string joined;
    int32_t lastJoined = -2;
    const auto resolveNext = [&] {
        const Line& line = lines[done++ % kLookahead];
        const std::string_view left = line.left, right = line.right;
        const int32_t l = m.vocab.find(left, line.leftHash), r = m.vocab.find(right, line.rightHash);
        // The published files list each merge's token right after the previous merge's, so
        // that id is tried before a lookup: it is the lookup's answer when its text is the
        // joined pair and no token is named twice.
        int32_t j = -1;
        const int32_t guess = lastJoined + 1;
        if (!repeatedKeys && guess > 0 && static_cast<size_t>(guess) < m.idKnown.size() &&
            m.idKnown[static_cast<size_t>(guess)] == 1) {
            const std::string_view t = m.vocab.keyAt(m.textPlace[static_cast<size_t>(guess)]);
            if (t.size() == left.size() + right.size() && t.substr(0, left.size()) == left &&
                t.substr(left.size()) == right)
                j = guess;
        }
        if (j < 0) {
            joined.assign(left);
            joined.append(right);
            j = m.vocab.find(joined);
        }
        lastJoined = j;
        if (l < 0 || r < 0 || j < 0)
            throw std::runtime_error(path + ": merge on line " + std::to_string(line.lineNo) +
                                     " names a token missing from the vocabulary");
        const ResolvedMerge resolved{l, r, j};
        out.append(&resolved, 1);
    };
    size_t pos = 0;
    size_t lineNo = firstLine - 1;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || (lineNo == 1 && line.substr(0, 8) == "#version")) continue;
        const size_t space = line.find(' ');
        if (space == std::string_view::npos || space == 0 || space + 1 >= line.size()) {
            while (done < read) resolveNext();
            throw std::runtime_error(path + ": invalid merge on line " + std::to_string(lineNo));
        }
        if (read - done == kLookahead) resolveNext();
        Line& next = lines[read++ % kLookahead];
        next.left = line.substr(0, space);
        next.right = line.substr(space + 1);
        next.leftHash = StringIdTable::hashOf(next.left);
        next.rightHash = StringIdTable::hashOf(next.right);
        next.lineNo = lineNo;
        m.vocab.prefetchSlot(next.leftHash);
        m.vocab.prefetchSlot(next.rightHash);
        // Halfway to its turn, a line's slots are in the cache: fetch its tokens' texts.
        if (read - done > kLookahead / 2) {
            const Line& half = lines[(read - 1 - kLookahead / 2) % kLookahead];
            m.vocab.prefetchKey(half.leftHash);
            m.vocab.prefetchKey(half.rightHash);
        }
    }
    while (done < read) resolveNext();
    return out;
}

} // namespace

Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::load(const std::string& modelDir, int32_t idLimit) {
    std::unique_ptr<Tokenizer> tok(new Tokenizer());
    Impl& m = *tok->impl_;
    m.idLimit = idLimit;
    const ByteAlphabet& alphabet = byteAlphabet();

    const std::string vocabPath = modelDir + "/vocab.json";
    const std::string mergesPath = modelDir + "/merges.txt";
    const std::string configPath = modelDir + "/tokenizer_config.json";

    // A token the vocabulary names twice keeps its first id; see the merges below.
    bool repeatedKeys = false;
    {
        const FileText file(vocabPath);
        const std::string_view text = file.text();
        m.vocab.reserve(160000, text.size());
        m.textPlace.reserve(160000);
        m.idKnown.reserve(160000);
        m.idSpecial.reserve(160000);
        // Each token goes into the table a few entries after it is read, once its slot has been
        // fetched; ids are checked as they are read, so that errors come in the file's order.
        struct Pending {
            std::string_view token; // into `text`, or into `owned` for one written with escapes
            size_t hash;
            int32_t id;
        };
        std::array<Pending, kLookahead> pending;
        std::array<std::string, kLookahead> owned;
        size_t read = 0, inserted = 0;
        const auto insertNext = [&] {
            const Pending& p = pending[inserted++ % kLookahead];
            if (!m.vocab.insert(p.token, p.hash, p.id, &m.textPlace[static_cast<size_t>(p.id)])) repeatedKeys = true;
            m.idKnown[static_cast<size_t>(p.id)] = 1;
        };
        try {
            readStringToIntObject(text, [&](std::string_view token, int64_t id) {
                m.ensureId(id);
                if (read - inserted == kLookahead) insertNext();
                const size_t at = read++ % kLookahead;
                if (token.data() < text.data() || token.data() > text.data() + text.size()) {
                    owned[at].assign(token);
                    token = owned[at];
                }
                const size_t hash = StringIdTable::hashOf(token);
                m.vocab.prefetchSlot(hash);
                pending[at] = {token, hash, static_cast<int32_t>(id)};
            });
            while (inserted < read) insertNext();
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(vocabPath + ": invalid vocabulary: " + e.what());
        }
        for (int b = 0; b < 256; ++b) {
            std::string ch;
            unicode::appendUtf8(ch, alphabet.byteToChar[b]);
            const int32_t id = m.vocab.find(ch);
            if (id < 0)
                throw std::runtime_error(vocabPath + ": invalid vocabulary: no token for byte " + std::to_string(b));
            m.byteIds[b] = id;
        }
    }

    {
        const FileText file(mergesPath);
        const std::string_view text = file.text();
        // The lookups only read the vocabulary: the second half of the file is resolved on a
        // thread of its own meanwhile (its first line numbered after the first half's lines), and
        // its error counts only when the first half has none.
        size_t split = text.size();
        if (text.size() >= kSplitMergesFrom) {
            split = text.find('\n', text.size() / 2);
            split = split == std::string_view::npos ? text.size() : split + 1;
        }
        const std::string_view first = text.substr(0, split), second = text.substr(split);
        const size_t secondFirstLine = 1 + static_cast<size_t>(std::count(first.begin(), first.end(), '\n'));
        const auto resolveSecond = [&] { return resolveMerges(m, second, secondFirstLine, repeatedKeys, mergesPath); };
        std::future<FreshArray<ResolvedMerge>> later;
        if (!second.empty()) {
            try {
                later = std::async(std::launch::async, resolveSecond);
            } catch (const std::system_error&) {
                // No thread to be had: this one resolves the second half after the first.
            }
        }
        const FreshArray<ResolvedMerge> earlier = resolveMerges(m, first, 1, repeatedKeys, mergesPath);
        const FreshArray<ResolvedMerge> rest = later.valid()     ? later.get()
                                               : second.empty() ? FreshArray<ResolvedMerge>()
                                                                : resolveSecond();
        // In rank order, each merge's slot fetched a few merges ahead of its insert.
        m.merges.reserve(160000);
        const size_t count = earlier.size() + rest.size();
        const auto at = [&](size_t i) -> const ResolvedMerge& {
            return i < earlier.size() ? earlier[i] : rest[i - earlier.size()];
        };
        for (size_t i = 0; i < count; ++i) {
            if (i + kLookahead < count) m.merges.prefetch(at(i + kLookahead).left, at(i + kLookahead).right);
            const ResolvedMerge& r = at(i);
            m.merges.insert(r.left, r.right, {static_cast<int32_t>(i), r.merged});
        }
    }

    {
        const FileText file(configPath);
        const std::string_view text = file.text();
        try {
            const auto config = nlohmann::json::parse(text);
            const auto decoder = config.find("added_tokens_decoder");
            if (decoder != config.end()) {
                if (!decoder->is_object()) throw std::runtime_error("added_tokens_decoder is not an object");
                for (const auto& [key, value] : decoder->items()) {
                    size_t used = 0;
                    const long id = std::stol(key, &used);
                    if (used != key.size()) throw std::runtime_error("bad added token id \"" + key + "\"");
                    const std::string content = value.at("content").get<std::string>();
                    if (content.empty()) throw std::runtime_error("empty added token " + key);
                    const bool special = value.value("special", false);
                    m.ensureId(id);
                    const auto id32 = static_cast<int32_t>(id);
                    m.addedContent[id32] = content;
                    m.idKnown[id32] = 2;
                    m.idSpecial[id32] = special ? 1 : 0;
                    m.added.push_back({content, id32, special});
                    m.addedByContent[content] = id32;
                    m.addedFirstByte[static_cast<unsigned char>(content[0])] = true;
                }
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(configPath + ": invalid tokenizer config: " + e.what());
        }
        std::stable_sort(m.added.begin(), m.added.end(),
                         [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    }
    return tok;
}

std::vector<int32_t> Tokenizer::encode(const std::string& text) const {
    const Impl& m = *impl_;
    std::vector<int32_t> out;
    size_t stretch = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!m.addedFirstByte[static_cast<unsigned char>(text[i])]) continue;
        // Longest added token starting here.
        for (const AddedToken& t : m.added) {
            if (text.compare(i, t.content.size(), t.content) == 0) {
                m.encodeOrdinary(std::string_view(text).substr(stretch, i - stretch), out);
                out.push_back(t.id);
                i += t.content.size() - 1;
                stretch = i + 1;
                break;
            }
        }
    }
    m.encodeOrdinary(std::string_view(text).substr(stretch), out);
    return out;
}

std::vector<int32_t> Tokenizer::encodeOrdinary(const std::string& text) const {
    std::vector<int32_t> out;
    impl_->encodeOrdinary(text, out);
    return out;
}

namespace {

std::string toValidUtf8(const std::string& bytes, bool holdIncompleteTail) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp;
        unicode::Utf8Status status;
        const size_t len = unicode::decodeOne(bytes, i, cp, status);
        if (status == unicode::Utf8Status::Valid) {
            out.append(bytes, i, len);
        } else if (status == unicode::Utf8Status::Truncated && holdIncompleteTail) {
            break; // cut off by the end: the next token completes it
        } else {
            unicode::appendUtf8(out, 0xFFFD);
        }
        i += len;
    }
    return out;
}

} // namespace

std::string Tokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
    return toValidUtf8(impl_->bytesOf(ids, skipSpecialTokens), false);
}

std::string Tokenizer::decodeGrowing(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
    return toValidUtf8(impl_->bytesOf(ids, skipSpecialTokens), true);
}

std::optional<int32_t> Tokenizer::tokenId(const std::string& token) const {
    if (auto it = impl_->addedByContent.find(token); it != impl_->addedByContent.end()) return it->second;
    if (const int32_t id = impl_->vocab.find(token); id >= 0) return id;
    return std::nullopt;
}

std::optional<std::string> Tokenizer::tokenText(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= impl_->idKnown.size() || !impl_->idKnown[static_cast<size_t>(id)])
        return std::nullopt;
    return std::string(impl_->textOf(id));
}

bool Tokenizer::isSpecial(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < impl_->idSpecial.size() && impl_->idSpecial[static_cast<size_t>(id)];
}

bool Tokenizer::isAddedToken(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < impl_->idKnown.size() && impl_->idKnown[static_cast<size_t>(id)] == 2;
}

size_t Tokenizer::vocabSize() const { return impl_->idKnown.size(); }

} // namespace talvora::asr
