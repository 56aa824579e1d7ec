#include "app/sessionsignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace halvorn {

namespace {

int SignalPipe[2] = {-1, -1};
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnEndingSignal(int number)
{
    const int savedErrno = errno;
    const char byte = static_cast<char>(number);
    // Only async-signal-safe work here; a full pipe already holds a wake-up.
    (void)write(SignalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

SessionSignals::SessionSignals(QObject *parent) : QObject(parent)
{
    if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SessionSignals::readPipe);

    struct sigaction action = {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume, so no code of the capture needs to retry for them.
    action.sa_flags = SA_RESTART;
    for (const int number : EndingSignals)
        sigaction(number, &action, nullptr);
}

SessionSignals::~SessionSignals()
{
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    for (const int number : EndingSignals)
        sigaction(number, &standard, nullptr);
    if (SignalPipe[0] != -1) {
        close(SignalPipe[0]);
        close(SignalPipe[1]);
        SignalPipe[0] = SignalPipe[1] = -1;
    }
}

void SessionSignals::readPipe()
{
    char bytes[16];
    while (read(SignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    emit sessionEnding();
}

} // namespace halvorn
