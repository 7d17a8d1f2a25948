// talvora-vad-probe [--model FILE.onnx] FILE.wav
// Prints {"probabilities": [...], ...}: one speech probability per whole 512-sample window of a
// 16 kHz mono WAV (16-bit PCM or 32-bit float), from a fresh stream.

#include "base/ResourceFolders.h"
#include "vad/ModelLocation.h"
#include "vad/ProbeReport.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

using namespace talvora::vad;

// Returns 0 after help or a printed report, 2 for usage errors, and 1 when no model is found or
// loading or probing fails.
int main(int argc, char** argv) {
    std::filesystem::path model;
    std::filesystem::path wav;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A trailing --model with no value after it is taken as the WAV path.
        if (arg == "--model" && i + 1 < argc) {
            model = argv[++i];
        } else if (arg == "-h" || arg == "--help") {
            std::cout << "usage: talvora-vad-probe [--model FILE.onnx] FILE.wav\n";
            return 0;
        } else if (wav.empty()) {
            wav = arg;
        } else {
            std::cerr << "talvora-vad-probe: unexpected argument " << arg << "\n";
            return 2;
        }
    }
    if (wav.empty()) {
        std::cerr << "usage: talvora-vad-probe [--model FILE.onnx] FILE.wav\n";
        return 2;
    }
    if (model.empty()) {
        // Searched only when no --model was given; the first match in the resource search order is
        // used.
        auto found = findModel(talvora::resourceSearchOrder());
        if (!found) {
            std::cerr << "talvora-vad-probe: no " << modelSubfolder << "/" << modelFileName
                      << " among the resources; pass --model\n";
            return 1;
        }
        model = found->modelFile;
    }
    // Both model errors and WAV errors surface here as std::exception with their own messages.
    try {
        const auto net = SileroModel::load(model);
        std::cout << probeReport(*net, wav).dump() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "talvora-vad-probe: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
