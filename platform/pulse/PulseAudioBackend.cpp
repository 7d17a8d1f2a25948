/*
 * Serves audio sources and record streams from a sound server through libpulse's threaded main
 * loop, whose lock every server call here holds. Public methods lock the loop, get a ready context
 * from ensureConnectedLocked, send a request, then block in waitOperation or a Deadline-bounded
 * wait until a callback signals the loop. Stream turns the server's interleaved float data into
 * mono blocks made from each frame's first channel. Source and server change events are posted to
 * the events_ executor, so listeners run off the loop thread and may query the server again.
 */
#include "platform/pulse/PulseAudioBackend.h"

#include "base/SerialExecutor.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace talvora {

namespace {

// Waits (main-loop lock held) until done() or the deadline; the main loop is signalled by every
// callback below, and a timer event wakes the wait at the deadline.
struct Deadline {
    pa_threaded_mainloop* loop;
    bool expired = false;
    pa_time_event* event = nullptr;
    pa_mainloop_api* api = nullptr;

    // Arms a one-shot timer at the current time plus `seconds`; for example, 3.0 adds 3,000,000
    // microseconds. Every use here builds it with the main-loop lock held.
    Deadline(pa_threaded_mainloop* l, double seconds) : loop(l) {
        api = pa_threaded_mainloop_get_api(loop);
        timeval tv;
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, static_cast<pa_usec_t>(seconds * 1e6));
        event = api->time_new(api, &tv, &Deadline::fire, this);
    }
    // Freeing a timer that has not fired keeps fire() from later writing into a Deadline that no
    // longer exists.
    ~Deadline() {
        if (event) api->time_free(event);
    }
    // Runs on the loop thread. Setting expired and signalling wakes whichever wait loop is
    // checking this deadline.
    static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* d = static_cast<Deadline*>(self);
        d->expired = true;
        pa_threaded_mainloop_signal(d->loop, 0);
    }
};

void waitOperation(pa_threaded_mainloop* loop, pa_operation* op) {
    // A null operation means the request was never sent, so the caller's result struct keeps its
    // defaults (ok or done false).
    if (!op) return;
    Deadline deadline(loop, PulseAudioBackend::connectTimeoutSeconds);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !deadline.expired) pa_threaded_mainloop_wait(loop);
    // Cancelling on time-out keeps a late reply from running the callback into the caller's
    // stack-held result after this returns.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
}

struct ServerInfoResult {
    pa_threaded_mainloop* loop;
    std::string defaultSource;
    bool ok = false;
};

// A null info means the query failed, so ok stays false; the loop is signalled in either case so
// that the waiter rechecks.
void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* r = static_cast<ServerInfoResult*>(userdata);
    if (info) {
        r->ok = true;
        r->defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    pa_threaded_mainloop_signal(r->loop, 0);
}

// The description falls back to the name. A source counts as a monitor when monitor_of_sink holds
// a valid sink index.
AudioSourceInfo toSourceInfo(const pa_source_info* i) {
    AudioSourceInfo s;
    s.index = i->index;
    s.name = i->name ? i->name : "";
    s.description = i->description ? i->description : s.name;
    s.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
    s.channels = i->sample_spec.channels;
    s.sampleRate = i->sample_spec.rate;
    return s;
}

struct SourceListResult {
    pa_threaded_mainloop* loop;
    std::vector<AudioSourceInfo> sources;
    bool done = false;
};

// Called once per source with eol 0, then a final time with eol positive on a clean end or
// negative on failure. Only that final call signals, and only a positive end sets done.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* r = static_cast<SourceListResult*>(userdata);
    if (eol != 0) {
        r->done = eol > 0;
        pa_threaded_mainloop_signal(r->loop, 0);
        return;
    }
    if (info) r->sources.push_back(toSourceInfo(info));
}

} // namespace

// ---- record stream ---------------------------------------------------------------------------

class PulseAudioBackend::Stream : public AudioInputStream {
public:
    // block_ is sized to blockFrames once; every path that fills it stays within that size.
    Stream(pa_threaded_mainloop* loop, pa_stream* stream, BlockHandler handler, StreamEndHandler onEnd,
           std::uint32_t channels, double rate)
        : loop_(loop), stream_(stream), handler_(std::move(handler)), onEnd_(std::move(onEnd)), channels_(channels),
          rate_(rate) {
        block_.resize(blockFrames);
    }
    ~Stream() override {
        // A Stream destroyed from a callback runs on the loop thread, which already holds the
        // lock, so it detaches without taking it.
        if (pa_threaded_mainloop_in_thread(loop_)) {
            detach();
            return;
        }
        pa_threaded_mainloop_lock(loop_);
        detach();
        pa_threaded_mainloop_unlock(loop_);
    }

    static void onRead(pa_stream* s, size_t, void* userdata) { static_cast<Stream*>(userdata)->read(s); }

    // Flushes whatever is left short of a full block as one shorter block. For example, 2 channels
    // with 300 leftover samples give 150 frames, built from samples 0, 2, 4 and so on.
    void deliverPending() override {
        const bool inLoop = pa_threaded_mainloop_in_thread(loop_) != 0;
        if (!inLoop) pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            read(stream_);
            // After read(), fewer than blockFrames*channels_ samples remain, so frames is below
            // blockFrames. A trailing partial frame stays in pending_.
            const std::size_t frames = pending_.size() / channels_;
            if (frames > 0) {
                for (std::size_t i = 0; i < frames; ++i) block_[i] = pending_[i * channels_];
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
                if (handler_) handler_(block_.data(), frames, rate_);
            }
        }
        if (!inLoop) pa_threaded_mainloop_unlock(loop_);
    }

    // With the main-loop lock held, once the stream is ready: from now on its end is reported.
    void markStarted() { started_ = true; }

    // Signals first, so the start wait in openWatchedStream sees READY or a failure. An end is
    // reported only after markStarted, only for FAILED or TERMINATED, and at most once, because
    // started_ and onEnd_ are cleared first.
    static void onState(pa_stream* s, void* userdata) {
        auto* self = static_cast<Stream*>(userdata);
        pa_threaded_mainloop_signal(self->loop_, 0);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (!self->started_ || (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED)) return;
        self->started_ = false;
        StreamEndHandler fn = std::move(self->onEnd_);
        self->onEnd_ = nullptr;
        if (!fn) return;
        // A broken connection fails the context first and then each of its streams; a stream
        // killed alone (its source removed) leaves the context ready.
        pa_context* c = pa_stream_get_context(s);
        const bool serverGone = !c || !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
        // With no context, the reason text falls back to the connection-terminated error.
        const int code = c ? pa_context_errno(c) : PA_ERR_CONNECTIONTERMINATED;
        fn(serverGone ? AudioStreamEnd::serverLost : AudioStreamEnd::sourceLost, pa_strerror(code));
    }

private:
    // Both callbacks are cleared before disconnecting, so no callback reaches this object once it
    // is gone. The caller holds the lock or runs on the loop thread.
    void detach() {
        if (!stream_) return;
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // Moves every readable fragment into pending_, then hands out as many full blocks as fit.
    void read(pa_stream* s) {
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0) return;
            // A zero size means nothing is buffered, and nothing may be dropped.
            if (bytes == 0) break;
            // A null pointer with a nonzero size marks a hole. It is dropped without adding
            // samples.
            if (data) {
                const auto* f = static_cast<const float*>(data);
                pending_.insert(pending_.end(), f, f + bytes / sizeof(float));
            }
            pa_stream_drop(s);
        }
        // With 2 channels, a block takes 2*blockFrames samples. If 2.5 blocks' worth are pending,
        // the handler is called twice and the half block stays.
        const std::size_t need = blockFrames * channels_;
        std::size_t offset = 0;
        while (pending_.size() - offset >= need) {
            const float* frame = pending_.data() + offset;
            for (std::size_t i = 0; i < blockFrames; ++i) block_[i] = frame[i * channels_];
            offset += need;
            if (handler_) handler_(block_.data(), blockFrames, rate_);
        }
        if (offset) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    pa_threaded_mainloop* loop_;
    pa_stream* stream_;
    BlockHandler handler_;
    StreamEndHandler onEnd_;
    // Stays false until the stream has reached READY. This way a start that fails is reported only
    // through openWatchedStream's error and never through onEnd_.
    bool started_ = false;
    std::uint32_t channels_;
    double rate_;
    // Interleaved samples not yet delivered; between calls there is always less than one block's
    // worth.
    std::vector<float> pending_;
    std::vector<float> block_;
};

// ---- backend ---------------------------------------------------------------------------------

PulseAudioBackend::PulseAudioBackend(std::string server)
    : server_(std::move(server)), events_(std::make_unique<SerialExecutor>("pulse-device-events")) {
    // When the loop cannot start, it is freed and left null. The server-facing methods then fail
    // early instead of calling libpulse.
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

// The context is dropped under the lock before the loop thread stops. events_ is released only
// after the loop is stopped and freed.
PulseAudioBackend::~PulseAudioBackend() {
    if (loop_) {
        pa_threaded_mainloop_lock(loop_);
        dropContextLocked();
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    events_.reset();
}

void PulseAudioBackend::dropContextLocked() {
    // Does nothing when there is no context. Callbacks are unhooked before the disconnect, so the
    // dying context signals and notifies no one.
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

bool PulseAudioBackend::ensureConnectedLocked(std::string& error) {
    if (!loop_) {
        error = "Sound server main loop could not start";
        return false;
    }
    // Only a READY context is reused. Any other state, including a context that failed after the
    // server went away, is dropped and a new one connects; this is how the backend reconnects.
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    dropContextLocked();

    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Talvora");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.brennic.talvora");
    context_ = pa_context_new_with_proplist(api, "Talvora", props);
    pa_proplist_free(props);
    if (!context_) {
        error = "Could not create a sound server context";
        return false;
    }
    // The state callback only wakes waiters; the loop below reads the state itself.
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        loop_);
    // An empty server_ passes null, which lets libpulse find the address.
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
        0) {
        error = std::string("Cannot connect to the sound server: ") + pa_strerror(pa_context_errno(context_));
        dropContextLocked();
        return false;
    }
    {
        Deadline deadline(loop_, connectTimeoutSeconds);
        // Ends on READY, on a failed or terminated state, or at the deadline, whichever comes
        // first. Every exit except READY drops the context.
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(context_);
            if (st == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(st)) {
                error = std::string("Cannot connect to the sound server: ") + pa_strerror(pa_context_errno(context_));
                dropContextLocked();
                return false;
            }
            if (deadline.expired) {
                error = "Cannot connect to the sound server: no answer";
                dropContextLocked();
                return false;
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }
    // Runs on the loop thread with the lock held. It forwards only source events (for example, a
    // microphone plugged in) and server events (for example, a changed default source).
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* self) {
            const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            if (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SERVER)
                static_cast<PulseAudioBackend*>(self)->notifyDeviceListChanged();
        },
        this);
    pa_operation* op = pa_context_subscribe(
        context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    // The subscribe reply is not awaited. A subscription that fails still leaves a connected
    // context, only without change events.
    if (op) pa_operation_unref(op);
    return true;
}

void PulseAudioBackend::notifyDeviceListChanged() {
    // On the main-loop thread: hand over, listeners may query the server.
    events_->post([this] {
        // Listeners are copied under the mutex and called outside it, so a listener may add or
        // remove listeners without blocking on listenersMutex_.
        std::vector<std::function<void()>> fns;
        {
            std::lock_guard<std::mutex> lock(listenersMutex_);
            for (auto& [token, fn] : listeners_) fns.push_back(fn);
        }
        for (auto& fn : fns) fn();
    });
}

// Gives nullopt unless both queries finished: the server info supplies the default source name,
// and the list supplies the sources.
std::optional<std::vector<AudioSourceInfo>> PulseAudioBackend::listSources() {
    if (!loop_) return std::nullopt;
    pa_threaded_mainloop_lock(loop_);
    std::string error;
    std::optional<std::vector<AudioSourceInfo>> result;
    if (ensureConnectedLocked(error)) {
        ServerInfoResult server{loop_, {}, false};
        waitOperation(loop_, pa_context_get_server_info(context_, onServerInfo, &server));
        SourceListResult list{loop_, {}, false};
        waitOperation(loop_, pa_context_get_source_info_list(context_, onSourceInfo, &list));
        if (server.ok && list.done) {
            // An empty default name marks no source as default, not even one whose name is empty.
            for (auto& s : list.sources) s.isDefault = !server.defaultSource.empty() && s.name == server.defaultSource;
            result = std::move(list.sources);
        }
    }
    pa_threaded_mainloop_unlock(loop_);
    return result;
}

// With an index, asks for that source. Without one, reads the default source's name from the
// server and asks for it by name. Either way, the first reported source is the answer.
bool PulseAudioBackend::querySourceLocked(std::optional<std::uint32_t> index, AudioSourceInfo& out,
                                          std::string& error) {
    if (!ensureConnectedLocked(error)) return false;
    SourceListResult r{loop_, {}, false};
    if (index) {
        waitOperation(loop_, pa_context_get_source_info_by_index(context_, *index, onSourceInfo, &r));
    } else {
        ServerInfoResult server{loop_, {}, false};
        waitOperation(loop_, pa_context_get_server_info(context_, onServerInfo, &server));
        if (!server.ok) {
            error = "The sound server did not answer";
            return false;
        }
        if (server.defaultSource.empty()) {
            error = "The sound server has no default source";
            return false;
        }
        waitOperation(loop_,
                      pa_context_get_source_info_by_name(context_, server.defaultSource.c_str(), onSourceInfo, &r));
    }
    // Also covers a query that failed or timed out. For example, index 7 gives "No source with
    // index 7".
    if (r.sources.empty()) {
        error = index ? "No source with index " + std::to_string(*index) : "The default source is missing";
        return false;
    }
    out = r.sources.front();
    return true;
}

std::optional<AudioStreamFormat> PulseAudioBackend::sourceFormat(std::optional<std::uint32_t> index,
                                                                 std::string& error) {
    if (!loop_) {
        error = "Sound server main loop could not start";
        return std::nullopt;
    }
    pa_threaded_mainloop_lock(loop_);
    AudioSourceInfo info;
    const bool ok = querySourceLocked(index, info, error);
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return std::nullopt;
    // The source's own rate and channel count, the same values openWatchedStream records at.
    return AudioStreamFormat{static_cast<double>(info.sampleRate), info.channels};
}

std::unique_ptr<AudioInputStream> PulseAudioBackend::openStream(std::optional<std::uint32_t> index,
                                                                BlockHandler onBlock, std::string& error,
                                                                int& errorCode) {
    // With no end handler, onState returns before reporting anything, so this stream never reports
    // its end.
    return openWatchedStream(index, std::move(onBlock), nullptr, error, errorCode);
}

std::unique_ptr<AudioInputStream> PulseAudioBackend::openWatchedStream(std::optional<std::uint32_t> index,
                                                                       BlockHandler onBlock, StreamEndHandler onEnd,
                                                                       std::string& error, int& errorCode) {
    errorCode = 0;
    if (!loop_) {
        error = "Sound server main loop could not start";
        return nullptr;
    }
    pa_threaded_mainloop_lock(loop_);
    std::unique_ptr<AudioInputStream> result;
    AudioSourceInfo info;
    if (querySourceLocked(index, info, error)) {
        // Records at the source's own rate and channel count as native-endian float32, so read()
        // can use the bytes as floats directly.
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = info.sampleRate;
        spec.channels = static_cast<std::uint8_t>(info.channels);
        pa_channel_map map;
        pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_stream* s = pa_stream_new(context_, "Microphone", &spec, &map);
        if (!s) {
            errorCode = pa_context_errno(context_);
            error = std::string("Cannot create a record stream: ") + pa_strerror(errorCode);
        } else {
            auto stream = std::make_unique<Stream>(loop_, s, std::move(onBlock), std::move(onEnd), info.channels,
                                                   static_cast<double>(info.sampleRate));
            // The callbacks get the raw Stream pointer; detach clears them before the Stream is
            // freed.
            pa_stream_set_state_callback(s, &Stream::onState, stream.get());
            pa_stream_set_read_callback(s, &Stream::onRead, stream.get());
            pa_buffer_attr attr;
            // Setting every byte to 0xff makes every attribute -1, libpulse's value for letting
            // the server choose. Only fragsize is then set here.
            std::memset(&attr, 0xff, sizeof attr);
            // The server hands over every 20 ms, so that at the end of a hold no more than that
            // of what was said is still on its side; blocks are gathered here (see deliverPending).
            const auto fragmentFrames = std::max<std::uint32_t>(1, info.sampleRate / 50);
            attr.fragsize = static_cast<std::uint32_t>(fragmentFrames * info.channels * sizeof(float));
            // ADJUST_LATENCY lets fragsize set the server's latency. DONT_MOVE keeps the stream on
            // this source, so when the source goes away the stream fails instead of moving.
            auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
            if (pa_stream_connect_record(s, info.name.c_str(), &attr, flags) < 0) {
                errorCode = pa_context_errno(context_);
                error = std::string("Cannot start recording: ") + pa_strerror(errorCode);
            } else {
                Deadline deadline(loop_, connectTimeoutSeconds);
                pa_stream_state_t st;
                // onState signals every change, so this rechecks until the stream leaves CREATING
                // or the deadline passes.
                while ((st = pa_stream_get_state(s)) == PA_STREAM_CREATING && !deadline.expired)
                    pa_threaded_mainloop_wait(loop_);
                if (st == PA_STREAM_READY) {
                    // Marked while the lock is still held, so no state change can fall between the
                    // READY check and the start of end reporting.
                    stream->markStarted();
                    result = std::move(stream);
                } else {
                    errorCode = pa_context_errno(context_);
                    error = std::string("Cannot start recording: ") +
                            (st == PA_STREAM_CREATING ? "no answer" : pa_strerror(errorCode));
                }
            }
            // A stream that did not start is torn down by its destructor, outside the lock.
            if (!result) {
                pa_threaded_mainloop_unlock(loop_);
                stream.reset();
                return nullptr;
            }
        }
    }
    pa_threaded_mainloop_unlock(loop_);
    return result;
}

// Tokens start at 1 and only grow, so a removed token is not handed out again within int range.
int PulseAudioBackend::addDeviceListListener(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    const int token = nextToken_++;
    listeners_[token] = std::move(fn);
    return token;
}

void PulseAudioBackend::removeDeviceListListener(int token) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    // An unknown or already removed token is ignored.
    listeners_.erase(token);
}

int PulseAudioBackend::deviceListListenerCount() const {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    return static_cast<int>(listeners_.size());
}

AudioInputBackend& defaultAudioInputBackend() {
    // Built on the first call with an empty server address, so libpulse finds the server itself.
    // It is created once even if the first calls come at the same time, and it is destroyed at
    // exit.
    static PulseAudioBackend backend;
    return backend;
}

} // namespace talvora
