// talvora-asr-probe: prints what the engine computes for one model and one clip, as one JSON
// object; or tokenizes / detokenizes JSON lines read from standard input.
//
//   talvora-asr-probe --model DIR --wav FILE [--language TEXT] [--context TEXT] [--max-tokens N]
//   talvora-asr-probe --tokenize DIR      stdin: one JSON string a line  -> the ids
//   talvora-asr-probe --detokenize DIR    stdin: [ids] or {"ids": [...], "skip_special_tokens": b} -> the text
#include "asr/Model.h"
#include "asr/ProbeReport.h"
#include "asr/Tokenizer.h"
#include "wavfile/WavFile.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

using namespace talvora::asr;
using nlohmann::json;

namespace {

// Prints both command forms to standard error and returns exit status 2, which main uses for every
// bad command line.
int usage() {
    std::cerr << "usage: talvora-asr-probe --model DIR --wav FILE [--language TEXT] [--context TEXT] [--max-tokens N]\n"
                 "       talvora-asr-probe --tokenize DIR | --detokenize DIR   (JSON lines on standard input)\n";
    return 2;
}

// Reads standard input a line at a time until it ends, skipping blank lines. A line that is not
// JSON makes json::parse throw, and any throw ends the run through main's handler with status 1.
// Output is flushed after each line, so a caller can pair each answer with its input as it goes.
int tokenizeLines(const std::string& dir, bool decode) {
    auto tok = Tokenizer::load(dir);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json in = json::parse(line);
        if (!decode) {
            if (!in.is_string()) throw std::runtime_error("--tokenize expects one JSON string a line");
            std::cout << json(tok->encode(in.get<std::string>())).dump() << "\n";
        } else {
            bool skip = false;
            std::vector<int32_t> ids;
            if (in.is_array()) {
                ids = in.get<std::vector<int32_t>>();
            } else if (in.is_object() && in.contains("ids")) {
                ids = in["ids"].get<std::vector<int32_t>>();
                // skip_special_tokens is false when the object leaves it out.
                skip = in.value("skip_special_tokens", false);
            } else {
                throw std::runtime_error("--detokenize expects a list of ids or an object with \"ids\"");
            }
            // The replace handler writes invalid UTF-8 in the decoded text as a replacement
            // character instead of making dump throw.
            std::cout << json(tok->decode(ids, skip)).dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        }
        std::cout.flush();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string modelDir, wav, tokenizeDir, detokenizeDir;
    ProbeOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the word after a flag as its value and moves i past it. A flag at the very end
        // throws, and so does a --max-tokens that std::stoi cannot read; both are reported, then
        // answered with usage.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value after " + a);
            return argv[++i];
        };
        try {
            if (a == "--model")
                modelDir = value();
            else if (a == "--wav")
                wav = value();
            else if (a == "--language")
                options.language = value();
            else if (a == "--context")
                options.context = value();
            else if (a == "--max-tokens")
                options.maxTokens = std::stoi(value());
            else if (a == "--tokenize")
                tokenizeDir = value();
            else if (a == "--detokenize")
                detokenizeDir = value();
            else
                return usage();
        } catch (const std::exception& e) {
            std::cerr << "talvora-asr-probe: " << e.what() << "\n";
            return usage();
        }
    }
    // --tokenize wins over --detokenize, and either wins over --model and --wav, which are
    // otherwise both needed. A load, read or report failure gives status 1.
    try {
        if (!tokenizeDir.empty()) return tokenizeLines(tokenizeDir, false);
        if (!detokenizeDir.empty()) return tokenizeLines(detokenizeDir, true);
        if (modelDir.empty() || wav.empty()) return usage();
        auto model = Model::load(modelDir);
        const auto audio = talvora::wav::readSpeechWav(wav);
        json report = probeReport(*model, audio.samples, options);
        std::cout << report.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "talvora-asr-probe: " << e.what() << "\n";
        return 1;
    }
}
