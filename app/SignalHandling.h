#pragma once
// SIGTERM and SIGINT into the Qt event loop: the handler only writes the signal's number into a
// self-pipe; a socket notifier on the main thread reads it and emits terminationRequested, where
// ordinary code (logging, shutdown) may run.

#include <QObject>

class QSocketNotifier;

namespace talvora {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one instance per process (a second one installs nothing).
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    bool isInstalled() const { return notifier_ != nullptr; }

signals:
    // Once per signal received; the number is SIGTERM or SIGINT.
    void terminationRequested(int signalNumber);

private:
    void readPipe();
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace talvora
