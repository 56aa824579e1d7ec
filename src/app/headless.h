#pragma once

// Recording without a window: the same capture, file and end texts as the window's, reported on
// standard error. No Qt here, so a headless run needs no display and loads no GUI plugin.

#include "app/exitstatus.h"
#include "app/statusline.h"
#include "capture/capturesession.h"
#include "capture/logtext.h"
#include "capture/recorder.h"
#include "capture/startoptions.h"
#include "capture/streamevents.h"
#include "net/listenaddress.h"
#include "record/dumpformat.h"
#include "record/rotatingwriter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// What a headless run records, and where.
struct HeadlessOptions
{
    bool multicast = true;
    std::uint16_t port = 5000;
    std::string group = "224.0.0.2";
    // Passed on to ReceiverSettings: the interface to join on (0: the routed one), the one sender.
    unsigned interfaceIndex = 0;
    // The interface as the user named it, for messages; empty: named by its index.
    std::string interfaceText;
    std::string source;
    // "-" is standard output.
    std::string file;
    DumpFormat format = DumpFormat::Raw;
    // None: until a stop signal.
    std::optional<std::chrono::milliseconds> duration;
    // Without it an existing file is refused; with it, replaced only once data arrives.
    bool overwrite = false;
    // Record only the payload of RTP datagrams.
    bool stripRtp = false;
    // The recording buffer's size (--buffer); tests may go below MinRecordBufferSize.
    std::size_t bufferSize = DefaultRecordBufferSize;
    // Files cut by the local clock and by size, and what of the recording is kept (see
    // RotationSettings). Not for standard output.
    std::optional<std::chrono::seconds> rotateEvery;
    std::optional<std::uint64_t> rotateSize;
    std::optional<unsigned> keep;
    std::optional<std::uint64_t> keepFree;
    std::optional<std::chrono::seconds> keepFor;
    // How often a log gets the status line; 0: never, only the events.
    std::chrono::seconds statusInterval{LogEveryIntervals};
    // Where /metrics is served; none: nowhere.
    std::optional<ListenAddress> metrics;
    // Every line on standard error a JSON object (LogRecord).
    bool jsonLog = false;
    // A second path of the same RTP stream, merged with the first (none: one path).
    std::optional<AlsoPath> also;
    std::chrono::milliseconds mergeWindow = DefaultMergeWindow;
};

// Records until SIGINT, SIGTERM or SIGHUP arrives (SIGHUP not when it was ignored at the start, as
// under nohup) or the duration has passed, then reports the end on statusFd as the window would,
// and returns the ExitStatus. The status line and every message go to statusFd; the recording
// goes to the file.
int RunHeadless(const HeadlessOptions &options, int statusFd = 2);

} // namespace halvorn
