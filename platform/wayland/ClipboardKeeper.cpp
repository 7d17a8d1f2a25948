/*
 * Hands clipboard contents to a separate keeper process, and runs that keeper. The parent encodes
 * the snapshot into one message, spawns the program from keeperProgram() in a new session, and
 * writes the message to the keeper's standard input through a socket pair. The keeper reads its
 * input to end of file and decodes it. It then takes the clipboard through data control and
 * dispatches Wayland events until its source is cancelled. setKeeperProgram must be called before
 * handToKeeper to change what gets spawned.
 */
#include "platform/wayland/ClipboardKeeper.h"

#include "platform/wayland/DataControlDevice.h"
#include "platform/wayland/SelectionWriter.h"
#include "platform/wayland/WaylandClient.h"

#include <QByteArrayList>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>

extern char** environ;

namespace talvora::wayland {

namespace {

// Every message begins with this header, and decode rejects any input without it.
constexpr char magic[] = "talvora-clipboard 1\n";
// What the keeper takes at most: the bounds of a read of the user's contents.
constexpr std::size_t maxKeptBytes = 64u << 20;
// The keeper accepts no more types than the device reads from an owner, so whatever was read can
// be handed on.
constexpr std::size_t maxKeptTypes = DataControlDevice::maxTypesRead;

std::string& keeperProgram() {
    // By default this process's own executable is run again, through the proc link.
    static std::string path = "/proc/self/exe";
    return path;
}

// Each format as "<type bytes> <data bytes>\n<type><data>".
QByteArray encode(const ClipboardSnapshot& formats) {
    // Each format adds a header line with two sizes, then the type and its data. For example,
    // ("text/plain", "hi") adds "10 2\ntext/plainhi".
    QByteArray out(magic);
    for (const auto& [type, bytes] : formats) {
        const QByteArray name = type.toUtf8();
        out += QByteArray::number(name.size()) + ' ' + QByteArray::number(bytes.size()) + '\n';
        out += name;
        out += bytes;
    }
    return out;
}

std::optional<ClipboardSnapshot> decode(const QByteArray& in) {
    if (!in.startsWith(magic)) return std::nullopt;
    ClipboardSnapshot formats;
    qsizetype at = qsizetype(std::strlen(magic));
    while (at < in.size()) {
        const qsizetype eol = in.indexOf('\n', at);
        if (eol < 0) return std::nullopt;
        const QList<QByteArray> sizes = in.mid(at, eol - at).split(' ');
        bool ok1 = false, ok2 = false;
        const qsizetype nameSize = sizes.size() == 2 ? sizes[0].toLongLong(&ok1) : -1;
        const qsizetype dataSize = sizes.size() == 2 ? sizes[1].toLongLong(&ok2) : -1;
        // This rejects a bad size line, an empty type name, a negative data size, or a format that
        // runs past the end. A truncated message fails whole instead of yielding part of the
        // formats.
        if (!ok1 || !ok2 || nameSize <= 0 || dataSize < 0 || eol + 1 + nameSize + dataSize > in.size())
            return std::nullopt;
        formats.emplace_back(QString::fromUtf8(in.mid(eol + 1, nameSize)), in.mid(eol + 1 + nameSize, dataSize));
        at = eol + 1 + nameSize + dataSize;
        // The count is checked after adding, so one type over the limit fails the whole message.
        if (formats.size() > maxKeptTypes) return std::nullopt;
    }
    return formats;
}

bool sendAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a keeper that has gone return an error instead of raising
        // SIGPIPE here.
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte send counts as failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

} // namespace

void setKeeperProgram(const std::string& path) { keeperProgram() = path; }

bool handToKeeper(const ClipboardSnapshot& formats) {
    // These are the keeper's own limits, checked before spawning so that a message it would refuse
    // never starts a process.
    if (formats.empty() || formats.size() > maxKeptTypes) return false;
    const QByteArray message = encode(formats);
    if (std::size_t(message.size()) > maxKeptBytes) return false;
    int ends[2];
    // SOCK_CLOEXEC keeps both ends out of the spawned program. The dup2 then puts ends[1] on its
    // standard input without that flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the keeper outlives us, our terminal and our process group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const std::string program = keeperProgram();
    char name[] = "talvora", command[] = "keep-clipboard";
    char* argv[] = {name, command, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent drops its copy of the keeper's end. If the keeper dies, send then fails instead
    // of blocking.
    close(ends[1]);
    const bool ok = spawned == 0 && sendAll(ends[0], message);
    // Closing this end gives the keeper end of file, which ends its read loop.
    close(ends[0]);
    return ok;
}

bool isKeepClipboardCommand(int argc, char** argv) { return argc == 2 && std::strcmp(argv[1], "keep-clipboard") == 0; }

int runClipboardKeeper() {
    QByteArray in;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buffer, n);
        // 4096 bytes of slack allow for the header and size lines. Exit status 2 marks bad input,
        // and 1 marks no Wayland connection or no selection taken.
        if (std::size_t(in.size()) > maxKeptBytes + 4096) return 2;
    }
    const std::optional<ClipboardSnapshot> formats = decode(in);
    if (!formats || formats->empty()) return 2;
    WaylandClient client;
    if (!client.isOpen()) return 1;
    DataControlDevice device(client);
    std::unique_ptr<DataControlSource> source = device.take(ClipboardSelection::clipboard, *formats);
    if (!source) return 1;
    // Until another copy replaces ours, or the compositor goes.
    while (!source->cancelled())
        if (wl_display_dispatch(client.display()) < 0) break;
    // What a reader asked for last still reaches it.
    for (int i = 0; i < 500 && SelectionWriter::shared().inFlight() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above lasts at most 500 × 10 ms, five seconds, for writes already under way.
    return 0;
}

} // namespace talvora::wayland
