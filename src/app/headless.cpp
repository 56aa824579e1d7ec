#include "app/headless.h"

#include "app/statusline.h"
#include "app/stopwatch.h"
#include "capture/datagramwriter.h"
#include "capture/dumpfile.h"
#include "capture/endtext.h"
#include "capture/udpreceiver.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>

namespace halvorn {

namespace {

using Clock = std::chrono::steady_clock;

// How soon a failed write stops the recording, as the window's loop would.
constexpr auto WriteFaultCheck = std::chrono::milliseconds(100);

// Whether writing to path would replace something it holds: true for a regular file or a block
// device; false for a pipe or a character device (/dev/null, a terminal), which nothing is lost
// in, and for a path that does not exist.
bool HoldsData(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

// Starts the capture's threads with the stop signals blocked, so only the main thread (waiting on
// the event) takes them and the capture's own waits and writes are never interrupted.
void StartWithStopSignalsBlocked(CaptureSession &session, DatagramWriter &writer)
{
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (const int signal : StopSignals)
        sigaddset(&stopSet, signal);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSet, &previous);
    session.start(UdpSocket, writer);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Serves a running capture until a stop signal, the duration or a write fault ends it.
void WatchCapture(const CaptureSession &session, const StopWatch &stop,
                  std::optional<Clock::time_point> deadline, Clock::time_point started,
                  StatusLine &status)
{
    Clock::time_point nextInterval = started + StatusInterval;
    Clock::time_point sampledAt = started;
    std::int64_t sampledBytes = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if ((deadline && now >= *deadline) || session.writeFailed())
            return;
        if (now >= nextInterval) {
            const std::int64_t bytes = session.counts().bytes;
            status.interval(bytes, now - started,
                            BitsPerSecond(bytes - sampledBytes, now - sampledAt));
            sampledAt = now;
            sampledBytes = bytes;
            // After a long pause (a stopped process) the next interval starts afresh.
            nextInterval = std::max(nextInterval + StatusInterval, now + StatusInterval / 2);
        }
        Clock::time_point until = std::min(nextInterval, now + WriteFaultCheck);
        if (deadline)
            until = std::min(until, *deadline);
        if (stop.wait(until - now))
            return;
    }
}

int ExitStatusFor(bool writeFault, const CaptureCounts &counts)
{
    if (writeFault)
        return ExitFileFault;
    if (counts.bytes == 0)
        return ExitNoData;
    return counts.complete() ? ExitComplete : ExitIncomplete;
}

} // namespace

int RunHeadless(const HeadlessOptions &options, int statusFd)
{
    const bool toStandardOutput = options.file == "-";
    const std::string name = toStandardOutput ? std::string(StandardOutputName) : options.file;

    // Refused before any socket is opened: nothing is touched by a run that cannot go on.
    if (!toStandardOutput && !options.overwrite && HoldsData(options.file)) {
        Complain(statusFd, "'" + options.file + "' exists; use --overwrite to replace it");
        return ExitFileFault;
    }

    // Watching from the start, so a stop that comes while the socket is set up is not lost.
    const StopWatch stop;
    if (!stop.ready()) {
        // Short of descriptors: as when the socket itself cannot be created.
        Complain(statusFd,
                 std::string("cannot watch for stop signals: ") + std::strerror(stop.error()));
        return ExitSocketFault;
    }

    // Declared first, so that it outlives the session's threads whatever happens.
    DumpFile file;
    const std::unique_ptr<DatagramWriter> writer = MakeDatagramWriter(options.format, file);
    // Its memory is ready before the socket can take a datagram.
    CaptureSession session(options.bufferSize);

    ReceiverSettings settings;
    settings.multicast = options.multicast;
    settings.portText = std::to_string(options.port);
    settings.addressText = options.group;
    settings.interfaceIndex = options.interfaceIndex;
    settings.interfaceText = options.interfaceText;
    settings.sourceAddress = options.source;
    // Without a window nobody would notice a join that failed, only a file that stays empty.
    settings.joinFailureIsError = true;
    // Nobody is there to try again: the message must say what to fix ("Address already in use").
    settings.faultsNameReason = true;
    const ShowMessage show = [statusFd](const std::string &text) { Complain(statusFd, text); };
    if (!SocketStartup(show, true) || !SocketBind(settings, show)) {
        SocketCleanup();
        return ExitSocketFault;
    }
    // Said once, before any loss it may cause: the remedy is the administrator's.
    if (const std::size_t granted = ReceiveBufferGranted(UdpSocket);
        granted != 0 && granted < ReceiveBufferRequest)
        Complain(statusFd, ReceiveBufferShortText(granted));

    if (toStandardOutput) {
        file.useDescriptor(STDOUT_FILENO);
    } else if (!file.open(options.file, options.overwrite)) {
        Complain(statusFd, "cannot create '" + options.file + "': " + std::strerror(file.error()));
        SocketCleanup();
        return ExitFileFault;
    }

    StatusLine status(statusFd, name);
    CaptureCounts counts;
    bool writeFault = false;
    Clock::duration elapsed{};
    {
        const Clock::time_point started = Clock::now();
        std::optional<Clock::time_point> deadline;
        if (options.duration)
            deadline = started + *options.duration;
        StartWithStopSignalsBlocked(session, *writer);
        status.show(0, {}, 0);
        WatchCapture(session, stop, deadline, started, status);
        elapsed = Clock::now() - started;

        // Everything received so far is written, synced and closed before the end is reported.
        session.requestStop();
        writeFault = !session.join();
        counts = session.counts();
    }
    SocketCleanup();

    // The end of the recording as a whole: its average rate.
    status.finish(counts.bytes, elapsed, BitsPerSecond(counts.bytes, elapsed));
    if (writeFault) {
        // Bytes that could not reach the file make it short: never report success then.
        std::string text = WriteFaultText;
        if (file.error() != 0)
            text += std::string(": ") + std::strerror(file.error());
        Complain(statusFd, text);
    }
    if (counts.bytes == 0) {
        WriteAll(statusFd, CaptureEndText(NoDataText, counts) + "\n");
        file.removeIfUnwritten();
    } else if (!writeFault) {
        WriteAll(statusFd, CaptureEndText(DumpFinishedText, counts) + "\n");
    }
    return ExitStatusFor(writeFault, counts);
}

} // namespace halvorn
