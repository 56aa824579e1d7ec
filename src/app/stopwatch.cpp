#include "app/stopwatch.h"
#include "net/wallclock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace halvorn {

namespace {

// Only the handler and the object that set it up use it; -1 when no run is watching.
volatile std::sig_atomic_t StopEventFd = -1;

void NoteStopSignal(int)
{
    // Nothing but a write here: the signal may land anywhere in the main thread.
    const int savedErrno = errno;
    const std::uint64_t one = 1;
    (void)write(StopEventFd, &one, sizeof one);
    errno = savedErrno;
}

} // namespace

StopWatch::StopWatch() : event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (event == -1) {
        creationError = errno;
        return;
    }
    StopEventFd = event;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = NoteStopSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(StopSignals); ++i) {
        sigaction(StopSignals[i], nullptr, &oldActions[i]);
        // Started under nohup the run is meant to outlive the terminal: keep ignoring the
        // hangup then.
        if (StopSignals[i] == SIGHUP && oldActions[i].sa_handler == SIG_IGN)
            continue;
        sigaction(StopSignals[i], &action, nullptr);
    }
    // A reader that goes away (a closed pipe, a dropped SSH session) must end the run as a
    // write fault with its message, not kill it silently.
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &oldPipeAction);
}

StopWatch::~StopWatch()
{
    if (event == -1)
        return;
    sigaction(SIGPIPE, &oldPipeAction, nullptr);
    for (std::size_t i = 0; i < std::size(StopSignals); ++i)
        sigaction(StopSignals[i], &oldActions[i], nullptr);
    StopEventFd = -1;
    close(event);
}

bool StopWatch::wait(std::chrono::steady_clock::duration timeout) const
{
    using namespace std::chrono;
    const auto ns = std::clamp<long long>(duration_cast<nanoseconds>(timeout).count(), 0,
                                          duration_cast<nanoseconds>(minutes(1)).count());
    const timespec limit = TimespecOf(ns);
    pollfd watched{event, POLLIN, 0};
    const int result = ppoll(&watched, 1, &limit, nullptr);
    if (result <= 0 || (watched.revents & POLLIN) == 0)
        return false;
    // Taken, so that the next signal is told apart from this one.
    std::uint64_t count = 0;
    (void)read(event, &count, sizeof count);
    return true;
}

} // namespace halvorn
