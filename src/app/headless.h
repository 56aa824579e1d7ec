#pragma once

// Recording without a window: the same capture, file and end texts as the window's, reported on
// standard error. No Qt here, so a headless run needs no display and loads no GUI plugin.

#include "app/exitstatus.h"
#include "capture/capturesession.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace halvorn {

// What a headless run records, and where.
struct HeadlessOptions
{
    bool multicast = true;
    std::uint16_t port = 5000;
    std::string group = "224.0.0.2";
    // Passed on to ReceiverSettings: the interface to join on (0: the routed one), the one sender.
    unsigned interfaceIndex = 0;
    std::string source;
    // "-" is standard output.
    std::string file;
    // None: until a stop signal.
    std::optional<std::chrono::milliseconds> duration;
    // Without it an existing file is refused; with it, replaced only once data arrives.
    bool overwrite = false;
    // Record only the payload of RTP datagrams.
    bool stripRtp = false;
    // Tests may shrink it.
    std::size_t bufferSize = DefaultRecordBufferSize;
};

// The name the status line gives standard output.
inline constexpr const char *StandardOutputName = "standard output";

// Records until SIGINT, SIGTERM or SIGHUP arrives (SIGHUP not when it was ignored at the start, as
// under nohup) or the duration has passed, then reports the end on statusFd as the window would,
// and returns the ExitStatus. The status line and every message go to statusFd; the recording
// goes to the file.
int RunHeadless(const HeadlessOptions &options, int statusFd = 2);

// What a running capture has lost so far, for its status line.
struct LossFigures
{
    // Datagrams lost or skipped on this machine.
    std::uint64_t here = 0;
    // Datagrams missing from the stream before it arrived (gaps in RTP sequence numbers).
    std::uint64_t upstream = 0;
    std::uint64_t continuityErrors = 0;
    std::uint64_t syncErrors = 0;

    bool any() const { return here > 0 || upstream > 0 || continuityErrors > 0 || syncErrors > 0; }
};

// The status line: "NAME: 1,234,567 bytes in 00:01:05, 12.34 Mbit/s", and once anything was lost
// "; lost: 3 here, 45 upstream" with ", 12 continuity errors" and ", 1 sync error" when there
// are any. Hours are not wrapped.
// With columns > 0 the line is kept within columns - 1 characters (the last column stays empty so
// a terminal does not wrap): the name loses its start to "..." first (or goes altogether when not
// one character of it fits), then the figures their end.
std::string StatusLineText(const std::string &name, std::int64_t bytes, std::int64_t elapsedMs,
                           double bitsPerSecond, std::size_t columns = 0,
                           const LossFigures &loss = {});

} // namespace halvorn
