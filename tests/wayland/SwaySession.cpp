/*
 * Runs a headless sway through the harness script, connects a Wayland client to it, and starts or
 * runs other programs with an environment that points at that sway. The constructor sets why_ and
 * returns early at each failure, which leaves ok() false. The script's standard output must carry
 * KEY=value lines, of which WAYLAND_DISPLAY, SWAYSOCK and SWAY_DIR are kept. Programs from start()
 * stay in programs_ until destruction, which ends them before the client and then sway. Closing
 * sway's write channel is what ends sway, both in the destructor and in stopCompositor().
 */
#include "wayland/SwaySession.h"

#include "support/Harness.h"

#include <QFile>
#include <QStandardPaths>

namespace talvora::test {

SwaySession::SwaySession(const QString& layout, const QByteArray& config) {
    if (QStandardPaths::findExecutable("sway").isEmpty()) {
        why_ = "sway is not installed";
        return;
    }
    sway_.setProgram(QString::fromStdString((sourceDir() / "tests/harness/wayland/sway-session.sh").string()));
    QStringList args{layout};
    if (!config.isEmpty()) {
        // The configuration goes to a temporary file that must be fully written and flushed before
        // the script reads it.
        if (!config_.open() || config_.write(config) != config.size() || !config_.flush()) {
            why_ = "cannot write sway's configuration lines";
            return;
        }
        // Readable by other users too, so that a process running as another user can read it.
        config_.setPermissions(config_.permissions() | QFileDevice::ReadOther);
        args << config_.fileName();
    }
    sway_.setArguments(args);
    sway_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sway_.start();
    QByteArray lines;
    const bool up = waitUntil(
        [&] {
            lines += sway_.readAllStandardOutput();
            // Waits until SWAY_DIR= has arrived and the output ends in a newline, so the last line
            // read is whole.
            return lines.contains("SWAY_DIR=") && lines.endsWith('\n');
        },
        20);
    if (!up) {
        why_ = "headless sway did not come up";
        return;
    }
    // Lines without '=' are skipped; of the others, only the three known keys are kept.
    for (const QByteArray& line : lines.split('\n')) {
        const int eq = line.indexOf('=');
        if (eq < 0) continue;
        const QString key = QString::fromUtf8(line.left(eq)), value = QString::fromUtf8(line.mid(eq + 1));
        if (key == "WAYLAND_DISPLAY") display_ = value;
        if (key == "SWAYSOCK") ipc_ = value;
        if (key == "SWAY_DIR") dir_ = value;
    }
    client_ = std::make_unique<wayland::WaylandClient>(display_.toUtf8().constData());
    if (!client_->isOpen()) why_ = "cannot connect to the headless sway";
}

SwaySession::~SwaySession() {
    for (auto& p : programs_) {
        p->terminate();
        // Each program gets 3 s after terminate() before it is killed.
        if (!p->waitForFinished(3000)) p->kill(), p->waitForFinished(1000);
    }
    programs_.clear();
    client_.reset();
    // Programs and the client go first; closing the write channel is what makes sway end, and it
    // is killed after 5 s.
    sway_.closeWriteChannel();
    if (!sway_.waitForFinished(5000)) sway_.kill(), sway_.waitForFinished(1000);
}

QProcessEnvironment SwaySession::clientEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WAYLAND_DISPLAY", display_);
    env.insert("SWAYSOCK", ipc_);
    env.insert("QT_QPA_PLATFORM", "wayland");
    env.insert("GDK_BACKEND", "wayland");
    // DISPLAY is removed so toolkits cannot fall back to X11.
    env.remove("DISPLAY");
    return env;
}

QProcess* SwaySession::start(const QString& program, const QStringList& args, bool waitReady) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(clientEnvironment());
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(program, args);
    QProcess* raw = p.get();
    programs_.push_back(std::move(p));
    if (waitReady) {
        QByteArray out;
        waitUntil([&] { return (out += raw->readAllStandardOutput()).contains("ready"); }, 15);
    }
    return raw;
}

int SwaySession::run(const QString& program, const QStringList& args, const QByteArray& input, QByteArray* out) {
    QProcess p;
    p.setProcessEnvironment(clientEnvironment());
    p.start(program, args);
    if (!p.waitForStarted(5000)) return -1;
    // A null input, the default, writes nothing; either way the write channel is closed so the
    // program sees end of input.
    if (!input.isNull()) p.write(input);
    p.closeWriteChannel();
    // wl-copy stays behind to serve the selection: its foreground part ends at once. The main
    // loop runs meanwhile, so a selection of this process is served to the program.
    if (!waitUntil([&] { return p.state() == QProcess::NotRunning; }, 10)) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    if (out) *out = p.readAllStandardOutput();
    // A crash or a kill gives -1 instead of an exit code.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool SwaySession::stopCompositor() {
    sway_.closeWriteChannel();
    return waitUntil([&] { return sway_.state() == QProcess::NotRunning; }, 10);
}

QString SwaySession::swaymsg(const QStringList& args) {
    QByteArray out;
    // The exit status is ignored: whatever swaymsg printed is returned, empty if it could not
    // start.
    run("swaymsg", args, {}, &out);
    return QString::fromUtf8(out);
}

} // namespace talvora::test
