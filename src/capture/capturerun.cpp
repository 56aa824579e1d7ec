#include "capture/capturerun.h"

#include "capture/endtext.h"
#include "capture/logtext.h"
#include "capture/recorder.h"

#include <unistd.h>

#include <chrono>
#include <optional>

namespace halvorn {

namespace {

using Clock = std::chrono::steady_clock;

// Labels need not refresh faster than a person can read them; each repaint holds the window's
// thread for up to a millisecond, which a receiving thread sharing its core has to wait.
constexpr auto RepaintInterval = std::chrono::milliseconds(100);
// The window's loop only serves the window and reads the counts; receiving does not depend on it.
constexpr useconds_t PassPause = 10 * 1000;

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
    RecordingSettings thisCapture = settings;
    thisCapture.rotation.pattern = host.dumpFileName();
    Recorder recording(std::move(thisCapture), std::chrono::system_clock::now());
    path = recording.name();

    // An agreed overwrite keeps the old file until this capture has something to put there;
    // without one, a file that appears meanwhile is refused rather than emptied. Files that are
    // cut never replace one: a taken name gets the next number, so nobody need be asked.
    const bool keepExisting = recording.firstFileHoldsData();
    if (keepExisting && !host.confirmOverwrite()) {
        host.setDumpButtonCaption(DumpCaption);
        return;
    }

    writeFaultShown = false;
    host.setReceiveBytes(0);
    host.setStartTime(host.currentDateTime());
    findingLog = FindingLog();
    if (!recording.reserve()) {
        host.showMessage("cannot reserve the recording buffer");
        host.setDumpButtonCaption(DumpCaption);
        return;
    }
    // The faults of a second path say which path they are of; the first path's read as they
    // always have.
    const auto faultsOfPath = [this](std::size_t index) {
        return FaultTextOnly([this, index](const std::string &text) {
            host.showMessage(index == 0 ? text : PathPrefix(index) + text);
        });
    };
    current = &recording;
    const bool socketFault = !recording.openReceivers(host.receiverSettings(), faultsOfPath);
    if (socketFault)
        host.setDumpButtonCaption(DumpCaption);

    bool fileFault = false;
    if (!recording.openFile(keepExisting)) {
        fileFault = true;
        host.showMessage("file handling fault");
        host.setDumpButtonCaption(DumpCaption);
    } else if (recording.cutting()) {
        // The label names the file being written; a single file keeps the window's own label,
        // which shows a file picked meanwhile at once.
        host.setFileBeingWritten(path);
    }

    const bool starting = host.dumpButtonCaption() != DumpCaption;
    if (starting) {
        // The receiving thread ends the capture at its time by itself, so a dialog that holds
        // the window's loop (Set Filename, a message) cannot make it record longer.
        if (duration)
            recording.session().stopAt(std::chrono::system_clock::now() + *duration);
        pathEvents.reset();
        if (recording.session().pathCount() > 1)
            pathEvents.emplace(recording.pathNames(), settings.mergeWindow, Clock::now());
        recording.start();
        // Shown from afar once started: what the start sets up is then the server's to read.
        if (telemetry != nullptr)
            telemetry->attach(recording.session(), recording.streamCheck(), recording.mdi(),
                              recording.pathNames());
        serveWindow(recording);
    }
    const RecordingResult result = recording.finish();
    current = nullptr;
    if (starting) {
        logProgress(recording, true);
        if (telemetry != nullptr)
            telemetry->detach();
    }
    host.setFileBeingWritten(std::string());
    host.setReceiveBytes(result.counts.bytes);
    // Repaints are throttled, so show the final count before the end message.
    host.repaintNow();

    if (result.writeFault && !writeFaultShown) {
        // Bytes that could not reach the disk make the file short: never report success then.
        writeFaultShown = true;
        host.showMessage(WriteFaultText);
    }

    end = socketFault ? CaptureEnd::SocketFault : fileFault ? CaptureEnd::FileFault : EndOf(result);
    const std::string separator = host.groupSeparator();
    std::vector<std::string> findings = FindingSentences(result, separator);
    if (result.worstMdi.hasIndex())
        findings.push_back(WorstMdiText(result.worstMdi));
    if (result.counts.bytes == 0) {
        // The window's own words, whatever the sentences after them say was skipped.
        host.showMessage(CaptureEndText(NoDataText, result.counts, separator, findings));
        recording.removeIfUnwritten();
    } else if (!result.writeFault) {
        host.showMessage(CaptureEndText(DumpFinishedText, result.counts, separator, findings));
    }
    host.setDumpButtonCaption(DumpCaption);
}

void CaptureHost::logLine(const std::string &text)
{
    const std::string line = LogTimeNow() + " " + text + "\n";
    // The window's log is best effort: a closed standard error must not disturb the capture.
    if (write(STDERR_FILENO, line.data(), line.size()) < 0)
        return;
}

void CaptureRun::logProgress(Recorder &recording, bool last)
{
    for (const std::string &line : findingLog.update(Clock::now(), recording.findings().take()))
        host.logLine(line);
    if (last)
        for (const std::string &line : findingLog.flush())
            host.logLine(line);
    // A merged recording's paths: silence, return and loss of each, the merged stream's gaps.
    if (pathEvents)
        for (const LogRecord &record : pathEvents->update(recording.session(), Clock::now(), last))
            host.logLine(record.text);
    FileProgress *files = recording.fileProgress();
    if (files == nullptr)
        return;
    for (const FileEvent &event : files->takeEvents()) {
        const bool closed = event.kind == FileEvent::Closed;
        host.logLine(closed ? ClosedFileText(event.path, event.size)
                            : RemovedFileText(event.path, event.size,
                                              RetentionRuleText(event.rule, recording.rotation())));
        if (telemetry == nullptr)
            continue;
        if (closed)
            telemetry->fileClosed();
        else
            telemetry->fileRemoved();
    }
}

void CaptureRun::serveWindow(Recorder &recording)
{
    CaptureSession &session = recording.session();
    FileProgress *files = recording.fileProgress();
    Clock::time_point lastRepaint{};
    while (host.dumpButtonCaption() != DumpCaption) {
        // This thread's turns (events, a repaint: up to a millisecond) come after the receiving
        // thread's, should the two share a core.
        session.giveWay();
        host.processEvents();
        host.setReceiveBytes(session.counts().bytes);
        if (files != nullptr)
            host.setFileBeingWritten(files->current());
        logProgress(recording, false);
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
