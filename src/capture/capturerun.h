#pragma once

#include "capture/capturesession.h"
#include "capture/endtext.h"
#include "capture/findinglog.h"
#include "capture/pathsettings.h"
#include "capture/recorder.h"
#include "capture/streamevents.h"
#include "capture/telemetry.h"
#include "net/udpreceiver.h"
#include "record/dumpformat.h"
#include "record/rotatingwriter.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// Texts of the Dump button. The button's caption is the capture's run flag, compared exactly.
inline constexpr const char *DumpCaptionInitial = "&Dump";
inline constexpr const char *DumpCaption = "Dump";
inline constexpr const char *StopCaption = "Stop";

// What a capture needs from the window that runs it. Every call happens on the window's thread.
class CaptureHost
{
public:
    virtual ~CaptureHost() = default;

    virtual std::string dumpButtonCaption() const = 0;
    virtual void setDumpButtonCaption(const std::string &caption) = 0;

    virtual std::string dumpFileName() const = 0;
    virtual ReceiverSettings receiverSettings() const = 0;
    virtual void setStartTime(double oleDate) = 0;
    virtual void setReceiveBytes(std::int64_t bytes) = 0;
    // The file a capture is writing now (it changes at each cut); empty when none is.
    virtual void setFileBeingWritten(const std::string &path) { (void)path; }

    // The current local date-time as a count of days (OLE Automation date).
    virtual double currentDateTime() const = 0;
    // Between the groups of digits of the counts in the end message.
    virtual std::string groupSeparator() const { return ","; }

    // Asks whether an existing dump file may be overwritten; true for Yes.
    virtual bool confirmOverwrite() = 0;
    virtual void showMessage(const std::string &text) = 0;

    // A line of the window's log (its standard error), already worded: damage upstream, a file
    // closed or deleted. Written with the time in front.
    virtual void logLine(const std::string &text);

    // Runs pending window events; other handlers (stop, close, file choice) run inside this.
    virtual void processEvents() = 0;
    // Repaints the window before returning, which refreshes the status labels.
    virtual void repaintNow() = 0;
};

// Starts and stops captures for one window. A capture runs inside the click that started it;
// its receiving and writing run on their own threads (CaptureSession), so the window being
// busy or a slow disk costs no datagram.
class CaptureRun
{
public:
    explicit CaptureRun(CaptureHost &host) : host(host) {}

    // The Dump button's click: a stop request while a capture runs, otherwise a whole capture.
    void DumpClick();

    // True from the start of a capture until it has released its file and socket.
    bool active() const { return running; }
    // The file of the running or last capture, as the capture took it (its first file, when
    // it is cut into files).
    const std::string &fileName() const { return path; }
    // How the last capture ended; none before the first, or after a start that was declined.
    std::optional<CaptureEnd> lastEnd() const { return end; }

    // Every capture ends by itself after this long, as if Stop were clicked, whatever the
    // window is doing then (its end is reported once the window's loop runs again); none: no
    // limit.
    void setDuration(std::optional<std::chrono::milliseconds> limit) { duration = limit; }
    // Records only the payload of RTP datagrams (--strip-rtp).
    void setStripRtp(bool strip) { settings.stripRtp = strip; }

    // What the dump files hold; raw unless told otherwise.
    void setFormat(DumpFormat format) { settings.format = format; }

    // Cuts each capture into files by the local clock and by size, keeping at most keep of
    // them (RotationSettings); none: one file.
    void setRotation(std::optional<std::chrono::seconds> every, std::optional<std::uint64_t> size,
                     std::optional<unsigned> keep)
    {
        settings.rotation.every = every;
        settings.rotation.maxSize = size;
        settings.rotation.keep = keep;
    }
    // What else is kept of a recording cut into files (RotationSettings).
    void setRetention(std::optional<std::uint64_t> free, std::optional<std::chrono::seconds> age)
    {
        settings.rotation.keepFree = free;
        settings.rotation.keepFor = age;
    }

    // A second path of the same RTP stream (--also), received at once on its own socket and
    // merged with the first by sequence number, waiting up to window for a copy; none: one path.
    void setAlso(std::optional<AlsoPath> path, std::chrono::milliseconds window)
    {
        settings.also = std::move(path);
        settings.mergeWindow = window;
    }

    // The recording buffer's size (--buffer); tests also go below MinRecordBufferSize.
    void setRecordBufferSize(std::size_t size) { settings.bufferSize = size; }
    // A socket of the running capture (path 1 is index 0), for tests; -1 while none is open.
    int receivingSocket(std::size_t path = 0) const
    {
        return current != nullptr ? current->descriptor(path) : -1;
    }
    // For tests: places where the capture's threads can be held.
    void setHooks(CaptureHooks hooks) { settings.hooks = std::move(hooks); }
    // Where each capture's figures are shown from afar (--metrics); null: nowhere.
    void setTelemetry(Telemetry *newTelemetry) { telemetry = newTelemetry; }

private:
    void runCapture();
    // The loop of a running capture: serves the window until a stop is requested.
    void serveWindow(Recorder &recording);
    // Tells what became of the files and what the stream checks found since the last look.
    void logProgress(Recorder &recording, bool last);

    CaptureHost &host;
    bool running = false;
    std::optional<std::chrono::milliseconds> duration;
    // Every capture's settings but its file, which the window names when it starts.
    RecordingSettings settings;
    std::string path;
    std::optional<CaptureEnd> end;
    Telemetry *telemetry = nullptr;
    bool writeFaultShown = false;
    FindingLog findingLog;
    // A merged recording's paths, while one runs.
    std::optional<PathEvents> pathEvents;
    // The capture that is running, while one is.
    const Recorder *current = nullptr;
};

} // namespace halvorn
