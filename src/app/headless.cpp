#include "app/headless.h"

#include "capture/dumpfile.h"
#include "capture/endtext.h"
#include "capture/udpreceiver.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string_view>

namespace halvorn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *MessagePrefix = "halvorn: ";
// The rate is measured over this interval, and a terminal's line refreshed as often.
constexpr auto StatusInterval = std::chrono::seconds(1);
// A log gets a line every this many intervals: often enough to see progress, rarely enough
// to stay readable over hours.
constexpr int LogEveryIntervals = 10;
// How soon a failed write stops the recording, as the window's loop would.
constexpr auto WriteFaultCheck = std::chrono::milliseconds(100);

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Whole, or as much as the descriptor takes: a status that cannot be shown must not stop the
// recording.
void WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t done = write(fd, text.data(), text.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(done));
    }
}

void Complain(int fd, const std::string &text)
{
    WriteAll(fd, MessagePrefix + text + "\n");
}

// Whether writing to path would replace something it holds: true for a regular file or a block
// device; false for a pipe or a character device (/dev/null, a terminal), which nothing is lost
// in, and for a path that does not exist.
bool HoldsData(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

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

// Turns the stop signals into a readable event for the length of a run, and puts the old handlers
// back after it.
class StopWatch
{
public:
    StopWatch() : event(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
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
            // Started under nohup the recording is meant to outlive the terminal: keep ignoring
            // the hangup then.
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
    ~StopWatch()
    {
        if (event == -1)
            return;
        sigaction(SIGPIPE, &oldPipeAction, nullptr);
        for (std::size_t i = 0; i < std::size(StopSignals); ++i)
            sigaction(StopSignals[i], &oldActions[i], nullptr);
        StopEventFd = -1;
        close(event);
    }
    StopWatch(const StopWatch &) = delete;
    StopWatch &operator=(const StopWatch &) = delete;

    bool ready() const { return event != -1; }
    int error() const { return creationError; }

    // Waits up to timeout; true when a stop signal has arrived since the last call that said so.
    bool wait(Clock::duration timeout) const
    {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        pollfd watched{event, POLLIN, 0};
        const int result = poll(&watched, 1, static_cast<int>(std::clamp<long long>(ms, 0, 60000)));
        if (result <= 0 || (watched.revents & POLLIN) == 0)
            return false;
        // Taken, so that the next signal is told apart from this one.
        std::uint64_t count = 0;
        (void)read(event, &count, sizeof count);
        return true;
    }

private:
    int event;
    int creationError = 0;
    struct sigaction oldActions[std::size(StopSignals)];
    struct sigaction oldPipeAction;
};

// Starts the capture's threads with the stop signals blocked, so only the main thread (waiting on
// the event) takes them and the capture's own waits and writes are never interrupted.
void StartWithStopSignalsBlocked(CaptureSession &session, DumpFile &file)
{
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (const int signal : StopSignals)
        sigaddset(&stopSet, signal);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSet, &previous);
    session.start(UdpSocket, file);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Characters, as a terminal counts them closely enough: UTF-8 continuation bytes take no column.
bool StartsCharacter(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

std::size_t Columns(std::string_view text)
{
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), StartsCharacter));
}

// The first count characters of text.
std::string_view Head(std::string_view text, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        if (StartsCharacter(text[end]) && seen++ == count)
            break;
    }
    return text.substr(0, end);
}

// The last count characters of text.
std::string_view Tail(std::string_view text, std::size_t count)
{
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0 && seen < count;) {
        if (StartsCharacter(text[--start]))
            ++seen;
    }
    return text.substr(start);
}

std::string TwoDigits(std::int64_t value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string ElapsedText(std::int64_t elapsedMs)
{
    const std::int64_t seconds = std::max<std::int64_t>(elapsedMs, 0) / 1000;
    return TwoDigits(seconds / 3600) + ":" + TwoDigits(seconds / 60 % 60) + ":" +
           TwoDigits(seconds % 60);
}

// Built from integers, so the decimal point is a point whatever the locale.
std::string RateText(double bitsPerSecond)
{
    const auto hundredths = std::llround(std::max(bitsPerSecond, 0.0) / 1e4);
    return std::to_string(hundredths / 100) + "." + TwoDigits(hundredths % 100) + " Mbit/s";
}

std::size_t TerminalColumns(int fd)
{
    winsize size;
    if (ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

double BitsPerSecond(std::int64_t bytes, Clock::duration elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds : 0;
}

// The status line on a terminal is rewritten in place; in a log it is a new line now and then.
class StatusLine
{
public:
    StatusLine(int fd, std::string name) : fd(fd), name(std::move(name)), terminal(isatty(fd)) {}

    // One interval has passed.
    void interval(std::int64_t bytes, Clock::duration elapsed, double bitsPerSecond)
    {
        if (terminal || ++intervals % LogEveryIntervals == 0)
            show(bytes, elapsed, bitsPerSecond);
    }
    // The last line, ended so that the messages after it start on their own line.
    void finish(std::int64_t bytes, Clock::duration elapsed, double bitsPerSecond)
    {
        show(bytes, elapsed, bitsPerSecond);
        if (terminal)
            WriteAll(fd, "\n");
    }
    void show(std::int64_t bytes, Clock::duration elapsed, double bitsPerSecond)
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        if (terminal)
            WriteAll(fd, "\r" +
                             StatusLineText(name, bytes, ms, bitsPerSecond, TerminalColumns(fd)) +
                             "\x1b[K");
        else
            WriteAll(fd, StatusLineText(name, bytes, ms, bitsPerSecond) + "\n");
    }

private:
    int fd;
    std::string name;
    bool terminal;
    int intervals = 0;
};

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

std::string StatusLineText(const std::string &name, std::int64_t bytes, std::int64_t elapsedMs,
                           double bitsPerSecond, std::size_t columns)
{
    const std::string figures =
        GroupedNumber(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)), ",") +
        " bytes in " + ElapsedText(elapsedMs) + ", " + RateText(bitsPerSecond);
    const std::string line = name + ": " + figures;
    if (columns == 0 || Columns(line) < columns)
        return line;
    const std::size_t limit = columns - 1;
    const std::size_t figuresWidth = Columns(figures) + 2;
    constexpr std::string_view Ellipsis = "...";
    // At least one character of the name after the ellipsis, or no name at all.
    if (limit >= figuresWidth + Ellipsis.size() + 1)
        return std::string(Ellipsis) +
               std::string(Tail(name, limit - figuresWidth - Ellipsis.size())) + ": " + figures;
    return std::string(Head(figures, limit));
}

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
    // Its memory is ready before the socket can take a datagram.
    CaptureSession session(options.bufferSize);

    ReceiverSettings settings;
    settings.multicast = options.multicast;
    settings.portText = std::to_string(options.port);
    settings.addressText = options.group;
    settings.interfaceIndex = options.interfaceIndex;
    settings.sourceAddress = options.source;
    // Without a window nobody would notice a join that failed, only a file that stays empty.
    settings.joinFailureIsError = true;
    const ShowMessage show = [statusFd](const std::string &text) { Complain(statusFd, text); };
    if (!SocketStartup(show) || !SocketBind(settings, show)) {
        SocketCleanup();
        return ExitSocketFault;
    }

    if (toStandardOutput) {
        file.useDescriptor(STDOUT_FILENO);
    } else if (!file.open(options.file, options.overwrite)) {
        // EEXIST: a file appeared since the check above; it is refused all the same.
        Complain(statusFd,
                 file.error() == EEXIST
                     ? "'" + options.file + "' exists; use --overwrite to replace it"
                     : "cannot create '" + options.file + "': " + std::strerror(file.error()));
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
        StartWithStopSignalsBlocked(session, file);
        status.show(0, {}, 0);
        WatchCapture(session, stop, deadline, started, status);
        elapsed = Clock::now() - started;

        // Everything received so far is written, synced and closed before the end is reported.
        session.requestStop();
        while (!session.finished()) {
            // A slow disk can hold the end up; a stop signal meanwhile is answered, not ignored.
            if (stop.wait(WriteFaultCheck))
                Complain(statusFd, StillWritingText(toStandardOutput ? name : "'" + name + "'"));
        }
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
