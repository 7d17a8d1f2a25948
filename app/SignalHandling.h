#pragma once
// SIGTERM, SIGINT and SIGHUP (the terminal it runs in was closed) into the Qt event loop: the
// handler only writes the signal's number into a self-pipe; a socket notifier on the main thread
// reads it and emits terminationRequested, where ordinary code (logging, shutdown) may run.
// A SIGHUP that the process was started with ignored (nohup) stays ignored.

#include <QObject>

class QSocketNotifier;

namespace talvora {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one instance per process (a second one installs nothing).
    explicit TerminationSignals(QObject* parent = nullptr);
    // Puts back what each signal did before.
    ~TerminationSignals() override;

    bool isInstalled() const { return notifier_ != nullptr; }

signals:
    // Once per signal received; the number is SIGTERM, SIGINT or SIGHUP.
    void terminationRequested(int signalNumber);

private:
    void readPipe();
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace talvora
