#pragma once
// Recordings that a run could not recognise before it ended (the engine had no model, or the
// recognition outlasted the bound of quitting): their samples wait in the data folder, readable
// by the user alone, until the next start recognises them and stores their history rows.
//
// One file per recording: a 16 kHz mono 32-bit float WAV whose "tlvr" chunk holds what its
// recognition and its row need. A file is written whole under another name and then renamed, so
// a half-written one is never read.

#include "speech/LanguagePrompt.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvora {

struct KeptRecording {
    std::vector<float> samples; // 16 kHz mono
    std::string source;         // of its history row: "push" or "background"
    std::string asrModel;       // the model key it was recorded for
    RecognitionPrompt prompt;
    double recordedAt = 0; // wall seconds at the end of the recording
};

class KeptRecordings {
public:
    // The folder that holds them, beside the history database.
    explicit KeptRecordings(std::filesystem::path folder);
    static std::filesystem::path folderBeside(const std::filesystem::path& historyDatabase);

    const std::filesystem::path& folder() const { return folder_; }

    // The file written (mode 0600, in a folder of mode 0700); none when it could not be written.
    std::optional<std::filesystem::path> save(const KeptRecording& recording) const;
    // The kept files, oldest first. Leftovers of a write that never finished are removed.
    std::vector<std::filesystem::path> list() const;
    // None for a file that is not a kept recording (it is left alone).
    static std::optional<KeptRecording> load(const std::filesystem::path& file);
    static void remove(const std::filesystem::path& file);

private:
    std::filesystem::path folder_;
};

} // namespace talvora
