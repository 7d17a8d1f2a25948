#pragma once
// What the test harness (tests/harness/start.sh) has started, read from the environment it exports.
// A case that needs a piece calls TALVORA_REQUIRE(piece) and is skipped with a clear message when
// that piece is absent, so pure unit tests run anywhere.

#include <QCoreApplication>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace talvora::test {

enum class Piece { x11, sessionBus, keyring, systemBus, pulse };

bool harnessHas(Piece piece);
const char* pieceName(Piece piece);

// Folder of the shared reference data (../shared beside the checkout).
std::filesystem::path fixturesDir();
std::filesystem::path sourceDir();

// Runs the Qt event loop until pred() is true or the time-out (seconds) passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, double timeoutSeconds = 5.0);
// Runs the event loop for the given time.
void spinFor(double seconds);
// Lets waits and polls that run on a manual clock go on: moves the clock in steps of `step`
// seconds while the event loop turns, until done() or maxSeconds of clock time; returns done().
template <typename Clock>
bool advanceClockUntil(Clock& clock, const std::function<bool()>& done, double step, double maxSeconds) {
    for (double t = 0; t < maxSeconds; t += step) {
        if (done()) return true;
        clock.advance(step);
        spinFor(0.01);
    }
    return done();
}

// A temporary folder removed at the end of the test, with XDG_{CONFIG,DATA,CACHE,STATE}_HOME
// pointed inside it while it lives (the previous values come back afterwards).
class ScopedXdgHome {
public:
    ScopedXdgHome();
    ~ScopedXdgHome();
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path config() const { return root_ / "config"; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path cache() const { return root_ / "cache"; }
    std::filesystem::path state() const { return root_ / "state"; }

private:
    std::filesystem::path root_;
    std::string saved_[5];
    bool had_[5];
};

} // namespace talvora::test

#define TALVORA_REQUIRE(piece)                                                                                         \
    do {                                                                                                               \
        if (!::talvora::test::harnessHas(::talvora::test::Piece::piece))                                               \
            GTEST_SKIP() << "needs the harness's " << ::talvora::test::pieceName(::talvora::test::Piece::piece)        \
                         << " (run through scripts/test.sh)";                                                          \
    } while (0)
