#pragma once
// One run of the built application as a new user would have it: fresh XDG folders (ScopedXdgHome)
// with the tiny speech model installed in the model cache under the baseline model's repository,
// preferences written before the start, and the application's log and history read from disk.

#include "support/Harness.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QVariant>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvora::test {

struct HistoryRow {
    std::string text;
    std::string source;
    std::optional<std::string> rawText;
    std::optional<std::string> rewrittenText;
};

class AppSession {
public:
    AppSession();
    ~AppSession();

    const ScopedXdgHome& folders() const { return xdg_; }

    // Copies the tiny 8-bit fixture model to where the baseline key "0.6B-8bit" is looked for.
    void installTinyModel();
    // Writes preferences into the standard domain before the application starts.
    void setPreferences(const std::map<std::string, QVariant>& values);
    // The preferences as the application left them (read afresh).
    std::optional<std::string> preferenceText(const std::string& key) const;

    // Starts the application; false when it does not start.
    bool start(const QProcessEnvironment& extra = {});
    std::unique_ptr<QProcess> startSecondCopy() const;
    QProcess& process() { return *process_; }
    bool waitUntilReady(double seconds = 60);
    // SIGTERM, then waits for the exit; true when it ended by itself with status 0.
    bool terminate(double seconds = 20);
    // The same with another signal (SIGHUP: its terminal was closed).
    bool endWithSignal(int signalNumber, double seconds = 20);

    std::string log() const;
    bool waitForLog(const std::string& text, double seconds);
    int countInLog(const std::string& text) const;
    std::vector<HistoryRow> history() const;

    // Saves a whole-screen grab under the build's artefacts folder.
    static void screenshot(const std::string& name);

private:
    QProcessEnvironment environment(const QProcessEnvironment& extra) const;

    ScopedXdgHome xdg_;
    std::unique_ptr<QProcess> process_;
};

// The hold: presses the hold key, feeds the WAV into the test microphone once capture runs,
// calls duringHold while the key is still down, and releases the key.
bool holdAndSpeak(const std::string& wavPath, const std::function<void()>& duringHold = {});
// The same with the hold's own press and release (a compositor's binding running `talvora hold`).
bool holdAndSpeakWith(const std::function<bool()>& press, const std::function<bool()>& release,
                      const std::string& wavPath, const std::function<void()>& duringHold = {});
// Feeds the WAV into the test microphone once capture runs, without any key (someone talking
// nearby); the process ends when the WAV has been played.
std::unique_ptr<QProcess> speakNearby(const std::string& wavPath);
// Makes an espeak-ng sentence (16 kHz mono) in the folder.
std::optional<std::string> makeSpeech(const std::string& text, const std::filesystem::path& folder);
// Throws away what an earlier test left in the microphone's pipe.
bool drainMicrophone();

} // namespace talvora::test
