#pragma once

// The stop signals of a run without a window (a recording or a replay): SIGINT, SIGTERM and
// SIGHUP turned into an event the main thread waits on, so a run ends cleanly at a safe point.

#include <signal.h>

#include <chrono>
#include <csignal>
#include <iterator>

namespace halvorn {

inline constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Turns the stop signals into a readable event for the length of a run, and puts the old handlers
// back after it. SIGHUP is left ignored when it was ignored at the start (under nohup), and
// SIGPIPE is ignored meanwhile, so a reader that goes away ends a run as a write fault.
class StopWatch
{
public:
    StopWatch();
    ~StopWatch();
    StopWatch(const StopWatch &) = delete;
    StopWatch &operator=(const StopWatch &) = delete;

    bool ready() const { return event != -1; }
    int error() const { return creationError; }

    // Waits up to timeout (to the nanosecond, as closely as the system's timers go); true once a
    // stop signal has arrived. A zero timeout only looks.
    bool wait(std::chrono::steady_clock::duration timeout) const;

private:
    int event;
    int creationError = 0;
    struct sigaction oldActions[std::size(StopSignals)];
    struct sigaction oldPipeAction;
};

} // namespace halvorn
