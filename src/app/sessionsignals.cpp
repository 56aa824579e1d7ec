#include "app/sessionsignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

namespace halvorn {

namespace {

int SignalPipe[2] = {-1, -1};
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The dispositions found at start, put back at the end.
struct sigaction OldActions[std::size(EndingSignals)];
struct sigaction OldPipeAction;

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
    // A dump that is a pipe whose reader has gone away must end the capture with "file write
    // fault", not kill the program without a word.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &OldPipeAction);

    if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &SessionSignals::readPipe);

    struct sigaction action = {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume, so no code of the capture needs to retry for them.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(EndingSignals); ++i) {
        sigaction(EndingSignals[i], nullptr, &OldActions[i]);
        // Started under nohup the program is meant to outlive the terminal: keep ignoring the
        // hangup then.
        if (EndingSignals[i] == SIGHUP && OldActions[i].sa_handler == SIG_IGN)
            continue;
        sigaction(EndingSignals[i], &action, nullptr);
    }
}

SessionSignals::~SessionSignals()
{
    if (SignalPipe[0] != -1) {
        for (std::size_t i = 0; i < std::size(EndingSignals); ++i)
            sigaction(EndingSignals[i], &OldActions[i], nullptr);
        close(SignalPipe[0]);
        close(SignalPipe[1]);
        SignalPipe[0] = SignalPipe[1] = -1;
    }
    sigaction(SIGPIPE, &OldPipeAction, nullptr);
}

void SessionSignals::readPipe()
{
    char bytes[16];
    while (read(SignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    emit sessionEnding();
}

} // namespace halvorn
