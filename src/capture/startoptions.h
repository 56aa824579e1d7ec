#pragma once

// What a run is asked to do, as the command line says it, in the forms the runs take: read by the
// start-up, the window, a headless run and a replay alike. No Qt here.

#include "capture/playoptions.h"
#include "capture/recorder.h"
#include "net/listenaddress.h"
#include "net/udpreceiver.h"

#include <chrono>
#include <optional>
#include <string>

namespace halvorn {

// How often a headless run's log gets the status line unless --status-interval says otherwise.
inline constexpr std::chrono::seconds DefaultStatusInterval{10};

// A recording, the window's or a headless one.
struct RecordingOptions
{
    // The first path. With --interface named but not there yet, its index is 0 and the receiver
    // looks for it again when it joins.
    ReceiverSettings receiver;
    // The file (rotation.pattern; "-" is standard output, --headless only), how it is cut and
    // kept, its format, the recording buffer and a second path.
    RecordingSettings settings;
    // None: until stopped.
    std::optional<std::chrono::milliseconds> duration;
    // Where /metrics is served; none: nowhere.
    std::optional<ListenAddress> metrics;
    // A headless run's log: the status line this often (0: events only), and every line a JSON
    // object (LogRecord) or text.
    std::chrono::seconds statusInterval = DefaultStatusInterval;
    bool jsonLog = false;
};

// Which settings the command line named. For the others the window keeps its own (the ones it
// saved), whatever the options hold for them.
struct NamedOptions
{
    bool port = false;
    bool multicast = false; // --group or --unicast
    bool group = false;
    bool file = false;
    bool buffer = false;
    bool statusInterval = false;
};

// Everything the command line says.
struct StartOptions
{
    bool help = false, version = false, headless = false, start = false;
    RecordingOptions recording;
    // Sending a recording instead (--play): no window, no receiving.
    std::optional<PlayOptions> play;
    std::string playTo; // --to as given
    NamedOptions named;
};

} // namespace halvorn
