/*
 * Installs the self-pipe handlers once per process and keeps each signal's earlier action so the
 * destructor can put it back; readPipe drains every byte the handler wrote and emits one
 * terminationRequested per byte.
 */
#include "app/SignalHandling.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvora {

namespace {

// Both ends of a nonblocking Unix socket pair; they are -1 while no instance is installed, which
// is how a second constructor knows one already is.
int pipeFds[2] = {-1, -1};
const int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int handledCount = sizeof(handledSignals) / sizeof(handledSignals[0]);
struct sigaction previousActions[handledCount];

void onSignal(int signalNumber) {
    // The write may change errno, and the code the signal interrupted may be about to read it, so
    // it is put back.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    (void)!::write(pipeFds[1], &byte, 1);
    errno = saved;
}

// Started with SIGHUP ignored (nohup): the user asked it to outlive the terminal.
bool keepsInheritedDisposition(int signalNumber, const struct sigaction& inherited) {
    return signalNumber == SIGHUP && inherited.sa_handler == SIG_IGN;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (pipeFds[0] >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeFds) != 0) {
        pipeFds[0] = pipeFds[1] = -1;
        return;
    }
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < handledCount; ++i) {
        ::sigaction(handledSignals[i], nullptr, &previousActions[i]);
        if (!keepsInheritedDisposition(handledSignals[i], previousActions[i]))
            ::sigaction(handledSignals[i], &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals() {
    if (!notifier_) return;
    for (int i = 0; i < handledCount; ++i) ::sigaction(handledSignals[i], &previousActions[i], nullptr);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void TerminationSignals::readPipe() {
    // The socket is nonblocking, so the loop stops once every pending byte is taken rather than
    // waiting for more.
    unsigned char byte = 0;
    while (::read(pipeFds[0], &byte, 1) == 1) emit terminationRequested(byte);
}

} // namespace talvora
