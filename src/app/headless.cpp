#include "app/headless.h"

#include "capture/dumpfile.h"
#include "capture/endtext.h"
#include "capture/rotatingwriter.h"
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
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

// Where the run tells what happens: a terminal as it is, a log with the time on every line.
class Log
{
public:
    explicit Log(int fd) : fd(fd), terminal(isatty(fd)) {}

    int descriptor() const { return fd; }
    bool onTerminal() const { return terminal; }

    // Each line of text on a line of its own; in a log each starts with the time, and the blank
    // lines that set paragraphs apart in a message box are left out.
    void lines(std::string_view text) const
    {
        if (terminal) {
            WriteAll(fd, std::string(text) + "\n");
            return;
        }
        const std::string stamp = Now() + " ";
        std::string stamped;
        while (!text.empty()) {
            const std::size_t end = std::min(text.find('\n'), text.size());
            if (end > 0)
                stamped += stamp + std::string(text.substr(0, end)) + "\n";
            text.remove_prefix(std::min(end + 1, text.size()));
        }
        WriteAll(fd, stamped);
    }
    void complain(const std::string &text) const { lines(MessagePrefix + text); }

private:
    static std::string Now()
    {
        const auto now = std::chrono::system_clock::now();
        const time_t seconds = std::chrono::system_clock::to_time_t(now);
        tm local{};
        localtime_r(&seconds, &local);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch() % std::chrono::seconds(1))
                            .count();
        return LogTimeText(local, static_cast<int>(ms));
    }

    int fd;
    bool terminal;
};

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

    // Waits up to timeout; true once a stop signal has arrived.
    bool wait(Clock::duration timeout) const
    {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        pollfd watched{event, POLLIN, 0};
        const int result = poll(&watched, 1, static_cast<int>(std::clamp<long long>(ms, 0, 60000)));
        return result > 0 && (watched.revents & POLLIN) != 0;
    }

private:
    int event;
    int creationError = 0;
    struct sigaction oldActions[std::size(StopSignals)];
    struct sigaction oldPipeAction;
};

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

// The status line on a terminal is rewritten in place; in a log it is a new line now and then,
// and while the stream is silent it gives way to the silence's own lines.
class StatusLine
{
public:
    StatusLine(const Log &log, std::string name) : log(log), name(std::move(name)) {}

    // The file being written, named from the next line on.
    void setName(std::string newName) { name = std::move(newName); }
    // A line of its own between two status lines: on a terminal it takes the status line's place,
    // which the next refresh draws again below it.
    void interrupt(const std::string &text)
    {
        if (log.onTerminal())
            WriteAll(log.descriptor(), "\r" + text + "\x1b[K\n");
        else
            log.lines(text);
    }

    // One interval has passed.
    void interval(std::int64_t bytes, Clock::duration elapsed, double bitsPerSecond, bool silent)
    {
        if (log.onTerminal())
            show(bytes, elapsed, bitsPerSecond);
        else if (++intervals % LogEveryIntervals == 0 && !silent)
            show(bytes, elapsed, bitsPerSecond);
    }
    // The last line, ended so that the messages after it start on their own line.
    void finish(std::int64_t bytes, Clock::duration elapsed, double bitsPerSecond)
    {
        show(bytes, elapsed, bitsPerSecond);
        if (log.onTerminal())
            WriteAll(log.descriptor(), "\n");
    }
    void show(std::int64_t bytes, Clock::duration elapsed, double bitsPerSecond)
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        const int fd = log.descriptor();
        if (log.onTerminal())
            WriteAll(fd, "\r" +
                             StatusLineText(name, bytes, ms, bitsPerSecond, TerminalColumns(fd)) +
                             "\x1b[K");
        else
            log.lines(StatusLineText(name, bytes, ms, bitsPerSecond));
    }

private:
    const Log &log;
    std::string name;
    int intervals = 0;
};

// Tells what became of the files since it last looked, and names the one being written.
void ReportFiles(FileProgress *files, StatusLine &status, const std::optional<unsigned> &keep)
{
    if (files == nullptr)
        return;
    for (const FileEvent &event : files->takeEvents())
        status.interrupt(event.kind == FileEvent::Closed
                             ? ClosedFileText(event.path, event.size)
                             : RemovedFileText(event.path, keep.value_or(0)));
    const std::string current = files->current();
    if (!current.empty())
        status.setName(current);
}

// What a run tells while it records, besides its status line.
struct RunReport
{
    const Log &log;
    StatusLine &status;
    StreamEvents &events;
    // When the recording is cut into files; null otherwise.
    FileProgress *files = nullptr;
    std::optional<unsigned> keep;
};

// Serves a running capture until a stop signal, the duration or a write fault ends it.
void WatchCapture(const CaptureSession &session, const StopWatch &stop,
                  std::optional<Clock::time_point> deadline, Clock::time_point started,
                  RunReport &report)
{
    Clock::time_point nextInterval = started + StatusInterval;
    Clock::time_point sampledAt = started;
    std::int64_t sampledBytes = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if ((deadline && now >= *deadline) || session.writeFailed())
            return;
        const CaptureCounts counts = session.counts();
        // The story is told in the log; a terminal shows the figures alone.
        for (const std::string &event : report.events.update(now, counts))
            if (!report.log.onTerminal())
                report.log.lines(event);
        ReportFiles(report.files, report.status, report.keep);
        if (now >= nextInterval) {
            report.status.interval(counts.bytes, now - started,
                                   BitsPerSecond(counts.bytes - sampledBytes, now - sampledAt),
                                   report.events.silent());
            sampledAt = now;
            sampledBytes = counts.bytes;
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
    // The log's times and the files' names follow TZ as it is now.
    tzset();
    const Log log(statusFd);

    RotationSettings rotation;
    rotation.pattern = options.file;
    rotation.every = options.rotateEvery;
    rotation.maxSize = options.rotateSize;
    rotation.keep = options.keep;
    rotation.overwrite = options.overwrite;
    if (toStandardOutput && rotation.cutting()) {
        log.complain("standard output cannot be cut into files");
        return ExitUsage;
    }
    RotatingWriter files(rotation, RawFormat());
    const std::string name = toStandardOutput
                                 ? std::string(StandardOutputName)
                                 : files.nameFirstFile(std::chrono::system_clock::now());

    // Refused before any socket is opened: nothing is touched by a run that cannot go on.
    if (!toStandardOutput && !options.overwrite && HoldsData(name)) {
        log.complain("'" + name + "' exists; use --overwrite to replace it");
        return ExitFileFault;
    }

    // Watching from the start, so a stop that comes while the socket is set up is not lost.
    const StopWatch stop;
    if (!stop.ready()) {
        // Short of descriptors: as when the socket itself cannot be created.
        log.complain(std::string("cannot watch for stop signals: ") + std::strerror(stop.error()));
        return ExitSocketFault;
    }

    // Declared first, so that they outlive the session's threads whatever happens.
    DumpFile standardOutput;
    RawWriter toStandardOutputWriter(standardOutput);
    // Its memory is ready before the socket can take a datagram.
    std::optional<CaptureSession> session;
    try {
        session.emplace(options.bufferSize);
    } catch (const std::bad_alloc &) {
        // Short of memory: like being short of descriptors, a resource the run cannot have.
        log.complain("cannot reserve " + GroupedNumber(options.bufferSize, ",") +
                     " bytes for the recording buffer: " + std::strerror(ENOMEM));
        return ExitSocketFault;
    }

    ReceiverSettings settings;
    settings.multicast = options.multicast;
    settings.portText = std::to_string(options.port);
    settings.addressText = options.group;
    settings.interfaceIndex = options.interfaceIndex;
    settings.sourceAddress = options.source;
    // Without a window nobody would notice a join that failed, only a file that stays empty.
    settings.joinFailureIsError = true;
    const ShowMessage show = [&log](const std::string &text) { log.complain(text); };
    if (!SocketStartup(show) || !SocketBind(settings, show)) {
        SocketCleanup();
        return ExitSocketFault;
    }

    if (toStandardOutput) {
        standardOutput.useDescriptor(STDOUT_FILENO);
    } else if (!files.openFirstFile(options.overwrite)) {
        log.complain("cannot create '" + name + "': " + std::strerror(files.error()));
        SocketCleanup();
        return ExitFileFault;
    }
    DatagramWriter &writer =
        toStandardOutput ? static_cast<DatagramWriter &>(toStandardOutputWriter) : files;

    StatusLine status(log, name);
    CaptureCounts counts;
    bool writeFault = false;
    Clock::duration elapsed{};
    {
        const Clock::time_point started = Clock::now();
        std::optional<Clock::time_point> deadline;
        if (options.duration)
            deadline = started + *options.duration;
        StreamEvents events(started);
        RunReport report{log, status, events, nullptr, std::nullopt};
        if (rotation.cutting()) {
            report.files = &files.progress();
            report.keep = rotation.keep;
        }
        StartWithStopSignalsBlocked(*session, writer);
        status.show(0, {}, 0);
        WatchCapture(*session, stop, deadline, started, report);
        elapsed = Clock::now() - started;

        // Everything received so far is written, synced and closed before the end is reported.
        session->requestStop();
        writeFault = !session->join();
        counts = session->counts();
        if (!log.onTerminal())
            for (const std::string &event : events.pendingLosses(counts))
                log.lines(event);
        // The last file, closed by the end of the capture.
        ReportFiles(report.files, status, rotation.keep);
    }
    SocketCleanup();

    // The end of the recording as a whole: its average rate.
    status.finish(counts.bytes, elapsed, BitsPerSecond(counts.bytes, elapsed));
    if (writeFault) {
        // Bytes that could not reach the file make it short: never report success then.
        std::string text = WriteFaultText;
        if (writer.error() != 0)
            text += std::string(": ") + std::strerror(writer.error());
        log.complain(text);
    }
    if (counts.bytes == 0) {
        log.lines(CaptureEndText(NoDataText, counts));
        writer.removeIfUnwritten();
    } else if (!writeFault) {
        log.lines(CaptureEndText(DumpFinishedText, counts));
    }
    return ExitStatusFor(writeFault, counts);
}

std::string LogTimeText(const tm &local, int milliseconds)
{
    char text[64];
    const std::size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    const long minutes = std::labs(offset) / 60;
    char rest[32];
    std::snprintf(rest, sizeof rest, ".%03d%c%02ld:%02ld", milliseconds, offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return std::string(text, length) + rest;
}

std::string ClosedFileText(const std::string &path, std::uint64_t size)
{
    return "closed " + path + ": " + GroupedNumber(size, ",") + " bytes";
}

std::string RemovedFileText(const std::string &path, unsigned keep)
{
    return "removed " + path + " (keeping the newest " + std::to_string(keep) + ")";
}

std::string DurationText(std::chrono::seconds duration)
{
    const std::int64_t total = std::max<std::int64_t>(duration.count(), 0);
    const std::string seconds = std::to_string(total % 60) + " s";
    if (total < 60)
        return seconds;
    const std::string minutes = std::to_string(total / 60 % 60) + " min " + seconds;
    if (total < 3600)
        return minutes;
    return std::to_string(total / 3600) + " h " + minutes;
}

std::string SilenceText(std::chrono::seconds silence)
{
    return "no datagrams for " + DurationText(silence);
}

std::string DatagramsAgainText(std::chrono::seconds silence, bool first)
{
    return std::string(first ? "first datagrams" : "datagrams again") + " after " +
           DurationText(silence);
}

std::string LossGrowthText(LossKind kind, std::uint64_t added, std::uint64_t total)
{
    std::string text = GroupedNumber(added, ",") + (added == 1 ? " datagram" : " datagrams");
    switch (kind) {
    case LossKind::QueueOverflow:
        text += " lost: the system's receive queue overflowed";
        break;
    case LossKind::BufferOverflow:
        text += " lost: the recording buffer was full";
        break;
    case LossKind::Oversized:
        text += " longer than " + std::to_string(MaxDatagramSize) + " bytes skipped";
        break;
    }
    return text + " (" + GroupedNumber(total, ",") + " in all)";
}

std::vector<std::string> StreamEvents::update(Clock::time_point now, const CaptureCounts &counts)
{
    std::vector<std::string> events;
    // Every datagram that reached this machine, taken or not, shows the stream is there.
    const std::uint64_t arrived =
        counts.datagrams + counts.queueOverflows + counts.bufferOverflows + counts.oversized;
    if (arrived != arrivals) {
        if (silence)
            events.push_back(DatagramsAgainText(
                std::chrono::round<std::chrono::seconds>(now - lastArrival), !arrivedYet));
        arrivals = arrived;
        arrivedYet = true;
        silence = false;
        lastArrival = now;
    } else if (!silence && now - lastArrival >= SilenceAfter) {
        silence = true;
        events.push_back(SilenceText(SilenceAfter));
        nextReminder = lastArrival + SilenceReminder;
    } else if (silence && now >= nextReminder) {
        events.push_back(
            SilenceText(std::chrono::round<std::chrono::seconds>(nextReminder - lastArrival)));
        // One reminder however long the pause between readings was.
        while (nextReminder <= now)
            nextReminder += SilenceReminder;
    }
    const std::vector<std::string> lost = losses(now, counts, true);
    events.insert(events.end(), lost.begin(), lost.end());
    return events;
}

std::vector<std::string> StreamEvents::pendingLosses(const CaptureCounts &counts)
{
    return losses(Clock::now(), counts, false);
}

std::vector<std::string> StreamEvents::losses(Clock::time_point now, const CaptureCounts &counts,
                                              bool whenDue)
{
    const std::uint64_t totals[] = {counts.queueOverflows, counts.bufferOverflows,
                                    counts.oversized};
    const LossKind kinds[] = {LossKind::QueueOverflow, LossKind::BufferOverflow,
                              LossKind::Oversized};
    std::vector<std::string> events;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        if (totals[i] <= toldLoss[i])
            continue;
        if (whenDue && toldLossAt[i] && now - *toldLossAt[i] < LossReportInterval)
            continue;
        events.push_back(LossGrowthText(kinds[i], totals[i] - toldLoss[i], totals[i]));
        toldLoss[i] = totals[i];
        toldLossAt[i] = now;
    }
    return events;
}

} // namespace halvorn
