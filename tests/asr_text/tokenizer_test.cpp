#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "TestData.h"
#include "asr/Tokenizer.h"

using talvora::asr::Tokenizer;

namespace {

const Tokenizer& sharedTokenizer() {
    static const std::unique_ptr<Tokenizer> tok = Tokenizer::load(asrtest::tokenizerDir());
    return *tok;
}

std::vector<int32_t> idsOf(const nlohmann::json& j) { return j.get<std::vector<int32_t>>(); }

} // namespace

TEST(Tokenizer, EncodesEveryGoldenCase) {
    const auto cases = asrtest::readJson(asrtest::tokenizerDir() + "/encode_cases.json");
    ASSERT_GT(cases.size(), 40u);
    const Tokenizer& tok = sharedTokenizer();
    for (const auto& c : cases) {
        const std::string text = c["text"];
        const auto ids = tok.encode(text);
        EXPECT_EQ(ids, idsOf(c["ids"])) << "text: " << text;
        // Round trip gives the NFC form of the text.
        const std::string back = c.contains("decoded") ? c["decoded"].get<std::string>() : text;
        EXPECT_EQ(tok.decode(ids, false), back) << "text: " << text;
        std::vector<std::string> tokens;
        for (int32_t id : ids) tokens.push_back(tok.tokenText(id).value_or("?"));
        EXPECT_EQ(tokens, c["tokens"].get<std::vector<std::string>>()) << "text: " << text;
    }
}

TEST(Tokenizer, DecodesEveryGoldenCase) {
    const auto cases = asrtest::readJson(asrtest::tokenizerDir() + "/decode_cases.json");
    ASSERT_GT(cases.size(), 20u);
    const Tokenizer& tok = sharedTokenizer();
    for (const auto& c : cases)
        EXPECT_EQ(tok.decode(idsOf(c["ids"]), c["skip_special_tokens"].get<bool>()), c["text"].get<std::string>())
            << c["note"];
}

TEST(Tokenizer, ModelFolderCasesWithAddedTokens) {
    const auto cases = asrtest::readJson(asrtest::tinyDir() + "/expected/tokenizer.json")["cases"];
    const auto tok = Tokenizer::load(asrtest::tinyDir() + "/models/tiny-q8");
    for (const auto& c : cases) {
        const std::string text = c["text"];
        const auto ids = tok->encode(text);
        EXPECT_EQ(ids, idsOf(c["ids"])) << text;
        EXPECT_EQ(asrtest::hex(tok->decode(ids, false)), c["decoded_utf8_hex"].get<std::string>()) << text;
    }
}

TEST(Tokenizer, SpecialTokensAndLookups) {
    const Tokenizer& tok = sharedTokenizer();
    EXPECT_EQ(tok.tokenId("<|audio_pad|>"), 151676);
    EXPECT_EQ(tok.tokenId("<asr_text>"), 151704);
    EXPECT_EQ(tok.tokenId("Hello"), 9707);
    EXPECT_EQ(tok.tokenId("no such token"), std::nullopt);
    EXPECT_TRUE(tok.isSpecial(151645));
    EXPECT_FALSE(tok.isSpecial(151704)); // <asr_text> survives skip-special decoding
    EXPECT_FALSE(tok.isSpecial(9707));
    EXPECT_FALSE(tok.isSpecial(-1));
    EXPECT_EQ(tok.vocabSize(), 151705u);
    // Unknown ids decode to nothing rather than failing.
    EXPECT_EQ(tok.decode({9707, 999999, -3}, false), "Hello");
}

TEST(Tokenizer, OrdinaryEncodingSpellsOutControlTokens) {
    const Tokenizer& tok = sharedTokenizer();
    const auto ids = tok.encodeOrdinary("a<|im_end|>b");
    for (int32_t id : ids) EXPECT_FALSE(tok.isAddedToken(id));
    EXPECT_EQ(tok.decode(ids, true), "a<|im_end|>b");
    EXPECT_EQ(tok.encode("a<|im_end|>b").size(), 3u);
}

TEST(Tokenizer, GrowingDecodeHoldsBackIncompleteCharacter) {
    const Tokenizer& tok = sharedTokenizer();
    // 龘 = 82912 + 246; 🫠 = 9284 + 104 + 254.
    struct Case {
        std::vector<int32_t> ids;
        std::string growing;
    };
    const Case cases[] = {
        {{82912}, ""},
        {{82912, 246}, "\xE9\xBE\x98"},
        {{9707, 9284}, "Hello"},
        {{9707, 9284, 104}, "Hello"},
        {{9707, 9284, 104, 254}, "Hello\xF0\x9F\xAB\xA0"},
    };
    for (const auto& c : cases) EXPECT_EQ(tok.decodeGrowing(c.ids, true), c.growing);
    // An ill-formed byte in the middle still becomes U+FFFD.
    EXPECT_EQ(tok.decodeGrowing({82912, 9707}, true), "\xEF\xBF\xBDHello");
    EXPECT_EQ(tok.decode({82912}, true), "\xEF\xBF\xBD");
}

TEST(Tokenizer, LoadErrorsNameTheFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("asrtext-tok-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto expectError = [&](const std::string& fragment) {
        try {
            Tokenizer::load(dir.string());
            ADD_FAILURE() << "no error, expected " << fragment;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    };
    expectError("vocab.json");
    std::filesystem::copy_file(asrtest::tokenizerDir() + "/vocab.json", dir / "vocab.json");
    expectError("merges.txt");
    std::filesystem::copy_file(asrtest::tokenizerDir() + "/merges.txt", dir / "merges.txt");
    expectError("tokenizer_config.json");
    std::ofstream(dir / "tokenizer_config.json") << "{\"added_tokens_decoder\": [1, 2";
    expectError("tokenizer_config.json");
    std::ofstream(dir / "vocab.json") << "{\"a\": 0, \"b\" 1}";
    expectError("vocab.json");
    // A stray huge id is refused, not given a table of fifty million entries.
    std::ofstream(dir / "vocab.json") << "{\"a\": 0, \"b\": 50000000}";
    expectError("token id 50000000");
    std::filesystem::remove_all(dir);
}

namespace {

// A folder with the published tokenizer's files, for a test to change one of them.
struct TokenizerCopy {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("asrtext-copy-" + std::to_string(::getpid()));
    TokenizerCopy() {
        std::filesystem::create_directories(dir);
        for (const char* f : {"vocab.json", "merges.txt", "tokenizer_config.json"})
            std::filesystem::copy_file(asrtest::tokenizerDir() + "/" + f, dir / f,
                                       std::filesystem::copy_options::overwrite_existing);
    }
    ~TokenizerCopy() { std::filesystem::remove_all(dir); }
    std::string read(const char* file) const {
        std::ifstream in(dir / file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const char* file, const std::string& text) const { std::ofstream(dir / file, std::ios::binary) << text; }
};

} // namespace

// The load reads merges ahead of resolving them, and a large file in two halves at once: the
// error is still the first bad line's, with its number, however far into the file and whatever
// kind of fault comes after it.
TEST(Tokenizer, MergeErrorsNameTheFirstBadLine) {
    const TokenizerCopy copy;
    const std::string published = copy.read("merges.txt"); // 151,388 lines, the version line first
    // The version line and 40 good merges, so that a fault is far past the first lines read.
    size_t cut = 0;
    for (int line = 0; line < 41; ++line) cut = published.find('\n', cut) + 1;
    const std::string head = published.substr(0, cut), rest = published.substr(cut);
    struct Case {
        std::string merges;
        std::string expected;
    };
    const Case cases[] = {
        {head + "qqzzx y\nnospace\n", "merge on line 42 names a token missing"},
        {head + "nospace\nqqzzx y\n", "invalid merge on line 42"},
        {head + "a b\n\nqqzzx y\n", "merge on line 44 names a token missing"}, // blank lines count
        {head + "a b\r\n \n", "invalid merge on line 43"},
        {published + "qqzzx y\n", "merge on line 151389 names a token missing"},
        {published + "\r\nnospace", "invalid merge on line 151390"},
        {head + "nospace\n" + rest + "qqzzx y\n", "invalid merge on line 42"},
        {head + "qqzzx y\n" + rest + "nospace\n", "merge on line 42 names a token missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        copy.write("merges.txt", c.merges);
        try {
            Tokenizer::load(copy.dir.string());
            ADD_FAILURE() << "no error, expected " << c.expected;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

// A token the vocabulary names twice keeps its first id, and the merges, which then cannot trust
// the published order, resolve to the same tokens.
TEST(Tokenizer, ARepeatedVocabularyTokenKeepsItsFirstId) {
    const TokenizerCopy copy;
    std::string vocab = copy.read("vocab.json");
    vocab.insert(vocab.rfind('}'), ",\"Hello\": 151800");
    copy.write("vocab.json", vocab);
    const auto tok = Tokenizer::load(copy.dir.string());
    EXPECT_EQ(tok->tokenId("Hello"), 9707);
    EXPECT_EQ(tok->tokenText(151800), "Hello");
    const auto cases = asrtest::readJson(asrtest::tokenizerDir() + "/encode_cases.json");
    for (const auto& c : cases) EXPECT_EQ(tok->encode(c["text"]), idsOf(c["ids"])) << c["text"];
}

// One pre-token of 64 KB (context and hotwords come from outside) merges like a short one: every
// id a vocabulary token, the text back unchanged.
TEST(Tokenizer, VeryLongWordRoundTrips) {
    const Tokenizer& tok = sharedTokenizer();
    std::mt19937 rng(7);
    std::string word;
    while (word.size() < 65536) {
        const unsigned pick = rng() % 27;
        word += pick < 26 ? std::string(1, static_cast<char>('a' + pick)) : std::string("\xC3\xA9"); // é
    }
    const auto ids = tok.encode(word);
    EXPECT_GT(ids.size(), word.size() / 8);
    EXPECT_LT(ids.size(), word.size() * 3 / 4); // merged, not left as bytes
    EXPECT_EQ(tok.decode(ids, false), word);
}

TEST(Tokenizer, LoadsTheFullVocabularyAndReportsTime) {
    const auto start = std::chrono::steady_clock::now();
    const auto tok = Tokenizer::load(asrtest::tokenizerDir());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("tokenizer load: %.1f ms\n", ms);
    EXPECT_EQ(tok->tokenId("<|endoftext|>"), 151643);
}
