// Setup as a new user meets it, with the built application on the harness: nothing in the model
// cache and no history, a loopback model hub that trickles the tiny fixture models, the setup window
// driven with XTest keys (Tab, Space, Return: the window's controls are reached through the
// keyboard), and a hold afterwards. Also finishing setup with an access missing, which goes on in
// the same instance, and a start in a Wayland session, which says what works there.

#include "e2e/AppSession.h"

#include "core/PermissionManager.h"
#include "core/PreferencesManager.h"

#include "platform/x11/X11FrontApplicationTracker.h"
#include "rewrite/FakeChatService.h"
#include "setup_window/LoopbackModelHub.h"
#include "support/X11TestTools.h"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

// Last: Xlib defines short macro names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace talvora::test;
namespace fs = std::filesystem;

namespace {

const std::string repo8 = "mlx-community/Qwen3-ASR-0.6B-8bit";
const std::string repo4 = "mlx-community/Qwen3-ASR-0.6B-4bit";
const char* const apiKey = "gsk_e2eSetupKey42";

// Whether a top-level window with this title is mapped on the harness display.
bool windowShown(const std::string& title) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    bool found = false;
    const Atom clientList = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
    const Atom wmName = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), clientList, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                           &rest, &data) == Success &&
        data) {
        const auto* windows = reinterpret_cast<Window*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) {
            unsigned char* name = nullptr;
            unsigned long n = 0;
            if (XGetWindowProperty(dpy, windows[i], wmName, 0, 1024, False, utf8, &type, &format, &n, &rest, &name) ==
                    Success &&
                name) {
                XWindowAttributes attrs;
                found = std::string(reinterpret_cast<char*>(name), n) == title &&
                        XGetWindowAttributes(dpy, windows[i], &attrs) && attrs.map_state == IsViewable;
                XFree(name);
            }
        }
        XFree(data);
    }
    XCloseDisplay(dpy);
    return found;
}

bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(15000) || p.exitStatus() != QProcess::NormalExit) return false;
    if (out) *out = p.readAllStandardOutput();
    return p.exitCode() == 0;
}

std::optional<std::string> storedSecret() {
    QByteArray out;
    if (!run("secret-tool", {"lookup", "service", "com.brennic.talvora", "account", "groqAPIKey"}, &out))
        return std::nullopt;
    return out.toStdString();
}

void clearSecret() { run("secret-tool", {"clear", "service", "com.brennic.talvora", "account", "groqAPIKey"}); }

// Every file below a folder that holds the text.
std::vector<std::string> filesHolding(const fs::path& root, const std::string& text) {
    std::vector<std::string> hits;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos) hits.push_back(it->path().string());
    }
    return hits;
}

qint64 bytesBelow(const fs::path& root) {
    qint64 total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) total += static_cast<qint64>(it->file_size(ec));
    return total;
}

// Keys, one step at a time, with a short pause so the application keeps up.
bool keys(const QStringList& steps) {
    QStringList paced;
    for (const auto& s : steps) paced << s << "sleep:120";
    const bool ok = xkey(paced);
    spinFor(0.3);
    return ok;
}

QStringList typing(const std::string& text) {
    QStringList steps;
    for (char c : text) {
        if (c == '_')
            steps << "chord:Shift_L+minus";
        else if (std::isupper(static_cast<unsigned char>(c)))
            steps << QString("chord:Shift_L+%1").arg(QChar(c).toLower());
        else
            steps << QString("tap:%1").arg(QChar(c));
    }
    return steps;
}

pid_t lockHolder() {
    std::ifstream in(fs::path(qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString()) / "talvora.lock");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// Running, and not a zombie waiting for its parent.
bool alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

} // namespace

class SetupEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TALVORA_REQUIRE(x11);
        TALVORA_REQUIRE(pulse);
        session = std::make_unique<AppSession>();
        ASSERT_TRUE(drainMicrophone());
    }
    void TearDown() override {
        if (probeModule >= 0) run("pactl", {"unload-module", QString::number(probeModule)});
        if (storesSecret) clearSecret();
    }
    std::string testName() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
    void shot(const std::string& step) { AppSession::screenshot(testName() + "-" + step); }
    fs::path modelFolder(const std::string& repo) const {
        std::string name = repo;
        std::replace(name.begin(), name.end(), '/', '_');
        return session->folders().cache() / "Talvora" / "models" / name;
    }

    std::unique_ptr<AppSession> session;
    int probeModule = -1;
    bool storesSecret = false;
};

TEST_F(SetupEndToEnd, ANewUserSetsUpTheModelTheKeyAndTheMicrophoneThenHolds) {
    ASSERT_TRUE(harnessHas(Piece::keyring)) << "the API key goes to the Secret Service";
    storesSecret = true;
    clearSecret();
    // The 8-bit model the window starts with trickles (about 15 MB at 400 kB/s); the 4-bit one the
    // user picks comes at about 2 MB/s, so its progress can be watched.
    LoopbackModelHub hub;
    hub.addRepo(repo8, LoopbackModelHub::tinyModel("tiny-q8"), 8192, 20);
    hub.addRepo(repo4, LoopbackModelHub::tinyModel("tiny-q4"), 32768, 15);
    FakeChatService chat;
    chat.script({FakeChatService::chat("Set up and rewritten.")});
    QProcessEnvironment env;
    env.insert("TALVORA_MODEL_HUB_BASE_URL", hub.baseUrl());
    env.insert("TALVORA_SMART_EDIT_BASE_URL", QString::fromStdString(chat.baseURL()));
    ASSERT_TRUE(session->start(env));

    // The setup window opens by itself and starts the chosen model's download.
    ASSERT_TRUE(waitUntil([] { return windowShown("Welcome to Talvora"); }, 30)) << session->log();
    ASSERT_TRUE(session->waitForLog("downloadModel: modelKey=0.6B-8bit", 10)) << session->log();
    ASSERT_TRUE(waitUntil([&] { return bytesBelow(modelFolder(repo8)) > 0; }, 20));
    spinFor(0.5);
    shot("1-model-step-first-download");

    // The user opens the model picker (it has the focus) and picks the 4-bit model, the top row.
    ASSERT_TRUE(keys({"tap:space"}));
    shot("2-model-picker");
    ASSERT_TRUE(keys({"tap:Up", "tap:Up", "tap:Up", "tap:Up", "tap:space"}));
    ASSERT_TRUE(session->waitForLog("downloadModel: modelKey=0.6B-4bit", 10)) << session->log();
    ASSERT_TRUE(session->waitForLog("download of 0.6B-8bit paused, partial files kept", 10)) << session->log();

    // Its progress moves: two pictures while the files grow.
    ASSERT_TRUE(waitUntil([&] { return bytesBelow(modelFolder(repo4)) > 1'000'000; }, 20));
    shot("3-model-step-downloading");
    const qint64 earlier = bytesBelow(modelFolder(repo4));
    ASSERT_TRUE(waitUntil([&] { return bytesBelow(modelFolder(repo4)) > earlier + 2'000'000; }, 20));
    shot("4-model-step-downloading-later");
    ASSERT_TRUE(session->waitForLog("files downloaded for 0.6B-4bit", 60)) << session->log();
    ASSERT_TRUE(session->waitForLog("model 0.6B-4bit loaded successfully", 60)) << session->log();
    spinFor(0.8);
    shot("5-model-step-downloaded");
    EXPECT_GT(bytesBelow(modelFolder(repo8)), 0) << "the first pick's partial files were removed";

    // Smart Rewrite on (the switch follows the picker), the key typed and confirmed with Return.
    ASSERT_TRUE(keys({"tap:Tab", "tap:space"}));
    ASSERT_TRUE(waitUntil([&] { return session->preferenceText("smartEditEnabled") == "true"; }, 5))
        << session->preferenceText("smartEditEnabled").value_or("(none)");
    QStringList typed = {"tap:Tab"};
    typed << typing(apiKey) << "tap:Return";
    ASSERT_TRUE(keys(typed));
    ASSERT_TRUE(waitUntil([] { return storedSecret() == std::string(apiKey); }, 5))
        << "in the Secret Service: " << storedSecret().value_or("(nothing)");
    shot("6-smart-rewrite-with-key");

    // A microphone plugged in meanwhile; then Next (after the field's Clear button).
    const fs::path probeFifo = session->folders().root() / "probe.fifo";
    QByteArray module;
    ASSERT_TRUE(run("pactl",
                    {"load-module", "module-pipe-source", "source_name=talvora_setup_probe",
                     QString::fromStdString("file=" + probeFifo.string()), "format=s16le", "rate=16000", "channels=1",
                     "source_properties=device.description=SetupProbe"},
                    &module));
    probeModule = module.trimmed().toInt();
    ASSERT_TRUE(keys({"tap:Tab", "tap:Tab", "tap:space"}));
    spinFor(0.8);
    shot("7-permission-step-all-granted");

    // The microphone picker (four stops before Continue, which has the focus): the last entry is the
    // new source; choosing it shows it was listed. Then back to "Auto", the first entry.
    ASSERT_TRUE(
        keys({"chord:Shift_L+Tab", "chord:Shift_L+Tab", "chord:Shift_L+Tab", "chord:Shift_L+Tab", "tap:space"}));
    spinFor(0.5);
    shot("8-microphone-picker-menu");
    ASSERT_TRUE(keys({"tap:Up", "tap:Return"}));
    EXPECT_TRUE(session->waitForLog("setAudioDevice: uid=talvora_setup_probe", 5)) << session->log();
    ASSERT_TRUE(keys({"tap:space", "tap:Down", "tap:Return"}));
    EXPECT_TRUE(session->waitForLog("setAudioDevice: uid=(default)", 5)) << session->log();

    // Continue finishes setup and closes the window.
    ASSERT_TRUE(keys({"tap:Tab", "tap:Tab", "tap:Tab", "tap:Tab", "tap:space"}));
    ASSERT_TRUE(waitUntil([&] { return session->preferenceText("hasCompletedOnboarding") == "true"; }, 5))
        << session->log();
    ASSERT_TRUE(waitUntil([] { return !windowShown("Welcome to Talvora"); }, 5));
    ASSERT_TRUE(session->waitUntilReady()) << session->log();
    EXPECT_EQ(session->preferenceText("asrModel"), "0.6B-4bit");
    shot("9-setup-finished");

    // The key is in the Secret Service only.
    EXPECT_TRUE(filesHolding(session->folders().config(), apiKey).empty());
    EXPECT_TRUE(filesHolding(session->folders().state(), apiKey).empty()) << "the key reached the log";
    EXPECT_EQ(session->log().find(apiKey), std::string::npos);

    // A hold now works: the rewritten text lands in the front application, sent with the stored key.
    const QString frontOut = QString::fromStdString((session->folders().root() / "front.txt").string());
    auto front = startFrontApp(frontOut);
    ASSERT_TRUE(front);
    talvora::x11::X11FrontApplicationTracker tracker;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto app = tracker.frontmost();
            return tracker.activate(pid_t(front->pid)) && app && app->pid == pid_t(front->pid);
        },
        10));
    spinFor(0.4);
    auto wav = makeSpeech("Setting up went well, now a first dictation.", session->folders().root());
    ASSERT_TRUE(wav);
    ASSERT_TRUE(holdAndSpeak(*wav));
    ASSERT_TRUE(waitUntil(
        [&] {
            QFile f(frontOut);
            return f.open(QIODevice::ReadOnly) && f.readAll() == "Set up and rewritten.";
        },
        90))
        << session->log();
    shot("10-front-app-with-text");
    ASSERT_EQ(chat.requests().size(), 1u);
    EXPECT_EQ(chat.requests().front().header("authorization"), QByteArray("Bearer ") + apiKey);
    EXPECT_TRUE(session->terminate());
}

TEST_F(SetupEndToEnd, FinishAnywayEndsSetupInTheSameInstance) {
    session->installTinyModel();
    session->setPreferences({{"asrModel", "0.6B-8bit"}});
    // No sound server for this run: the microphone counts as missing, so the setup window opens by
    // itself and offers to finish without it.
    QProcessEnvironment env;
    env.insert("PULSE_SERVER", QString::fromStdString("unix:" + (session->folders().root() / "no-pulse").string()));
    ASSERT_TRUE(session->start(env));
    ASSERT_TRUE(waitUntil([] { return windowShown("Welcome to Talvora"); }, 30)) << session->log();
    const pid_t instance = pid_t(session->process().processId());
    ASSERT_TRUE(waitUntil([&] { return lockHolder() == instance; }, 10));
    spinFor(0.5);

    // Next (two stops after the focused model picker), then Finish Anyway, which then has the focus.
    ASSERT_TRUE(keys({"tap:Tab", "tap:Tab", "tap:space"}));
    shot("1-permission-step-microphone-missing");
    ASSERT_TRUE(keys({"tap:space"}));
    ASSERT_TRUE(waitUntil([] { return !windowShown("Welcome to Talvora"); }, 10)) << "the setup window stays";
    shot("2-setup-finished");
    spinFor(2.0);
    EXPECT_EQ(session->process().state(), QProcess::Running) << "finishing setup ended the application";
    EXPECT_EQ(lockHolder(), instance);
    EXPECT_EQ(session->countInLog("App launching. version="), 1) << "a second instance was started";
    EXPECT_EQ(talvora::PreferencesManager().boolean("hasCompletedOnboarding"), std::optional<bool>(true));
    EXPECT_TRUE(session->terminate());
}

// XWayland gives the application its X display, XTest and XInput 2.2, which reach X11 programs only;
// the start says at once, on the terminal and in the log, what serves each capability of the session.
// The harness's bus has no desktop portal: the hold key and the paste reach X11 programs alone.
TEST_F(SetupEndToEnd, AStartInAWaylandSessionSaysWhatWorksThere) {
    session->installTinyModel();
    session->setPreferences({{"hasCompletedOnboarding", true}, {"asrModel", "0.6B-8bit"}});
    const std::string line = "Talvora: This is a Wayland session.";
    auto terminal = [&] {
        std::ifstream in(session->folders().root() / "talvora.out", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto count = [](const std::string& all, const std::string& what) {
        int n = 0;
        for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
        return n;
    };
    const struct {
        const char* variable;
        const char* value;
        bool wayland;
    } sessions[] = {{"XDG_SESSION_TYPE", "wayland", true},
                    {"WAYLAND_DISPLAY", "wayland-0", true},
                    {"XDG_SESSION_TYPE", "x11", false}};
    bool first = true;
    for (const auto& s : sessions) {
        SCOPED_TRACE(std::string(s.variable) + "=" + s.value);
        if (!first) {
            session.reset(); // its folders go before the next run's are made
            session = std::make_unique<AppSession>();
            session->installTinyModel();
            session->setPreferences({{"hasCompletedOnboarding", true}, {"asrModel", "0.6B-8bit"}});
        }
        first = false;
        QProcessEnvironment env;
        env.insert("XDG_SESSION_TYPE", "x11");
        env.insert("WAYLAND_DISPLAY", "");
        env.insert(s.variable, s.value);
        ASSERT_TRUE(session->start(env));
        ASSERT_TRUE(session->waitUntilReady(60)) << session->log();
        EXPECT_EQ(count(terminal(), line + "\n"), s.wayland ? 1 : 0) << terminal();
        EXPECT_EQ(count(session->log(), line), s.wayland ? 1 : 0) << session->log();
        // `talvora hold` serves in every Wayland session; the portal's answer comes after this line,
        // so the paste's line says what is still to be asked or that nothing can send keys.
        EXPECT_EQ(count(terminal(), "\nHold key: compositor binding"), s.wayland ? 1 : 0) << terminal();
        EXPECT_EQ(count(terminal(), "\nPaste: X11 programs only (XWayland). "), s.wayland ? 1 : 0) << terminal();
        EXPECT_TRUE(session->terminate());
    }
}
