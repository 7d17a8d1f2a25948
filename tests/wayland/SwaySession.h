#pragma once
// A headless sway of the test's own (tests/harness/wayland/sway-session.sh), with the programs a
// test puts in front of it, all stopped when it goes.

#include "platform/wayland/WaylandClient.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryFile>
#include <memory>
#include <vector>

namespace talvora::test {

class SwaySession {
public:
    // Skips (check ok()) where sway is not installed or does not come up.
    // `config`: lines added to sway's configuration (a user's bindings).
    explicit SwaySession(const QString& layout = "us", const QByteArray& config = {});
    ~SwaySession();
    bool ok() const { return client_ && client_->isOpen(); }
    const QString& why() const { return why_; }
    wayland::WaylandClient& client() { return *client_; }
    // The Wayland socket's path, for another connection of the test's own.
    const QString& display() const { return display_; }
    // The environment of a native Wayland client of this sway.
    QProcessEnvironment clientEnvironment() const;
    // Starts a program in front (waits for the line "ready" when asked); kept until the end.
    QProcess* start(const QString& program, const QStringList& args, bool waitReady);
    // Runs a program to its end with the clients' environment; its exit status, or -1.
    int run(const QString& program, const QStringList& args, const QByteArray& input = {}, QByteArray* out = nullptr);
    QString swaymsg(const QStringList& args);
    // Ends sway while the test's connections are still open; true once it has ended.
    bool stopCompositor();

private:
    QProcess sway_;
    QString display_, ipc_, dir_, why_;
    QTemporaryFile config_;
    std::unique_ptr<wayland::WaylandClient> client_;
    std::vector<std::unique_ptr<QProcess>> programs_;
};

} // namespace talvora::test
