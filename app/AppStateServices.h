#pragma once
// The collaborators the controller is built on, as one struct: each member left empty means the
// real one (the system clock, the process's platform set, the shared overlay and permission
// manager, the real engines). Tests fill in fakes.

#include "speech/RecognitionModel.h"

#include <QUrl>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace talvora {

class AudioInputBackend;
class Clock;
class FrontApplicationTracker;
class HotkeyManager;
class OverlayManager;
class PermissionManager;
class PowerSourceReader;
class ShellCommandRunner;
class PasteRoad;

// A notice as it is shown to the user. The message of a dictation notice holds the user's words,
// which the log keeps at debug level: `dictated` says so, and an observer keeps them at that level.
struct AppNotice {
    std::string title;
    std::string message;
    bool isError = false;
    bool dictated = false;
};

struct AppStateServices {
    Clock* clock = nullptr;                    // Clock::system()
    AudioInputBackend* audioBackend = nullptr; // platform().audioInput()
    RecognitionModelLoader modelLoader;        // the local model cache with the CPU engine
    PermissionManager* permissions = nullptr;  // PermissionManager::shared()
    OverlayManager* overlay = nullptr;         // OverlayManager::shared()
    ShellCommandRunner* shellRunner = nullptr; // platform().shellRunner()
    // The front application and its activation; null: platform().frontApplicationTracker().
    std::shared_ptr<FrontApplicationTracker> frontApplications;
    std::function<std::unique_ptr<HotkeyManager>()> makeHotkeyManager;   // HotkeyManager on the X display
    // The paste road on the given windows; empty: on the session's clipboard; a null result: no pastes.
    std::function<std::unique_ptr<PasteRoad>(FrontApplicationTracker*)> makePasteRoad;
    std::function<std::unique_ptr<PowerSourceReader>()> makePowerReader; // UPower, else sysfs
    // Puts a text on the clipboard for the user to paste by hand (a failed insertion).
    std::function<void(const std::string&)> putOnClipboard; // QClipboard
    // Whether a process still runs the same program as when it was remembered: an identity that
    // changes when the pid is reused (start time and executable); none when the process is gone.
    std::function<std::optional<std::string>(pid_t)> processIdentity; // /proc/<pid>
    std::string smartEditBaseURL;                                     // SmartEditEngine::defaultBaseURL
    std::vector<std::filesystem::path> vadResourceFolders;            // VoiceActivityDetector defaults
    QUrl modelHubBase;                                                // ModelHubClient::defaultBase()
    pid_t ownPid = 0;                                                 // getpid()
    bool monitorNetwork = true;                                       // QNetworkInformation
    // Upper bound of the waits inside shutdown (engine unload, audio worker).
    double shutdownJoinSeconds = 3.0;
    // Sees every notice as it is shown, on the thread that shows it; empty: the log line alone.
    std::function<void(const AppNotice&)> noticeObserver;
};

} // namespace talvora
