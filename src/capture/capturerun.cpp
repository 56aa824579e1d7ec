#include "capture/capturerun.h"

#include "capture/endtext.h"
#include "capture/logtext.h"
#include "capture/pathsettings.h"
#include "record/datagramwriter.h"
#include "record/dumpfile.h"
#include "record/striprtpwriter.h"
#include "stream/mdi.h"
#include "stream/streamcheck.h"
#include "stream/streamfindings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>

namespace halvorn {

namespace {

using Clock = std::chrono::steady_clock;

// Labels need not refresh faster than a person can read them; each repaint holds the window's
// thread for up to a millisecond, which a receiving thread sharing its core has to wait.
constexpr auto RepaintInterval = std::chrono::milliseconds(100);
// The window's loop only serves the window and reads the counts; receiving does not depend on it.
constexpr useconds_t PassPause = 10 * 1000;

bool FileExists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Clears the running mark however the capture ends, so a later click can start a new one.
class RunningMark
{
public:
    explicit RunningMark(bool &flag) : flag(flag) { flag = true; }
    ~RunningMark() { flag = false; }
    RunningMark(const RunningMark &) = delete;
    RunningMark &operator=(const RunningMark &) = delete;

private:
    bool &flag;
};

} // namespace

void CaptureRun::DumpClick()
{
    if (host.dumpButtonCaption() == StopCaption) {
        // A stop request: the running capture's loop ends at its next test.
        host.setDumpButtonCaption(DumpCaption);
        return;
    }
    if (running) {
        // A click after a stop request, before the capture has ended: starting a capture nested
        // inside the running one would share its socket and file.
        return;
    }
    const RunningMark mark(running);
    runCapture();
}

void CaptureRun::runCapture()
{
    host.setDumpButtonCaption(StopCaption);
    end.reset();

    // This capture keeps its file name even if another one is picked while it runs.
    RotationSettings rotation;
    rotation.pattern = host.dumpFileName();
    rotation.every = rotateEvery;
    rotation.maxSize = rotateSize;
    rotation.keep = keepFiles;
    rotation.keepFree = keepFree;
    rotation.keepFor = keepFor;
    rotation.overwrite = false;
    RotatingWriter files(rotation, FileFormatOf(format));
    path = files.nameFirstFile(std::chrono::system_clock::now());

    // An agreed overwrite keeps the old file until this capture has something to put there;
    // without one, a file that appears meanwhile is refused rather than emptied. Files that are
    // cut never replace one: a taken name gets the next number, so nobody need be asked.
    bool keepExisting = false;
    if (!rotation.cutting() && FileExists(path)) {
        if (!host.confirmOverwrite()) {
            host.setDumpButtonCaption(DumpCaption);
            return;
        }
        keepExisting = true;
    }

    writeFaultShown = false;
    host.setReceiveBytes(0);
    host.setStartTime(host.currentDateTime());

    // Declared first, so that they outlive the session's threads whatever happens.
    StripRtpWriter stripWriter(files);
    StreamCheck streamCheck;
    FindingWatch findingWatch(streamCheck);
    findingLog = FindingLog();
    MdiMeter mdi;
    ObserverList observers;
    observers.add(findingWatch);
    observers.add(mdi);
    // Its memory is ready before the socket can take a datagram.
    std::optional<CaptureSession> reserved;
    try {
        reserved.emplace(bufferSize, hooks, also ? 2 : 1);
    } catch (const std::bad_alloc &) {
        host.showMessage("cannot reserve the recording buffer");
        host.setDumpButtonCaption(DumpCaption);
        return;
    }
    CaptureSession &session = *reserved;
    session.setObserver(&observers);
    const ReceiverSettings settings = host.receiverSettings();
    std::vector<std::string> pathNames;
    const bool socketFault = !openPaths(settings, pathNames);
    if (socketFault)
        host.setDumpButtonCaption(DumpCaption);

    bool fileFault = false;
    if (!files.openFirstFile(keepExisting)) {
        fileFault = true;
        host.showMessage("file handling fault");
        host.setDumpButtonCaption(DumpCaption);
    } else if (rotation.cutting()) {
        // The label names the file being written; a single file keeps the window's own label,
        // which shows a file picked meanwhile at once.
        host.setFileBeingWritten(path);
    }

    bool writeFault = false;
    CaptureCounts counts;
    // What each path of a merged capture delivered; none for one path.
    std::optional<MergeEnd> merge;
    if (host.dumpButtonCaption() != DumpCaption) {
        // The receiving thread ends the capture at its time by itself, so a dialog that holds
        // the window's loop (Set Filename, a message) cannot make it record longer.
        if (duration)
            session.stopAt(std::chrono::system_clock::now() + *duration);
        DatagramWriter &writer = stripRtp ? static_cast<DatagramWriter &>(stripWriter)
                                          : static_cast<DatagramWriter &>(files);
        if (also) {
            const int sockets[] = {receivers[0].descriptor(), receivers[1].descriptor()};
            session.start(sockets, writer, mergeWindow);
        } else {
            session.start(receivers[0].descriptor(), writer);
        }
        // Shown from afar once started: what the start sets up is then the server's to read.
        if (telemetry != nullptr)
            telemetry->attach(session, streamCheck, mdi);
        FileProgress *progress = rotation.cutting() ? &files.progress() : nullptr;
        serveWindow(session, progress, findingWatch, rotation, pathNames);
        writeFault = !session.join();
        counts = session.counts();
        if (also) {
            merge.emplace();
            merge->names = pathNames;
            for (std::size_t index = 0; index < session.pathCount(); ++index)
                merge->paths.push_back(session.pathCounts(index));
            merge->merged = session.mergedCounts();
            merge->window = mergeWindow;
        }
        logProgress(progress, findingWatch, rotation, true);
        mdi.finish(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
        if (telemetry != nullptr)
            telemetry->detach();
    } else {
        files.finish();
    }
    host.setFileBeingWritten(std::string());
    host.setReceiveBytes(counts.bytes);
    // Repaints are throttled, so show the final count before the end message.
    host.repaintNow();

    if (writeFault && !writeFaultShown) {
        // Bytes that could not reach the disk make the file short: never report success then.
        writeFaultShown = true;
        host.showMessage(WriteFaultText);
    }
    for (UdpReceiver &receiver : receivers)
        receiver.close();

    const StreamReport stream = streamCheck.report();
    if (socketFault)
        end = CaptureEnd::SocketFault;
    else if (fileFault || writeFault)
        end = CaptureEnd::FileFault;
    else if (NothingArrived(counts))
        end = CaptureEnd::NoData;
    else if (!counts.complete())
        end = CaptureEnd::Incomplete;
    // Gaps in a merged stream came on no path; a path without RTP left it unprotected.
    else if (merge && (merge->merged.lost > 0 || merge->merged.withoutRtp))
        end = CaptureEnd::Damaged;
    else
        end = stream.counts.damaged() ? CaptureEnd::Damaged : CaptureEnd::Complete;

    const std::string separator = host.groupSeparator();
    std::vector<std::string> findings;
    if (merge)
        findings = MergeSentences(*merge, separator);
    const std::vector<std::string> streamFindings =
        StreamSentences({stream, settings.multicast, stripRtp, stripWriter.recordedWhole(),
                         stripWriter.rtcpLeftOut()},
                        separator);
    findings.insert(findings.end(), streamFindings.begin(), streamFindings.end());
    if (const MdiFigures worst = mdi.worst(); worst.hasIndex())
        findings.push_back(WorstMdiText(worst));
    if (counts.bytes == 0) {
        // The window's own words, whatever the sentences after them say was skipped.
        host.showMessage(CaptureEndText(NoDataText, counts, separator, findings));
        files.removeIfUnwritten();
    } else if (!writeFault) {
        host.showMessage(CaptureEndText(DumpFinishedText, counts, separator, findings));
    }
    host.setDumpButtonCaption(DumpCaption);
}

bool CaptureRun::openPaths(const ReceiverSettings &first, std::vector<std::string> &pathNames)
{
    pathNames = {PathText(first)};
    if (!receivers[0].open(
            first, FaultTextOnly([this](const std::string &text) { host.showMessage(text); })))
        return false;
    if (!also)
        return true;
    const ReceiverSettings second = SecondPathSettings(first, *also);
    pathNames.push_back(PathText(second));
    // Its faults say which path they are of; the first path's read as they always have.
    if (receivers[1].open(second, FaultTextOnly([this](const std::string &text) {
                              host.showMessage(PathPrefix(1) + text);
                          })))
        return true;
    receivers[0].close();
    return false;
}

void CaptureHost::logLine(const std::string &text)
{
    const std::string line = LogTimeNow() + " " + text + "\n";
    // The window's log is best effort: a closed standard error must not disturb the capture.
    if (write(STDERR_FILENO, line.data(), line.size()) < 0)
        return;
}

void CaptureRun::logProgress(FileProgress *files, FindingWatch &findings,
                             const RotationSettings &rotation, bool last)
{
    for (const std::string &line : findingLog.update(Clock::now(), findings.take()))
        host.logLine(line);
    if (last)
        for (const std::string &line : findingLog.flush())
            host.logLine(line);
    if (files == nullptr)
        return;
    for (const FileEvent &event : files->takeEvents()) {
        const bool closed = event.kind == FileEvent::Closed;
        host.logLine(closed ? ClosedFileText(event.path, event.size)
                            : RemovedFileText(event.path, event.size,
                                              RetentionRuleText(event.rule, rotation)));
        if (telemetry == nullptr)
            continue;
        if (closed)
            telemetry->fileClosed();
        else
            telemetry->fileRemoved();
    }
}

void CaptureRun::serveWindow(CaptureSession &session, FileProgress *files, FindingWatch &findings,
                             const RotationSettings &rotation,
                             const std::vector<std::string> &pathNames)
{
    Clock::time_point lastRepaint{};
    bool toldWithoutRtp = false;
    while (host.dumpButtonCaption() != DumpCaption) {
        // This thread's turns (events, a repaint: up to a millisecond) come after the receiving
        // thread's, should the two share a core.
        session.giveWay();
        host.processEvents();
        host.setReceiveBytes(session.counts().bytes);
        if (files != nullptr)
            host.setFileBeingWritten(files->current());
        logProgress(files, findings, rotation, false);
        // Said at once: the recording goes on with the first path alone.
        if (const std::optional<std::size_t> path = session.mergedCounts().withoutRtp;
            path && !toldWithoutRtp && *path < pathNames.size()) {
            host.logLine(WithoutRtpText(*path, pathNames[*path]));
            toldWithoutRtp = true;
        }
        if (session.writeFailed() && !writeFaultShown) {
            // The capture cannot be complete any more: say so now and stop it.
            writeFaultShown = true;
            host.showMessage(WriteFaultText);
            host.setDumpButtonCaption(DumpCaption);
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now - lastRepaint >= RepaintInterval) {
            session.giveWay();
            host.repaintNow();
            lastRepaint = now;
        }
        if (session.stopping()) {
            // The duration has passed, perhaps while a dialog held this loop: the capture ended
            // then, and its end is reported now.
            host.setDumpButtonCaption(DumpCaption); // as a Stop click would
            break;
        }
        usleep(PassPause);
    }

    // Everything received before the stop is written before the capture reports; the window
    // stays responsive meanwhile (a stalled disk can take a while).
    session.requestStop();
    while (!session.finished()) {
        host.processEvents();
        host.setReceiveBytes(session.counts().bytes);
        usleep(PassPause);
    }
}

} // namespace halvorn
