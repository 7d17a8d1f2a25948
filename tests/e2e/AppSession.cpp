/*
 * Runs the built application as a child process inside a fresh set of XDG folders. The model and
 * preferences are written to disk before start, the child gets that home through its environment,
 * and the results are read back from its log file and its SQLite history database. start must come
 * before process, terminate and endWithSignal, and the destructor kills a child that is still
 * running. The free functions play a WAV into the test microphone through the harness's fifo-feed
 * helper, while the caller presses and releases the hold key around it.
 */
#include "e2e/AppSession.h"

#include "core/PreferencesManager.h"
#include "support/X11TestTools.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sqlite3.h>
#include <sstream>

namespace fs = std::filesystem;

namespace talvora::test {

namespace {

std::string readAll(const fs::path& p) {
    // A missing file gives an empty string, which is what log returns before the application has
    // written anything.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool runQuietly(const QString& program, const QStringList& args, int timeoutMs) {
    QProcess p;
    // The child's output goes straight to the test's own stdout and stderr.
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    if (!p.waitForStarted(5000)) return false;
    // Spin the event loop meanwhile: this process may own the clipboard the application reads.
    const bool done = waitUntil([&] { return p.state() == QProcess::NotRunning; }, timeoutMs / 1000.0);
    // Returns false when the program does not start within 5 s, runs past the timeout (it is then
    // killed), crashes, or exits with a code other than 0.
    if (!done) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QString fifoFeed() { return QStringLiteral(TALVORA_BINARY_DIR "/tests/harness/bin/fifo-feed"); }

} // namespace

AppSession::AppSession() = default;

AppSession::~AppSession() {
    // The child is killed rather than asked to end, so a test that never called terminate leaves
    // nothing running; the destructor waits up to 5 s for it to go.
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void AppSession::installTinyModel() {
    const fs::path folder = xdg_.cache() / "Talvora" / "models" / "mlx-community_Qwen3-ASR-0.6B-8bit";
    fs::create_directories(folder);
    fs::copy(fs::path(TALVORA_FIXTURES_DIR) / "asr-tiny" / "models" / "tiny-q8", folder,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // An empty .download-complete file is created after the copy. overwrite_existing lets a second
    // install over the same folder succeed.
    std::ofstream(folder / ".download-complete").flush();
}

void AppSession::setPreferences(const std::map<std::string, QVariant>& values) {
    // This writes from the test process, which shares the XDG folders through its environment (see
    // environment), so it has to run before start.
    PreferencesManager prefs;
    for (const auto& [key, value] : values) prefs.saveRaw(key, value);
}

std::optional<std::string> AppSession::preferenceText(const std::string& key) const {
    return PreferencesManager().string(key);
}

QProcessEnvironment AppSession::environment(const QProcessEnvironment& extra) const {
    // HOME is pointed at the scratch root, and any variable in extra overrides the same one taken
    // from the test's environment.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment(); // the XDG folders of xdg_
    // Without these two variables the application does not inherit the test process's platform
    // plugin or its relaunch wait.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("TALVORA_RELAUNCH_WAIT"));
    env.insert(QStringLiteral("HOME"), QString::fromStdString(xdg_.root().string()));
    env.insert(extra);
    return env;
}

bool AppSession::start(const QProcessEnvironment& extra) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(environment(extra));
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // stdout and stderr are merged into talvora.out in the scratch root, where they can still be
    // read after the run.
    process_->setStandardOutputFile(QString::fromStdString((xdg_.root() / "talvora.out").string()));
    process_->start(QStringLiteral(TALVORA_APP_PATH), {});
    // Waits only for the process to start, not for it to be ready; waitUntilReady covers that.
    return process_->waitForStarted(10000);
}

std::unique_ptr<QProcess> AppSession::startSecondCopy() const {
    auto p = std::make_unique<QProcess>();
    // Same environment, but the output stays in the returned process's merged channel, where the
    // caller can read it. The caller owns the process; the result is null when it does not start
    // within 10 s.
    p->setProcessEnvironment(environment({}));
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(QStringLiteral(TALVORA_APP_PATH), {});
    if (!p->waitForStarted(10000)) return nullptr;
    return p;
}

bool AppSession::waitUntilReady(double seconds) {
    // Ready means the exact log text "initialize: complete, state=ready"; after it, the event loop
    // turns another half second before this returns true.
    if (!waitForLog("initialize: complete, state=ready", seconds)) return false;
    spinFor(0.5);
    return true;
}

bool AppSession::terminate(double seconds) { return endWithSignal(SIGTERM, seconds); }

bool AppSession::endWithSignal(int signalNumber, double seconds) {
    if (!process_ || process_->state() == QProcess::NotRunning) return false;
    ::kill(static_cast<pid_t>(process_->processId()), signalNumber);
    const bool ended = waitUntil([&] { return process_->state() == QProcess::NotRunning; }, seconds);
    return ended && process_->exitStatus() == QProcess::NormalExit && process_->exitCode() == 0;
}

std::string AppSession::log() const { return readAll(xdg_.state() / "Talvora" / "app.log"); }

bool AppSession::waitForLog(const std::string& text, double seconds) {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, seconds);
}

// The count never overlaps, because each search resumes after the previous match: "aa" in "aaa"
// counts 1.
int AppSession::countInLog(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size())) ++n;
    return n;
}

std::vector<HistoryRow> AppSession::history() const {
    std::vector<HistoryRow> rows;
    const fs::path db = xdg_.data() / "Talvora" / "history.db";
    // No rows come back until the application has created the database.
    if (!fs::exists(db)) return rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed here
        // as well.
        sqlite3_close(handle);
        return rows;
    }
    // The connection is read-only, and a locked database is retried for up to 2 s instead of
    // failing at once.
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT text, source, raw_text, rewritten_text FROM transcripts ORDER BY id", -1,
                           &stmt, nullptr) == SQLITE_OK) {
        // A NULL column comes back as nullopt. text and source then turn it into an empty string,
        // while the raw and rewritten text keep it as nullopt.
        auto column = [&](int i) -> std::optional<std::string> {
            const unsigned char* t = sqlite3_column_text(stmt, i);
            return t ? std::optional<std::string>(reinterpret_cast<const char*>(t)) : std::nullopt;
        };
        while (sqlite3_step(stmt) == SQLITE_ROW)
            rows.push_back({column(0).value_or(""), column(1).value_or(""), column(2), column(3)});
    }
    // When prepare failed, stmt is still null, and sqlite3_finalize on a null statement does
    // nothing.
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return rows;
}

void AppSession::screenshot(const std::string& name) {
    const fs::path dir = TALVORA_ARTEFACTS_DIR;
    fs::create_directories(dir);
    // One file in the folder, also for a case's name with its parameter ("Case/param").
    std::string file = name;
    // For example, "Dictation/clipboard" is saved as "Dictation-clipboard.png". A failing grab
    // tool is ignored.
    std::replace(file.begin(), file.end(), '/', '-');
    runQuietly(x11Tool("talvora-screen-grab"), {QString::fromStdString((dir / (file + ".png")).string())}, 10000);
}

bool holdAndSpeak(const std::string& wavPath, const std::function<void()>& duringHold) {
    // The hold key is Right Alt, pressed and released through xkey.
    return holdAndSpeakWith([] { return xkey({"down:Alt_R"}); }, [] { return xkey({"up:Alt_R"}); }, wavPath,
                            duringHold);
}

bool holdAndSpeakWith(const std::function<bool()>& press, const std::function<bool()>& release,
                      const std::string& wavPath, const std::function<void()>& duringHold) {
    // When the press fails, nothing is fed and release is never called.
    if (!press()) return false;
    QProcess feed;
    feed.setProcessChannelMode(QProcess::ForwardedChannels);
    feed.start(fifoFeed(),
               {"--wait-capture", qEnvironmentVariable("TALVORA_TEST_MIC_SOURCE"), "--timeout", "20", "--post", "1.0",
                QString::fromStdString(wavPath), qEnvironmentVariable("TALVORA_TEST_MIC_FIFO")});
    // If the feed does not start, duringHold is never called, but the key is still released below.
    bool fed = feed.waitForStarted(5000);
    if (fed) {
        QElapsedTimer since;
        since.start();
        bool called = false;
        fed = waitUntil(
            [&] {
                // duringHold runs once, the first time the wait's condition is checked after 1.5 s
                // of feeding; the flag keeps it from running twice.
                if (!called && duringHold && since.elapsed() > 1500) {
                    called = true;
                    duringHold();
                }
                return feed.state() == QProcess::NotRunning;
            },
            40);
        fed = fed && feed.exitStatus() == QProcess::NormalExit && feed.exitCode() == 0;
        // When the feed ended before 1.5 s, duringHold runs here instead, still before the
        // release.
        if (!called && duringHold) duringHold();
    }
    // The release happens whether or not the feed succeeded, so the key is not left down after a
    // failed feed.
    const bool released = release();
    return fed && released;
}

std::unique_ptr<QProcess> speakNearby(const std::string& wavPath) {
    auto feed = std::make_unique<QProcess>();
    feed->setProcessChannelMode(QProcess::ForwardedChannels);
    // The same feed without --post, and it does not wait for the WAV to finish. The caller owns
    // the process and can wait for it to end; the result is null when it does not start within 5
    // s.
    feed->start(fifoFeed(), {"--wait-capture", qEnvironmentVariable("TALVORA_TEST_MIC_SOURCE"), "--timeout", "20",
                             QString::fromStdString(wavPath), qEnvironmentVariable("TALVORA_TEST_MIC_FIFO")});
    if (!feed->waitForStarted(5000)) return nullptr;
    return feed;
}

std::optional<std::string> makeSpeech(const std::string& text, const fs::path& folder) {
    const fs::path out = folder / "speech.wav";
    // The harness script runs through bash with a 30 s limit. Any failure gives nullopt; otherwise
    // the path of speech.wav in the folder is returned.
    if (!runQuietly(QStringLiteral("bash"),
                    {QStringLiteral(TALVORA_SOURCE_DIR "/tests/harness/make-speech.sh"), QString::fromStdString(text),
                     QString::fromStdString(out.string())},
                    30000))
        return std::nullopt;
    return out.string();
}

bool drainMicrophone() {
    // A failure, including running past 15 s, returns false; SetUp asserts on it.
    return runQuietly(fifoFeed(), {"--drain", qEnvironmentVariable("TALVORA_TEST_MIC_FIFO")}, 15000);
}

} // namespace talvora::test
