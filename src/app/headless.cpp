#include "app/headless.h"

#include "app/exposition.h"
#include "app/metricsserver.h"
#include "app/statusline.h"
#include "app/stopwatch.h"
#include "capture/endtext.h"
#include "capture/findinglog.h"
#include "capture/pathsettings.h"
#include "capture/recorder.h"
#include "capture/telemetry.h"
#include "net/udpreceiver.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>

namespace halvorn {

namespace {

using Clock = std::chrono::steady_clock;

// How soon a failed write stops the recording, as the window's loop would.
constexpr auto WriteFaultCheck = std::chrono::milliseconds(100);

// Starts the capture's threads with the stop signals blocked, so only the main thread (waiting on
// the event) takes them and the capture's own waits and writes are never interrupted.
void StartWithStopSignalsBlocked(Recorder &recording)
{
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (const int signal : StopSignals)
        sigaddset(&stopSet, signal);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSet, &previous);
    recording.start();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LogRecord FileRecord(const FileEvent &event, const RotationSettings &rotation)
{
    if (event.kind == FileEvent::Closed)
        return LogRecord{"file_closed", ClosedFileText(event.path, event.size), {}}
            .with("file", event.path)
            .with("size_bytes", event.size);
    const std::string rule = RetentionRuleText(event.rule, rotation);
    return LogRecord{"file_removed", RemovedFileText(event.path, event.size, rule), {}}
        .with("file", event.path)
        .with("size_bytes", event.size)
        .with("rule", rule);
}

// A finding's line with its count, named as the metric that totals it (without "_total").
LogRecord FindingRecord(const FindingLine &line)
{
    struct Names
    {
        const char *event;
        const char *count;
    };
    static constexpr Names ByKind[FindingKinds] = {
        {"rtp_gap", "stream_missing_datagrams"},
        {"continuity_errors", "stream_continuity_errors"},
        {"sync_errors", "stream_sync_errors"},
        {"new_senders", "new_senders"},
        {"encoder_restart", "stream_encoder_restarts"},
    };
    const Names &names = ByKind[static_cast<std::size_t>(line.kind)];
    LogRecord record{names.event, line.text(), {}};
    record.with(names.count, line.count).with("first", line.first);
    if (line.kind == FindingKind::NewSender) {
        // As the text names them: "127.0.0.2:4000, [2001:db8::1]:4001".
        std::string senders;
        for (const Sender &sender : line.senders)
            senders += (senders.empty() ? "" : ", ") + SenderText(sender);
        record.with("senders", senders);
    }
    return record;
}

// Tells what became of the files since it last looked, and names the one being written.
void ReportFiles(FileProgress *files, StatusLine &status, const RotationSettings &rotation,
                 Telemetry &telemetry)
{
    if (files == nullptr)
        return;
    for (const FileEvent &event : files->takeEvents()) {
        status.interrupt(FileRecord(event, rotation));
        if (event.kind == FileEvent::Closed)
            telemetry.fileClosed();
        else
            telemetry.fileRemoved();
    }
    const std::string current = files->current();
    if (!current.empty())
        status.setName(current);
}

LossFigures Loss(const CaptureSession &session, const CaptureCounts &capture,
                 const StreamCounts &stream)
{
    LossFigures loss;
    loss.here = capture.queueOverflows + capture.bufferOverflows + capture.oversized;
    loss.upstream = stream.rtpMissing;
    loss.continuityErrors = stream.continuityErrors;
    loss.syncErrors = stream.syncErrors;
    if (session.pathCount() > 1) {
        // What the merged recording lacks came on no path; each path's own loss is its figure.
        loss.upstream = std::max(loss.upstream, session.mergedCounts().lost);
        for (std::size_t index = 0; index < session.pathCount(); ++index) {
            const MergePathCounts merge = session.pathCounts(index).merge;
            loss.paths.push_back({merge.lost, merge.late});
        }
    }
    return loss;
}

// What a run tells while it records, besides its status line.
struct RunReport
{
    const Log &log;
    StatusLine &status;
    StreamEvents &events;
    const StreamCheck &check;
    FindingWatch &findings;
    FindingLog &findingLog;
    const MdiMeter &mdi;
    Telemetry &telemetry;
    // When the recording is cut into files; null otherwise.
    FileProgress *files = nullptr;
    const RotationSettings &rotation;
    // A merged recording's paths; null for one path.
    PathEvents *paths = nullptr;
};

// One event line: in the log with its time; on a terminal, with its time too, in place of the
// status line, which is drawn again below it; in a JSON log, the record.
void Tell(const RunReport &report, const LogRecord &record)
{
    if (report.log.onTerminal())
        report.status.interrupt(LogTimeNow() + " " + record.text);
    else
        report.status.interrupt(record);
}

// Damage upstream is told as it is found, on a terminal too.
void TellFindings(RunReport &report, const std::vector<FindingLine> &lines)
{
    for (const FindingLine &line : lines)
        Tell(report, FindingRecord(line));
}

// What the paths of a merged recording went through since the last look (see PathEvents).
// final: the end of the run.
void ReportPaths(const CaptureSession &session, RunReport &report, Clock::time_point now,
                 bool final)
{
    if (report.paths == nullptr)
        return;
    for (LogRecord record : report.paths->update(session, now, final)) {
        // The recording goes on without the merge: a message, as a fault's would be.
        if (record.event == "path_without_rtp")
            record.text = MessagePrefix + record.text;
        Tell(report, record);
    }
}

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
        for (const LogRecord &event : report.events.updateRecords(now, counts))
            if (!report.log.onTerminal())
                report.log.record(event);
        TellFindings(report, report.findingLog.take(now, report.findings.take()));
        ReportPaths(session, report, now, false);
        ReportFiles(report.files, report.status, report.rotation, report.telemetry);
        if (now >= nextInterval) {
            report.status.setMdi(report.mdi.last());
            report.status.interval(counts.bytes, now - started,
                                   BitsPerSecond(counts.bytes - sampledBytes, now - sampledAt),
                                   report.events.silent(),
                                   Loss(session, counts, report.check.counts()));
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

// The recording as the options say, to standard output for "-".
RecordingSettings RecordingSettingsOf(const RecordingOptions &options)
{
    RecordingSettings settings = options.settings;
    if (settings.rotation.pattern == "-")
        settings.descriptor = STDOUT_FILENO;
    return settings;
}

// Where the first path is received. Without a window nobody would notice a join that failed,
// only a file that stays empty.
ReceiverSettings ReceiverSettingsOf(const RecordingOptions &options)
{
    ReceiverSettings settings = options.receiver;
    settings.joinFailureIsError = true;
    return settings;
}

// The last line of a JSON log: every count, named as the metrics name it, the end text and the
// status the run ends with. files: the run's figures, for what became of its files.
LogRecord EndRecord(const std::string &text, const std::string &file, const CaptureCounts &counts,
                    const StreamReport &stream, const MdiFigures &worst,
                    const TelemetrySample &files, std::chrono::steady_clock::duration elapsed,
                    int exitStatus)
{
    LogRecord record{"end", text, {}};
    record.with("file", file)
        .with("exit_status", static_cast<std::int64_t>(exitStatus))
        .with("elapsed_seconds", std::chrono::duration<double>(elapsed).count())
        .with("received_datagrams_total", counts.datagrams)
        .with("received_bytes_total", counts.bytes)
        .with("recorded_bytes_total", counts.recordedBytes)
        .with("lost_datagrams_receive_queue_total", counts.queueOverflows)
        .with("lost_datagrams_buffer_full_total", counts.bufferOverflows)
        .with("lost_datagrams_oversize_total", counts.oversized)
        .with("stream_missing_datagrams_total", stream.counts.rtpMissing)
        .with("stream_duplicate_datagrams_total", stream.counts.rtpDuplicates)
        .with("stream_reordered_datagrams_total", stream.counts.rtpReordered)
        .with("stream_encoder_restarts_total", stream.counts.rtpRestarts)
        .with("stream_continuity_errors_total", stream.counts.continuityErrors)
        .with("stream_sync_errors_total", stream.counts.syncErrors)
        .with("senders", stream.counts.senders)
        .with("files_closed_total", files.filesClosed)
        .with("files_removed_total", files.filesRemoved);
    if (counts.lastReceivedNs != 0)
        record.with("last_datagram_timestamp_seconds",
                    static_cast<double>(counts.lastReceivedNs) / 1e9);
    if (worst.hasIndex())
        record
            .with("mdi_worst_delay_factor_seconds", static_cast<double>(worst.delayFactorNs) / 1e9)
            .with("mdi_worst_media_loss_rate", worst.lostPackets)
            .with("mdi_worst_timestamp_seconds", static_cast<double>(worst.startNs) / 1e9);
    return record;
}

// A merged recording's end: each path's figures, named as the metrics name them with the path's
// number in place of its label ("path_2_missing_datagrams_total"), and the numbers no path
// delivered.
void AddPathFigures(LogRecord &record, const MergeEnd &merge)
{
    for (std::size_t index = 0; index < merge.paths.size(); ++index) {
        const PathCounts &path = merge.paths[index];
        const std::string prefix = "path_" + std::to_string(index + 1) + "_";
        record.with(prefix + "name", index < merge.names.size() ? merge.names[index] : "")
            .with(prefix + "received_datagrams_total", path.received.datagrams)
            .with(prefix + "received_bytes_total", path.received.bytes)
            .with(prefix + "lost_datagrams_receive_queue_total", path.received.queueOverflows)
            .with(prefix + "lost_datagrams_buffer_full_total", path.received.bufferOverflows)
            .with(prefix + "lost_datagrams_oversize_total", path.received.oversized)
            .with(prefix + "missing_datagrams_total", path.merge.lost)
            .with(prefix + "late_datagrams_total", path.merge.late)
            .with(prefix + "written_datagrams_total", path.merge.written)
            .with(prefix + "not_rtp_datagrams_total", path.merge.notRtp);
    }
    record.with("merged_missing_datagrams_total", merge.merged.lost);
}

// Records as the options say; endWritten: whether the log got the run's end (a run refused
// before it recorded has none).
int Record(const RecordingOptions &options, const Log &log, bool &endWritten)
{
    Recorder recording(RecordingSettingsOf(options), std::chrono::system_clock::now());
    if (recording.toStandardOutput() && recording.cutting()) {
        log.complain("standard output cannot be cut into files");
        return ExitUsage;
    }
    const std::string &name = recording.name();
    // Refused before any socket is opened: nothing is touched by a run that cannot go on.
    const bool overwrite = options.settings.rotation.overwrite;
    if (!overwrite && recording.firstFileHoldsData()) {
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
    if (!recording.reserve()) {
        // Short of memory: like being short of descriptors, a resource the run cannot have.
        log.complain("cannot reserve " + GroupedNumber(options.settings.bufferSize, ",") +
                     " bytes for the recording buffer: " + std::strerror(ENOMEM));
        return ExitSocketFault;
    }
    const CaptureSession &session = recording.session();
    Telemetry telemetry;

    // Listening before the stream's socket is bound: a port in use ends the run before it starts.
    const ReceiverSettings &first = options.receiver;
    const MetricLabels labels =
        StreamLabels(first.multicast, first.addressText, first.port, first.sourceAddress);
    MetricsServer metrics(
        [&telemetry, &labels] { return ExpositionText(telemetry.sample(), labels); });
    if (options.metrics) {
        std::string reason;
        if (!metrics.start(*options.metrics, reason)) {
            log.complain(MetricsFaultText(*options.metrics, reason));
            return ExitSocketFault;
        }
    }

    // Nobody is there to try again: the message must say what to fix ("Address already in use").
    // A second path's faults say which path they are of; the first path's read as a single
    // path's do.
    const auto faultsOfPath = [&log](std::size_t path) {
        return FaultWithReason([&log, path](const std::string &text) {
            log.complain(path == 0 ? text : PathPrefix(path) + text);
        });
    };
    if (!recording.openReceivers(ReceiverSettingsOf(options), faultsOfPath))
        return ExitSocketFault;
    // Said once, before any loss it may cause: the remedy is the administrator's.
    if (const std::size_t granted = recording.shortReceiveBuffer(); granted != 0)
        log.complain(ReceiveBufferShortText(granted));
    if (!recording.openFile(overwrite)) {
        // EEXIST: a file appeared since the check above; it is refused all the same.
        log.complain(recording.fileError() == EEXIST
                         ? "'" + name + "' exists; use --overwrite to replace it"
                         : "cannot create '" + name + "': " + std::strerror(recording.fileError()));
        return ExitFileFault;
    }

    // The status line's figures are measured every StatusInterval; the log gets every so many.
    StatusLine status(log.descriptor(), name,
                      static_cast<int>(options.statusInterval / StatusInterval), options.jsonLog);
    const RotationSettings &rotation = recording.rotation();
    RecordingResult result;
    Clock::duration elapsed{};
    {
        const Clock::time_point started = Clock::now();
        std::optional<Clock::time_point> deadline;
        if (options.duration)
            deadline = started + *options.duration;
        StreamEvents events(started);
        FindingLog findingLog;
        std::optional<PathEvents> paths;
        RunReport report{
            log,        status,          events,    recording.streamCheck(),  recording.findings(),
            findingLog, recording.mdi(), telemetry, recording.fileProgress(), rotation};
        if (options.settings.also) {
            paths.emplace(recording.pathNames(), options.settings.mergeWindow, started);
            report.paths = &*paths;
        }
        StartWithStopSignalsBlocked(recording);
        // Shown from afar once started: what the start sets up is then the server's to read.
        telemetry.attach(session, recording.streamCheck(), recording.mdi(), recording.pathNames());
        status.show(0, {}, 0);
        WatchCapture(session, stop, deadline, started, report);
        elapsed = Clock::now() - started;

        // Everything received so far is written, synced and closed before the end is reported.
        recording.requestStop();
        while (!recording.finished()) {
            // A slow disk can hold the end up; a stop signal meanwhile is answered, not ignored.
            if (stop.wait(WriteFaultCheck))
                log.complain(
                    StillWritingText(recording.toStandardOutput() ? name : "'" + name + "'"));
            ReportFiles(report.files, status, rotation, telemetry);
        }
        result = recording.finish();
        TellFindings(report, findingLog.take(Clock::now(), recording.findings().take()));
        TellFindings(report, findingLog.takeRest());
        if (!log.onTerminal())
            for (const LogRecord &event : events.pendingLossRecords(result.counts))
                log.record(event);
        ReportPaths(session, report, Clock::now(), true);
        // The last file, closed by the end of the capture.
        ReportFiles(report.files, status, rotation, telemetry);
    }

    const CaptureCounts &counts = result.counts;
    const StreamReport &stream = result.stream.report;
    // The end of the recording as a whole: its average rate.
    status.finish(counts.bytes, elapsed, BitsPerSecond(counts.bytes, elapsed),
                  Loss(session, counts, stream.counts));
    if (result.writeFault) {
        // Bytes that could not reach the file make it short: never report success then.
        std::string text = WriteFaultText;
        if (result.writeError != 0)
            text += std::string(": ") + std::strerror(result.writeError);
        log.complain(text);
    }
    const std::vector<std::string> findings = FindingSentences(result, ",");
    std::string endText;
    if (counts.bytes == 0) {
        endText = CaptureEndText(NothingWrittenText(counts), counts, ",", findings);
        recording.removeIfUnwritten();
    } else if (!result.writeFault) {
        endText = CaptureEndText(DumpFinishedText, counts, ",", findings);
    }
    const int exitStatus = ExitStatusOf(EndOf(result));
    const MdiFigures &worst = result.worstMdi;
    if (log.json()) {
        LogRecord end = EndRecord(endText, name, counts, stream, worst, telemetry.sample(), elapsed,
                                  exitStatus);
        if (result.merge)
            AddPathFigures(end, *result.merge);
        log.record(end);
        endWritten = true;
    } else {
        // Before the end text, which stays the last thing said.
        if (worst.hasIndex())
            log.lines(WorstMdiText(worst));
        if (!endText.empty())
            log.lines(endText);
    }
    // Nothing is attached to the figures any more that ends with this function.
    telemetry.detach();
    return exitStatus;
}

} // namespace

int RunHeadless(const RecordingOptions &options, int statusFd)
{
    // The log's times and the files' names follow TZ as it is now.
    tzset();
    const Log log(statusFd, options.jsonLog);
    bool endWritten = false;
    const int exitStatus = Record(options, log, endWritten);
    // A reader of a JSON log waits for its end line and the status in it, a run refused at the
    // start (a file that exists, a port in use) included; the reason is the message before it.
    if (log.json() && !endWritten)
        log.record(
            LogRecord{"end", "", {}}.with("exit_status", static_cast<std::int64_t>(exitStatus)));
    return exitStatus;
}

} // namespace halvorn
