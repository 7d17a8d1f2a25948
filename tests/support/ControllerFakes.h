#pragma once
// Stand-ins for the controller's collaborators: an in-memory secret store, a loader of speech models
// that can fail or wait (the models are FakeRecognitionModel), clipboard, paste keystroke, front
// application, power source, shell and permission flags.

#include "base/Clock.h"
#include "core/PermissionManager.h"
#include "platform/ClipboardAccess.h"
#include "platform/FrontApplication.h"
#include "platform/PowerSourceReader.h"
#include "platform/SecretStore.h"
#include "platform/ShellCommandRunner.h"
#include "speech/RecognitionModel.h"
#include "support/FakeRecognitionModel.h"

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvora::test {

// The controller reads its key on a thread of its own; a test can hold those lookups back.
class MemorySecretStore : public SecretStore {
public:
    std::map<std::string, std::string> items;
    std::function<void()> duringLookup; // runs on the looking-up thread once the value is taken

    SecretResult store(const std::string& s, const std::string& a, const std::string& v) override {
        std::lock_guard lock(mutex_);
        items[s + "/" + a] = v;
        return {};
    }
    SecretLookup lookup(const std::string& s, const std::string& a) override {
        SecretLookup found{SecretStatus::notFound, std::nullopt, ""};
        {
            std::lock_guard lock(mutex_);
            if (auto it = items.find(s + "/" + a); it != items.end()) found = {SecretStatus::ok, it->second, ""};
        }
        if (duringLookup) duringLookup();
        return found;
    }
    SecretResult remove(const std::string& s, const std::string& a) override {
        std::lock_guard lock(mutex_);
        items.erase(s + "/" + a);
        return {};
    }

private:
    std::mutex mutex_;
};

// Loads speech models; a repository can fail a number of times, or wait until released. A
// repository with a model set in `models` gets that one instance at every load (so a test can
// command it); the others get a fresh model answering the text set in `texts`.
class FakeLoader {
public:
    std::map<std::string, std::string> texts; // repo -> recognised text
    std::map<std::string, std::shared_ptr<FakeRecognitionModel>> models;
    std::map<std::string, int> failuresLeft;
    std::string failureText = "connection reset by peer";
    std::set<std::string> held;

    RecognitionModelLoader loader() {
        return [this](const std::string& repo) -> std::shared_ptr<RecognitionModel> {
            std::unique_lock lock(mutex);
            loads.push_back(repo);
            cv.notify_all();
            cv.wait(lock, [&] { return !held.count(repo); });
            if (failuresLeft[repo] > 0) {
                --failuresLeft[repo];
                throw std::runtime_error(failureText);
            }
            if (auto m = models.find(repo); m != models.end()) return m->second;
            auto it = texts.find(repo);
            return std::make_shared<FakeRecognitionModel>(it == texts.end() ? "hello world" : it->second);
        };
    }
    // The model every load of the repository returns from now on.
    std::shared_ptr<FakeRecognitionModel> model(const std::string& repo, const std::string& text = "hello world") {
        std::lock_guard lock(mutex);
        auto& m = models[repo];
        if (!m) m = std::make_shared<FakeRecognitionModel>(text);
        return m;
    }
    void hold(const std::string& repo) {
        std::lock_guard lock(mutex);
        held.insert(repo);
    }
    void release(const std::string& repo) {
        std::lock_guard lock(mutex);
        held.erase(repo);
        cv.notify_all();
    }
    int loadCount() {
        std::lock_guard lock(mutex);
        return static_cast<int>(loads.size());
    }
    int loadsOf(const std::string& repo) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(loads.begin(), loads.end(), repo));
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> loads;
};

class FakeClipboardStore : public ClipboardStore {
public:
    ClipboardSnapshot contents{{"text/plain", "user text"}};
    bool readWhole = true; // false: a bound cut the snapshot short, `contents` is what was read
    ClipboardRead snapshot() override { return {contents, readWhole}; }
    void restore(const ClipboardSnapshot& s) override {
        contents = s;
        ++restores;
    }
    int restores = 0;
};

class FakeClipboardOwner : public ClipboardOwner {
public:
    bool own(const QByteArray& utf8Text) override {
        text_ = utf8Text;
        owns_ = true;
        return true;
    }
    bool owns() const override { return owns_; }
    QByteArray text() const override { return text_; }
    bool requestorBelongsTo(unsigned long, unsigned long) const override { return true; }
    QByteArray text_;
    bool owns_ = false;
};

// The target reads the text a moment after the chord (on the clock, when one is given), as a
// window that takes the paste does.
class FakePaste : public PasteKeystroke {
public:
    bool ok = true;
    int pastes = 0;
    Clock* clock = nullptr;
    ClipboardOwner* readFrom = nullptr;
    bool targetReads = true;
    bool sendPaste(PasteChord) override {
        ++pastes;
        if (ok && targetReads && clock && readFrom)
            reads.push_back(clock->singleShot(0.005, [this] {
                if (readFrom->onTextRequested) readFrom->onTextRequested(1);
            }));
        return ok;
    }
    std::vector<std::unique_ptr<Timer>> reads;
};

class FakeFrontApps : public FrontApplicationTracker {
public:
    std::optional<FrontApplication> front;
    std::vector<pid_t> activations;
    std::optional<FrontApplication> frontmost() override { return front; }
    std::optional<FrontApplication> lastExternal() const override { return std::nullopt; }
    bool activate(pid_t pid) override {
        activations.push_back(pid);
        return true;
    }
    // A window of the process comes up (its id made from the pid); it stays open.
    void activated(pid_t pid, std::string cls = "app") {
        FrontApplication a{pid, 0x10000ul + static_cast<unsigned long>(pid), std::move(cls)};
        opened[a.window] = a;
        front = a;
        if (onActivated) onActivated(a);
    }
    std::optional<FrontApplication> describeWindow(unsigned long window) override {
        auto it = opened.find(window);
        if (it == opened.end()) return std::nullopt;
        return it->second;
    }
    std::map<unsigned long, FrontApplication> opened;
};

class FakePowerReader : public PowerSourceReader {
public:
    explicit FakePowerReader(PowerSource s) : source(s) {}
    PowerSource source;
    PowerSource read() override { return source; }
    bool watch(std::function<void()>) override { return false; }
};

class NullShell : public ShellCommandRunner {
public:
    std::vector<std::string> commands;
    void start(const std::string& command, const std::vector<std::string>&, Finished finished) override {
        commands.push_back(command);
        if (finished) finished(ShellExit{true, 0, {}});
    }
};

struct PermissionSwitches {
    // Runs inside each microphone check (on the permission manager's worker), e.g. to hold it back.
    std::shared_ptr<std::function<void()>> duringMicrophoneCheck = std::make_shared<std::function<void()>>();
    std::shared_ptr<bool> mic = std::make_shared<bool>(true);
    std::shared_ptr<bool> xtest = std::make_shared<bool>(true);
    std::shared_ptr<bool> xinput = std::make_shared<bool>(true);
};

class MemoryFlags : public PermissionFlagStore {
public:
    std::set<std::string> flags;
    bool flag(const std::string& key) const override { return flags.count(key) > 0; }
    void setFlag(const std::string& key) override { flags.insert(key); }
};

} // namespace talvora::test
