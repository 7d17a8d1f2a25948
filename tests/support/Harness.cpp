/*
 * Tells which harness pieces are running from the environment, gives the fixture and source
 * folders, and turns the Qt event loop while tests wait. ScopedXdgHome points five variables into
 * a fresh temporary folder and, on destruction, restores or unsets each one and deletes the
 * folder.
 */
#include "support/Harness.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <cstdlib>
#include <random>

namespace fs = std::filesystem;

namespace talvora::test {

static bool envSet(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as absent.
    return v && *v;
}

bool harnessHas(Piece piece) {
    switch (piece) {
    // Pieces reached through a server address need both the harness flag and that address.
    case Piece::x11: return envSet("TALVORA_HARNESS_X11") && envSet("DISPLAY");
    case Piece::sessionBus: return envSet("DBUS_SESSION_BUS_ADDRESS");
    case Piece::keyring: return envSet("TALVORA_HARNESS_KEYRING") && envSet("DBUS_SESSION_BUS_ADDRESS");
    case Piece::systemBus: return envSet("TALVORA_HARNESS_SYSBUS");
    case Piece::pulse: return envSet("TALVORA_HARNESS_PULSE") && envSet("PULSE_SERVER");
    }
    return false;
}

const char* pieceName(Piece piece) {
    switch (piece) {
    case Piece::x11: return "X server with window manager";
    case Piece::sessionBus: return "session bus";
    case Piece::keyring: return "unlocked Secret Service";
    case Piece::systemBus: return "mock system bus (UPower, NetworkManager)";
    case Piece::pulse: return "PulseAudio server with test microphone";
    }
    return "?";
}

fs::path fixturesDir() { return fs::path(TALVORA_FIXTURES_DIR); }
fs::path sourceDir() { return fs::path(TALVORA_SOURCE_DIR); }

bool waitUntil(const std::function<bool()>& pred, double timeoutSeconds) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // On time-out the predicate is asked once more, so a condition that became true during the
        // last turn still counts.
        if (t.elapsed() > timeoutSeconds * 1000) return pred();
        // Each turn handles events for up to 10 ms, then sleeps 2 ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void spinFor(double seconds) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

static const char* kXdgVars[5] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                  "TALVORA_TEST_ROOT"};

ScopedXdgHome::ScopedXdgHome() {
    std::random_device rd;
    // Two random numbers joined together make a folder name that is unlikely to repeat between
    // runs.
    root_ = fs::temp_directory_path() / ("talvora-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    // Entry i here goes with kXdgVars[i]; TALVORA_TEST_ROOT gets the root itself.
    const fs::path dirs[5] = {config(), data(), cache(), state(), root_};
    for (int i = 0; i < 5; ++i) {
        const char* old = std::getenv(kXdgVars[i]);
        had_[i] = old != nullptr;
        saved_[i] = old ? old : "";
        fs::create_directories(dirs[i]);
        setenv(kXdgVars[i], dirs[i].c_str(), 1);
    }
}

ScopedXdgHome::~ScopedXdgHome() {
    for (int i = 0; i < 5; ++i) {
        if (had_[i])
            setenv(kXdgVars[i], saved_[i].c_str(), 1);
        else
            unsetenv(kXdgVars[i]);
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
}

} // namespace talvora::test
