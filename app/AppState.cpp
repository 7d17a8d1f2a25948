// Construction, defaults, the speech-model catalogue, preferences with their legacy keys and
// one-time switches, the setting operations and the notice line.

#include "app/AppState.h"
#include "core/MissingServiceNotice.h"
#include "app/AppStateHoldPorts.h"
#include "app/AppStateImpl.h"
#include "app/CaptureControl.h"

#include "base/Clock.h"
#include "base/MainThread.h"
#include "base/SerialExecutor.h"
#include "base/Utf8Text.h"
#include "core/AppLogger.h"
#include "core/HistoryManager.h"
#include "core/KeychainHelper.h"
#include "core/LocalHistoryStore.h"
#include "core/PermissionManager.h"
#include "core/PowerMonitor.h"
#include "core/PreferenceKeys.h"
#include "core/PreferencesManager.h"
#include "core/ResourceMonitor.h"
#include "output/hotkey/HotkeyManager.h"
#include "output/insert/PasteRoad.h"
#include "output/rewrite/ActionExecutor.h"
#include "output/rewrite/SmartEditEngine.h"
#include "platform/Platform.h"
#include "speech/ASREngine.h"
#include "speech/AudioCaptureManager.h"
#include "speech/AudioRingBuffer.h"
#include "speech/ModelManager.h"
#include "speech/StreamingASRCoordinator.h"
#include "speech/VoiceActivityDetector.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace talvora {

std::string boolText(bool value) { return value ? "true" : "false"; }

// Formats with the given number of digits after the point through printf's "%.*f": fixedText(1.5,
// 2) gives "1.50", and fixedText(1023.999, 1) gives "1024.0" because the rounding happens in the
// formatting.
std::string fixedText(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Builds the fixed list of ten speech-model options, one per row: two sizes, each in five
// precisions. Each key joins size and precision with a hyphen, so the row {"0.6B", "8bit"} gives
// "0.6B-8bit", which is the baseline model key. The repository id appends the key to a fixed
// prefix, the display name separates the parts with spaces, and the byte counts and labels are
// carried over as written, not measured.
ModelOptionList makeModelCatalogue() {
    struct Row {
        const char* size;
        const char* precision;
        std::int64_t bytes;
        const char* label;
    };
    // Static, so the table is laid down once; its order is the order of the returned list.
    static const Row rows[] = {
        {"0.6B", "4bit", 708208230, "~675 MB"},  {"0.6B", "5bit", 782761574, "~747 MB"},
        {"0.6B", "6bit", 857314918, "~818 MB"},  {"0.6B", "8bit", 1006423607, "~960 MB"},
        {"0.6B", "bf16", 1743896986, "~1.6 GB"}, {"1.7B", "4bit", 1760584499, "~1.6 GB"},
        {"1.7B", "5bit", 1936642949, "~1.8 GB"}, {"1.7B", "6bit", 2112701398, "~2.0 GB"},
        {"1.7B", "8bit", 2464818297, "~2.3 GB"}, {"1.7B", "bf16", 4076730982, "~3.8 GB"},
    };
    ModelOptionList list;
    for (const auto& r : rows) {
        ASRModelOption o;
        o.key = std::string(r.size) + "-" + r.precision;
        o.repoId = "mlx-community/Qwen3-ASR-" + o.key;
        o.size = r.size;
        o.precision = r.precision;
        o.displayName = std::string("Qwen3-ASR ") + r.size + " " + r.precision;
        o.estimatedSizeBytes = r.bytes;
        o.estimatedSizeLabel = r.label;
        list.push_back(std::move(o));
    }
    return list;
}

// Turns a cached byte count into a label in binary units: GiB (2^30 bytes) with two decimals from
// one GiB up, otherwise MiB (2^20 bytes) with one decimal. For example, 1610612736 bytes gives
// "1.50 GiB" and 524288000 gives "500.0 MiB"; zero or a negative count gives "unknown".
std::string cachedSizeLabel(std::int64_t bytes) {
    if (bytes <= 0) return "unknown";
    const double gib = static_cast<double>(bytes) / 1073741824.0;
    // Just below a GiB, the MiB branch can round up: 1073741823 bytes is 1023.999… MiB and prints
    // as "1024.0 MiB".
    if (gib >= 1.0) return fixedText(gib, 2) + " GiB";
    return fixedText(static_cast<double>(bytes) / 1048576.0, 1) + " MiB";
}

// Names each readiness by its enumerator's spelling; a value outside the enumeration falls past
// the switch and reads as "ready".
const char* rawValue(PushEnvironmentReadiness readiness) {
    switch (readiness) {
    case PushEnvironmentReadiness::ready: return "ready";
    case PushEnvironmentReadiness::engineNotReady: return "engineNotReady";
    case PushEnvironmentReadiness::microphoneMissing: return "microphoneMissing";
    case PushEnvironmentReadiness::inputMonitoringMissing: return "inputMonitoringMissing";
    case PushEnvironmentReadiness::accessibilityMissing: return "accessibilityMissing";
    case PushEnvironmentReadiness::modelMissing: return "modelMissing";
    }
    return "ready";
}

namespace {

// Fills each service the caller left empty with the process-wide default, so a caller can set only
// the services it replaces. The struct is taken by value and returned, leaving the caller's copy
// untouched.
AppStateServices withDefaults(AppStateServices s) {
    if (!s.clock) s.clock = &Clock::system();
    if (!s.permissions) s.permissions = &PermissionManager::shared();
    if (!s.overlay) s.overlay = &OverlayManager::shared();
    if (!s.frontApplications) s.frontApplications = platform().frontApplicationTracker();
    if (!s.audioBackend) s.audioBackend = &platform().audioInput();
    if (!s.shellRunner) s.shellRunner = &platform().shellRunner();
    // Factories, not objects: nothing is built here, and the paste road's factory takes the
    // front-window tracker as its argument.
    if (!s.makeHotkeyManager) s.makeHotkeyManager = [] { return std::make_unique<HotkeyManager>(); };
    if (!s.makePasteRoad)
        s.makePasteRoad = [](FrontApplicationTracker* windows) { return std::make_unique<PasteRoad>(windows); };
    if (!s.putOnClipboard) {
        // Clears the clipboard before setting the text; without an application clipboard it does
        // nothing.
        s.putOnClipboard = [](const std::string& text) {
            if (auto* cb = QGuiApplication::clipboard()) {
                cb->clear();
                cb->setText(QString::fromStdString(text));
            }
        };
    }
    if (!s.processIdentity) {
        // Identifies a process by its start time and executable path joined by "|", so a pid
        // reused by a later process yields a different string. A failed open or an unparsable stat
        // line gives none, while an unreadable executable link only leaves the path part empty.
        s.processIdentity = [](pid_t pid) -> std::optional<std::string> {
            // Field 22 of /proc/<pid>/stat is the start time: a reused pid gets another one.
            FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
            if (!f) return std::nullopt;
            char buf[1024];
            size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            // fread does not terminate the buffer, and the size passed to it leaves one byte for
            // this terminator; a stat line longer than the buffer is cut there.
            buf[n] = 0;
            std::string stat(buf);
            // The command name in parentheses can itself hold spaces and ")", so the search runs
            // from the end: everything after the last ")" has a fixed layout.
            auto close = stat.rfind(')');
            if (close == std::string::npos) return std::nullopt;
            // Skips the ")" and the space after it, so rest begins at field 3.
            std::string rest = stat.substr(close + 2);
            // Fields after the name start at field 3.
            size_t field = 3, pos = 0;
            // Each pass moves pos past one more space: nineteen passes take it from the start of
            // field 3 to the start of field 22. Running out of spaces leaves npos, which gives
            // none below.
            while (field < 22 && pos != std::string::npos) {
                pos = rest.find(' ', pos);
                if (pos != std::string::npos) ++pos;
                ++field;
            }
            if (pos == std::string::npos) return std::nullopt;
            // Takes field 22 up to the next space; for a final field, find gives npos and substr
            // takes the remainder.
            std::string start = rest.substr(pos, rest.find(' ', pos) - pos);
            char exe[4096];
            ssize_t len = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
            // readlink writes no terminator, so the path is built from the returned length; -1 or
            // 0 leaves it empty.
            std::string exePath = len > 0 ? std::string(exe, static_cast<size_t>(len)) : std::string();
            return start + "|" + exePath;
        };
    }
    // An empty base URL and a zero pid both count as unset, so neither can be requested as such.
    if (s.smartEditBaseURL.empty()) s.smartEditBaseURL = SmartEditEngine::defaultBaseURL;
    if (s.ownPid == 0) s.ownPid = ::getpid();
    return s;
}

} // namespace

namespace {
// Holds the services handed in before the shared controller exists; as a function-local static, it
// is constructed on first use.
AppStateServices& sharedServices() {
    static AppStateServices services;
    return services;
}
// Set by the first call of shared(); from then on setSharedServices is refused, because the
// controller has already taken its copy of the services.
bool sharedMade = false;
} // namespace

bool AppState::setSharedServices(AppStateServices services) {
    if (sharedMade) return false;
    sharedServices() = std::move(services);
    return true;
}

AppState& AppState::shared() {
    sharedMade = true;
    // The store and the controller are heap objects held by function statics, and nothing here
    // deletes them. The store is made first because the controller keeps a reference to it.
    static LocalHistoryStore* store = new LocalHistoryStore(LocalHistoryStore::defaultDBPath());
    static AppState* instance = new AppState(*store, /*shouldBootstrap=*/true, sharedServices());
    return *instance;
}

// Members are initialised in declaration order, which this list follows. services_ is filled with
// defaults first because clock_, overlay_, permissions_ and frontApps_ are read out of it.
AppState::AppState(LocalHistoryStore& localHistoryStore, bool shouldBootstrap, AppStateServices services,
                   QObject* parent)
    : QObject(parent), services_(withDefaults(std::move(services))), clock_(*services_.clock),
      localHistoryStore_(localHistoryStore), overlay_(*services_.overlay), permissions_(*services_.permissions),
      frontApps_(services_.frontApplications), impl_(std::make_unique<Impl>()) {
    // The collaborators, in the order of their fields.
    modelOptions_ = makeModelCatalogue();
    actionExecutor_ = std::make_unique<ActionExecutor>(services_.shellRunner);
    powerMonitor_ =
        std::make_unique<PowerMonitor>(services_.makePowerReader ? services_.makePowerReader() : nullptr, &clock_);
    resourceMonitor_ = std::make_unique<ResourceMonitor>(&clock_);
    asrEngine_ = std::make_unique<ASREngine>(services_.modelLoader);
    // The rewrite engine must exist before rewriteQueue_, which takes it by reference further
    // down.
    smartEditEngine_ = std::make_unique<SmartEditEngine>(services_.smartEditBaseURL, &clock_);
    audioCaptureManager_ = std::make_unique<AudioCaptureManager>(1.0, services_.audioBackend, &clock_);
    // The model manager comes before makeModelDownloads and makeEngineLoading, both of which work
    // over the model cache.
    modelManager_ = std::make_unique<ModelManager>();
    makeModelDownloads();
    // An empty folder list uses the detector's default construction.
    voiceActivityDetector_ = services_.vadResourceFolders.empty()
                                 ? std::make_unique<VoiceActivityDetector>()
                                 : std::make_unique<VoiceActivityDetector>(services_.vadResourceFolders);
    makeEngineLoading();
    // prefs_ is made before loadPreferences, the history manager and the migration, all of which
    // read it.
    prefs_ = std::make_unique<PreferencesManager>();
    // This callback and the history-insert callback below both go through lifetime_.guard, the
    // lifetime the destructor ends.
    prefs_->onSaveEnded(
        lifetime_.guard([this](const std::optional<std::string>& failure) { settingsSaveEnded(failure); }));

    // The rewrite queue and the history list over the shared store; first the write a crash may
    // have left half done is rolled back, so the first read finds the history as it was.
    localHistoryStore_.recover();
    // Assigned on the shared store, which outlives the controller, so the destructor clears it
    // again.
    localHistoryStore_.onInsertEnded =
        lifetime_.guard([this](const std::optional<std::string>& failure) { historyInsertEnded(failure); });
    rewriteQueue_ = std::make_unique<RewriteQueue>(*smartEditEngine_, localHistoryStore_, &clock_);
    historyManager_ = std::make_unique<HistoryManager>(localHistoryStore_, *prefs_, clock_);

    // Migrations, preferences, the pre-roll, the one-time switch, the backend. The key's move into
    // the keychain runs off the main thread, ahead of the key's read below.
    PreferencesManager::migrateIfNeeded(/*keyInBackground=*/true);
    // Reads the stored settings and starts the background read of the API key. The preroll is
    // handed to capture only after this, so a stored preroll takes effect.
    loadPreferences();
    audioCaptureManager_->setPrerollDuration(holdPrerollSeconds_);
    // Must run before the next line: it looks at the loaded backend, which the publish then
    // overwrites with "groq" whatever was stored.
    migrateToGroqOnly();
    publish(smartEditBackend_, std::string("groq"), &AppState::smartEditBackendChanged);

    // Delegate and overlay.
    rewriteQueue_->setDelegate(this);
    overlay_.placement = OverlayPlacement::centered;
    // No hotkey manager exists yet at this point, so the hint names the hold keys rather than a
    // desktop-bound key.
    updateOverlayHint();

    // The recents list and the resource figures count as changes of the controller.
    impl_->connections.push_back(
        connect(historyManager_.get(), &HistoryManager::recentHistoryChanged, this, &AppState::stateChanged));
    impl_->connections.push_back(connect(historyManager_.get(), &HistoryManager::historyOriginalDisplayIdsChanged, this,
                                         &AppState::stateChanged));
    // Each connection's handle is kept in impl_->connections; the resource signals go through
    // lambdas that emit stateChanged.
    impl_->connections.push_back(
        connect(resourceMonitor_.get(), &ResourceMonitor::appCPUChanged, this, [this] { emit stateChanged(); }));
    impl_->connections.push_back(
        connect(resourceMonitor_.get(), &ResourceMonitor::appMemoryMBChanged, this, [this] { emit stateChanged(); }));

    // The hold road and the capture control are set up with or without bootstrap;
    // setHoldToTalkEnabled relies on holdRoad_ existing.
    makeHoldRoad();
    setupCaptureControl();

    // The start-up work.
    if (shouldBootstrap) {
        // Without bootstrap none of this runs, and boundHoldKey and setHoldKeys allow for a null
        // hotkeyManager_.
        setupHotkey();
        overlay_.prepare(); // ready before the first hold, without holding up the start
        setupPasteRoad();
        startAppActivationTracking();
        refreshModelCacheStatusLocal();
        // Posted rather than called, so the eligibility check and any model load it starts come on
        // a later turn of the event loop, after construction has returned.
        lifetime_.postToMain([this] { initializeIfEligible(); });
        historyManager_->startPolling();
        resourceMonitor_->startPolling();
        setupPowerMonitoring();
        startNetworkMonitoring();
    }
}

// shutdown runs first, while every collaborator still exists; being idempotent, it does nothing
// twice after an earlier call.
AppState::~AppState() {
    shutdown();
    localHistoryStore_.onInsertEnded = nullptr; // the store outlives the controller
    // Ended after shutdown and before any member is destroyed, so the continuations wrapped by
    // lifetime_ stop while the members still exist.
    lifetime_.end();
    // The capture control's worker may still be starting capture: let it end before the manager goes.
    captureControl_.reset();
}

// Only keys that are present change a field, so a fresh profile keeps the header's initial values,
// and each publish signals only on a real change. Legacy keys are moved to their current names
// once and then removed.
void AppState::loadPreferences() {
    PreferencesManager& p = *prefs_;
    auto name = [](PrefKey k) { return std::string(prefName(k)); };

    if (auto v = p.boolean(name(PrefKey::enabled))) publish(enabled_, *v, &AppState::enabledChanged);
    // Suspension is the power policy's word on background listening that is on: stored as off, it is
    // simply off (and the policy decides afresh when it is switched on).
    if (!enabled_) publish(backgroundSuspended_, false, &AppState::backgroundSuspendedChanged);
    if (auto v = p.boolean(name(PrefKey::holdToTalkEnabled)))
        publish(holdToTalkEnabled_, *v, &AppState::holdToTalkEnabledChanged);

    // The current key wins. Only when it is absent is the older hold-model key moved over, and the
    // older listen-model key is deleted with it.
    if (auto v = p.string(name(PrefKey::asrModel))) {
        publish(asrModel_, *v, &AppState::asrModelChanged);
    } else if (auto legacy = p.string(name(PrefKey::holdModel))) {
        publish(asrModel_, *legacy, &AppState::asrModelChanged);
        p.save(name(PrefKey::asrModel), *legacy);
        p.remove(name(PrefKey::holdModel));
        p.remove(name(PrefKey::listenModel));
    }

    // Hold keys may be stored as data, as saveHoldKeys writes them, or as a string; data is tried
    // first.
    std::optional<HoldKeySet> keys;
    if (auto d = p.data(name(PrefKey::holdKeys)))
        keys = decodeHoldKeys(d->toStdString());
    else if (auto s = p.string(name(PrefKey::holdKeys)))
        keys = decodeHoldKeys(*s);
    // An empty or undecodable set falls back to the single legacy hold key, which is rewritten in
    // the current form and then removed. A legacy value that names no known key leaves everything
    // as it was, the legacy entry included.
    if (keys && !keys->empty()) {
        publish(holdKeys_, *keys, &AppState::holdKeysChanged);
    } else if (auto legacy = p.string(name(PrefKey::holdKey))) {
        if (auto key = holdKeyFromRawValue(*legacy)) {
            publish(holdKeys_, HoldKeySet{*key}, &AppState::holdKeysChanged);
            saveHoldKeys();
            p.remove(name(PrefKey::holdKey));
        }
    }

    // An unknown language name is ignored and the default stays.
    if (auto v = p.string(name(PrefKey::language))) {
        if (auto lang = asrLanguageFromRaw(*v)) {
            publish(preferredLanguage_, *lang, &AppState::preferredLanguageChanged);
            logInfo("loadPreferences: language=" + *v);
        }
    }
    if (auto v = p.string(name(PrefKey::hotwords))) publish(hotwordsText_, *v, &AppState::hotwordsTextChanged);

    if (auto v = readBoundedNumber(p, PrefKey::silenceThreshold))
        publish(silenceThreshold_, *v, &AppState::silenceThresholdChanged);
    if (auto v = readBoundedNumber(p, PrefKey::smartEditTimeoutSeconds))
        publish(smartEditTimeoutSeconds_, *v, &AppState::smartEditTimeoutSecondsChanged);
    if (auto v = readBoundedNumber(p, PrefKey::holdPrerollSeconds))
        publish(holdPrerollSeconds_, *v, &AppState::holdPrerollSecondsChanged);

    // An empty UID is not published, and the initial value stays; the index-based device key is
    // deleted on every load.
    if (auto v = p.string(name(PrefKey::audioDeviceUID)); v && !v->empty()) {
        publish(selectedAudioDeviceUID_, *v, &AppState::selectedAudioDeviceUIDChanged);
        logInfo("loadPreferences: audioDeviceUID=" + *v);
    }
    p.remove(name(PrefKey::audioDeviceIndex));

    if (auto v = p.boolean(name(PrefKey::smartEditEnabled)))
        publish(smartEditEnabled_, *v, &AppState::smartEditEnabledChanged);
    // A stored "openrouter" backend reads as "groq"; the constructor sets "groq" afterwards
    // anyway, once the migration has seen the loaded value.
    if (auto v = p.string(name(PrefKey::smartEditBackend)))
        publish(smartEditBackend_, *v == "openrouter" ? std::string("groq") : *v, &AppState::smartEditBackendChanged);

    // The rewrite key; users of the earlier product have theirs under the old account name, which is
    // moved over once (a key cleared afterwards does not come back from there). Read off the main
    // thread (the Secret Service may keep a caller waiting); a key the user sets before the read is
    // in wins over it.
    groqAPIKeyLoading_ = true;
    // The callback first reports whether the Secret Service answered at all. It then drops the
    // result if setGroqAPIKey or its background form has already stored a key, since they clear
    // groqAPIKeyLoading_.
    KeychainHelper::loadMovingFromInBackground(groqAPIKeyAccount, prefName(PrefKey::openrouterAPIKey),
                                               lifetime_.guard([this](SecretLookup found) {
                                                   MissingServiceNotice::secretService().answered(
                                                       found.status != SecretStatus::unavailable);
                                                   if (!groqAPIKeyLoading_) return;
                                                   groqAPIKeyLoading_ = false;
                                                   groqAPIKeyReadStatus_ = found.status;
                                                   // A found key is published. No key with notFound
                                                   // changes nothing visible; any other status keeps
                                                   // the key empty but emits the signals, so the
                                                   // windows can read groqAPIKeyReadStatus.
                                                   if (found.value)
                                                       publish(groqAPIKey_, *found.value, &AppState::groqAPIKeyChanged);
                                                   else if (found.status != SecretStatus::notFound) {
                                                       emit groqAPIKeyChanged(); // the reason shows
                                                       emit stateChanged();
                                                   }
                                               }));

    if (auto v = p.string(name(PrefKey::groqModel))) publish(groqModel_, *v, &AppState::groqModelChanged);
    if (auto v = p.string(name(PrefKey::selectedSceneId)))
        publish(selectedSceneId_, *v, &AppState::selectedSceneIdChanged);

    // Reads a key stored either as data or as a string, data first.
    auto stored = [&](PrefKey k) -> std::optional<std::string> {
        if (auto d = p.data(name(k))) return d->toStdString();
        return p.string(name(k));
    };
    // A list that fails to decode leaves the scenes as they were; the same holds for the actions
    // below.
    if (auto d = stored(PrefKey::customScenes)) {
        if (auto scenes = ASRScene::decodeList(*d)) publish(customScenes_, *scenes, &AppState::customScenesChanged);
    }
    if (auto v = p.boolean(name(PrefKey::voiceActionsEnabled)))
        publish(voiceActionsEnabled_, *v, &AppState::voiceActionsEnabledChanged);
    if (auto d = stored(PrefKey::customActions)) {
        if (auto actions = VoiceAction::decodeList(*d))
            publish(customActions_, *actions, &AppState::customActionsChanged);
    }

    if (auto v = p.boolean(name(PrefKey::backgroundTranscribeEnabled)))
        publish(backgroundTranscribeEnabled_, *v, &AppState::backgroundTranscribeEnabledChanged);
    if (auto v = p.boolean(name(PrefKey::backgroundVADFilterEnabled)))
        publish(backgroundVADFilterEnabled_, *v, &AppState::backgroundVADFilterEnabledChanged);
    if (auto v = readBoundedNumber(p, PrefKey::backgroundMaxSegmentSeconds))
        publish(backgroundMaxSegmentSeconds_, *v, &AppState::backgroundMaxSegmentSecondsChanged);

    // A stored 0 for mains power means no limit and becomes positive infinity; the battery timeout
    // is taken as stored.
    if (auto v = readBoundedNumber(p, PrefKey::acTimeoutMinutes))
        publish(acTimeoutMinutes_, *v == 0.0 ? std::numeric_limits<double>::infinity() : *v,
                &AppState::acTimeoutMinutesChanged);
    if (auto v = readBoundedNumber(p, PrefKey::batteryTimeoutMinutes))
        publish(batteryTimeoutMinutes_, *v, &AppState::batteryTimeoutMinutesChanged);
}

// Runs once per preferences store: the flag is saved even when nothing changed, and its presence
// alone stops later runs. Smart edit is switched off, and saved off, only when it was on with a
// backend other than "groq".
void AppState::migrateToGroqOnly() {
    const std::string flag = prefName(PrefKey::didMigrateToGroqOnly);
    if (prefs_->contains(flag)) return;
    if (smartEditBackend_ != "groq" && smartEditEnabled_) {
        publish(smartEditEnabled_, false, &AppState::smartEditEnabledChanged);
        prefs_->save(prefName(PrefKey::smartEditEnabled), false);
        logInfo("migrateToGroqOnly: disabled Smart Edit (was " + smartEditBackend_ + ")");
    }
    prefs_->save(flag, true);
}

// Written as data, the form loadPreferences tries first.
void AppState::saveHoldKeys() {
    prefs_->save(prefName(PrefKey::holdKeys), QByteArray::fromStdString(encodeHoldKeys(holdKeys_)));
}

namespace {
// The keys sorted by raw name, each named by `name`, joined by "+".
std::string joinedHoldKeys(const HoldKeySet& holdKeys, std::string (*name)(HoldKey)) {
    // Sorting by raw name makes the text independent of the set's own order. One key gives its
    // name alone, and an empty set gives an empty string.
    std::vector<HoldKey> keys(holdKeys.begin(), holdKeys.end());
    std::sort(keys.begin(), keys.end(), [](HoldKey a, HoldKey b) { return rawValue(a) < rawValue(b); });
    std::string out;
    for (HoldKey k : keys) {
        if (!out.empty()) out += "+";
        out += name(k);
    }
    return out;
}
} // namespace

// Without a hotkey manager, as without bootstrap, there is no bound key.
std::optional<BoundHoldKey> AppState::boundHoldKey() const {
    return hotkeyManager_ ? hotkeyManager_->boundHoldKey() : std::nullopt;
}

// Worked case: with no bound key and action "Insert", the hint is "Release ", then the hold keys'
// display names, then " to Insert". A bound key with an empty name that ends on the next press
// gives "Press the Key Again to Insert".
std::string AppState::holdEndHint(const std::string& action) const {
    const std::optional<BoundHoldKey> bound = boundHoldKey();
    if (!bound) return "Release " + holdKeysDisplayText() + " to " + action;
    const std::string key = bound->name.empty() ? "the Key" : bound->name;
    return bound->endsOnPress ? "Press " + key + " Again to " + action : "Release " + key + " to " + action;
}

// The user reads the hint on this desktop: the keys carry the names the settings menu gives them,
// or the desktop's name for the key it bound.
void AppState::updateOverlayHint() { overlay_.previewHintText = holdEndHint("Insert"); }

// Uses glyph names; holdKeysDisplayText below is the same join with display names.
std::string AppState::holdKeysHintText() const { return joinedHoldKeys(holdKeys_, glyph); }

std::string AppState::holdKeysDisplayText() const { return joinedHoldKeys(holdKeys_, displayName); }

// Published and saved on every call: publish stays silent when the text is unchanged, but the save
// still runs.
void AppState::setHotwords(const std::string& text) {
    publish(hotwordsText_, text, &AppState::hotwordsTextChanged);
    prefs_->save(prefName(PrefKey::hotwords), text);
}

// Turning off tells the hold road first, then recomputes capture. Turning on hands over to
// initializeIfEligible and returns without calling updateCapture.
void AppState::setHoldToTalkEnabled(bool on) {
    publish(holdToTalkEnabled_, on, &AppState::holdToTalkEnabledChanged);
    prefs_->save(prefName(PrefKey::holdToTalkEnabled), on);
    if (!on) holdRoad_->holdToTalkTurnedOff();
    if (on) {
        initializeIfEligible();
        return;
    }
    updateCapture();
}

void AppState::setSmartEditEnabled(bool on) {
    publish(smartEditEnabled_, on, &AppState::smartEditEnabledChanged);
    prefs_->save(prefName(PrefKey::smartEditEnabled), on);
}

// Turned off while a hold is under way, it keeps that hold's preview and overlay; otherwise it
// clears them. Off also clears suspension, drops the idle timer and stops background listening
// before capture is recomputed. On loads the engine if eligible and reapplies the power policy.
void AppState::setEnabled(bool on) {
    publish(enabled_, on, &AppState::enabledChanged);
    prefs_->save(prefName(PrefKey::enabled), on);
    if (!on && !isHolding_) {
        publish(holdPreview_, std::string(), &AppState::holdPreviewChanged);
        overlay_.hide();
    }
    if (on) {
        initializeIfEligible();
        applyPowerPolicy();
        return;
    }
    publish(backgroundSuspended_, false, &AppState::backgroundSuspendedChanged);
    idleTimer_.reset();
    stopBackgroundListen();
    updateCapture();
}

// An empty set would leave no key to hold, so it is ignored without saving or signalling.
void AppState::setHoldKeys(const HoldKeySet& keys) {
    if (keys.empty()) return;
    publish(holdKeys_, keys, &AppState::holdKeysChanged);
    saveHoldKeys();
    // For the next hold: a hold under way ends with the release of the key it began with.
    if (hotkeyManager_) hotkeyManager_->setHoldKeys(keys);
    updateOverlayHint();
}

// Saved as the raw name, which loadPreferences reads back through asrLanguageFromRaw.
void AppState::setLanguage(ASRLanguage language) {
    logInfo(std::string("setLanguage: ") + rawValue(language));
    publish(preferredLanguage_, language, &AppState::preferredLanguageChanged);
    prefs_->save(prefName(PrefKey::language), std::string(rawValue(language)));
}

// Clamps to the range from 0 to the ring buffer's maximum: a value above the maximum becomes the
// maximum, and -0.5 becomes 0. NaN passes the first test, since comparisons with NaN are false,
// and is caught by the second. The clamped value is what gets published, saved and applied.
void AppState::setHoldPrerollSeconds(double seconds) {
    double v = seconds > AudioRingBuffer::maxPrerollSeconds ? AudioRingBuffer::maxPrerollSeconds : seconds;
    if (!(v >= 0.0)) v = 0.0; // below 0 and not a number
    publish(holdPrerollSeconds_, v, &AppState::holdPrerollSecondsChanged);
    prefs_->save(prefName(PrefKey::holdPrerollSeconds), v);
    audioCaptureManager_->setPrerollDuration(v);
}

// Trims before storing, and a key that trims to empty removes the stored entry. Only a write the
// store accepted changes groqAPIKey, which also makes a still-pending start-up read be ignored.
SecretResult AppState::setGroqAPIKey(const std::string& key) {
    const std::string trimmedKey = text::trimmed(key);
    // The key in use is the stored one: a write the store refuses leaves the earlier key in place.
    const SecretResult written = trimmedKey.empty() ? KeychainHelper::remove(groqAPIKeyAccount)
                                                    : KeychainHelper::save(groqAPIKeyAccount, trimmedKey);
    if (written) {
        groqAPIKeyLoading_ = false; // the start-up read, still out, is older
        groqAPIKeyReadStatus_ = SecretStatus::notFound;
        publish(groqAPIKey_, trimmedKey, &AppState::groqAPIKeyChanged);
    }
    return written;
}

// The same rules as setGroqAPIKey, with the write off the main thread. The callback keeps its own
// copy of the trimmed key, and done runs after any publish, whether or not the write succeeded.
void AppState::setGroqAPIKeyInBackground(const std::string& key, std::function<void(SecretResult)> done) {
    const std::string trimmedKey = text::trimmed(key);
    KeychainHelper::writeInBackground(groqAPIKeyAccount, trimmedKey,
                                      lifetime_.guard([this, trimmedKey, done](SecretResult written) {
                                          if (written) {
                                              groqAPIKeyLoading_ = false;
                                              groqAPIKeyReadStatus_ = SecretStatus::notFound;
                                              publish(groqAPIKey_, trimmedKey, &AppState::groqAPIKeyChanged);
                                          }
                                          if (done) done(written);
                                      }));
}

// Saved as given. The policy is reapplied only while background listening is on; setEnabled
// applies it when listening is switched on.
void AppState::setACTimeoutMinutes(double minutes) {
    publish(acTimeoutMinutes_, minutes, &AppState::acTimeoutMinutesChanged);
    prefs_->save(prefName(PrefKey::acTimeoutMinutes), minutes);
    if (enabled_) applyPowerPolicy();
}

void AppState::setBatteryTimeoutMinutes(double minutes) {
    publish(batteryTimeoutMinutes_, minutes, &AppState::batteryTimeoutMinutesChanged);
    prefs_->save(prefName(PrefKey::batteryTimeoutMinutes), minutes);
    if (enabled_) applyPowerPolicy();
}

// The original text is shown only for rows that have a rewrite and whose history id the history
// manager has marked; every other row shows the rewritten form.
std::string AppState::displayText(const TranscriptItem& item) const {
    const bool original =
        item.hasRewriteVariant() && historyManager_->historyOriginalDisplayIds().count(item.historyId) > 0;
    return item.displayText(original ? HistoryDisplayMode::original : HistoryDisplayMode::rewritten);
}

// Logged at error or info level, then handed to the notice observer, if one was given, with its
// last flag false; dictation notices set it to true.
void AppState::showNotification(const std::string& title, const std::string& message, bool isError) {
    AppLogger::log(isError ? AppLogLevel::error : AppLogLevel::info, "Notification: " + title + " - " + message);
    if (services_.noticeObserver) services_.noticeObserver(AppNotice{title, message, isError, false});
}

void AppState::showDictationNotification(const std::string& title, const std::string& text) {
    // The user's words go to the log at debug level only; info gets their length.
    logInfo("Notification: " + title + " - (" + std::to_string(text::characterCount(text)) + " characters)");
    logDebug("Notification: " + title + " - " + text);
    if (services_.noticeObserver) services_.noticeObserver(AppNotice{title, text, false, true});
}

// Checks microphone, input monitoring and accessibility in that order, stopping at the first one
// not granted.
bool AppState::allPermissionsGrantedForBackend() const {
    return permissions_.microphoneStatus() == PermissionStatus::granted &&
           permissions_.inputMonitoringStatus() == PermissionStatus::granted &&
           permissions_.accessibilityStatus() == PermissionStatus::granted;
}

} // namespace talvora
