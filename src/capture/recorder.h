#pragma once

// One recording, from its first file's name to its end, the same for the window and the command
// line: they differ only in how they wait for its end and how they show what it says.

#include "capture/capturesession.h"
#include "capture/endtext.h"
#include "capture/pathsettings.h"
#include "net/udpreceiver.h"
#include "record/dumpfile.h"
#include "record/dumpformat.h"
#include "record/rotatingwriter.h"
#include "record/striprtpwriter.h"
#include "stream/mdi.h"
#include "stream/streamcheck.h"
#include "stream/streamfindings.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

// What is recorded and how, as the window or the command line sets it.
struct RecordingSettings
{
    // The file (or the pattern of the files it is cut into) and what is kept of them.
    RotationSettings rotation;
    DumpFormat format = DumpFormat::Raw;
    // Record only the payload of RTP datagrams.
    bool stripRtp = false;
    // The recording buffer (--buffer); tests may go below MinRecordBufferSize.
    std::size_t bufferSize = DefaultRecordBufferSize;
    // A second path of the same RTP stream, merged with the first; none: one path.
    std::optional<AlsoPath> also;
    std::chrono::milliseconds mergeWindow = DefaultMergeWindow;
    // Writes to this descriptor (standard output) instead of a file; -1: to the file.
    int descriptor = -1;
    // For tests: places where the capture's threads can be held.
    CaptureHooks hooks;
};

// Everything a recording's end is told from.
struct RecordingResult
{
    // What was written (for a merged recording, the merged stream).
    CaptureCounts counts;
    StreamEnd stream;
    // Each path's figures and the merged stream's; none for one path.
    std::optional<MergeEnd> merge;
    // A write, sync or close failed: the file is short.
    bool writeFault = false;
    // Its errno, 0 when unknown.
    int writeError = 0;
    // The worst second's Media Delivery Index of a transport stream; none without one.
    MdiFigures worstMdi;
};

// How a recording that ran ended: the one verdict behind the end text and the exit status.
CaptureEnd EndOf(const RecordingResult &result);

// The sentences after the end text's first line: the paths' and the merged stream's, then the
// stream's own findings.
std::vector<std::string> FindingSentences(const RecordingResult &result,
                                          const std::string &groupSeparator);

// The name standard output goes by in messages.
inline constexpr const char *StandardOutputName = "standard output";

// Owns the pieces of one recording and sets them up in the one safe order: the name and its
// check (constructor, firstFileHoldsData), the buffer (reserve), the sockets (openReceivers), the
// file (openFile), then the threads (start); ended by requestStop and finish. A step that fails
// leaves the ones before it to the destructor, which releases everything in reverse.
class Recorder
{
public:
    // Names the first file for a recording that starts at now.
    Recorder(RecordingSettings settings, WallClock::time_point now);
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // The first file's name, or StandardOutputName.
    const std::string &name() const { return firstName; }
    bool toStandardOutput() const { return settings.descriptor != -1; }
    bool cutting() const { return settings.rotation.cutting(); }
    const RotationSettings &rotation() const { return settings.rotation; }
    // Whether opening the first file would replace data (a regular file or a block device of
    // that name; never for a recording cut into files, which takes the next free name).
    bool firstFileHoldsData() const;

    // Takes the buffers' memory; false when there is not enough. Done before any socket is
    // opened, so that nothing queued on one waits for the memory.
    bool reserve();
    // Opens a socket for each path: the first as given, a second from the settings' also. The
    // faults of path i go to faultsOfPath(i). False once one fails; none stays open then.
    bool openReceivers(const ReceiverSettings &first,
                       const std::function<FaultSink(std::size_t path)> &faultsOfPath);
    // How the messages name each opened path ("239.1.1.1:5000 on eth1").
    const std::vector<std::string> &pathNames() const { return names; }
    // The smallest receive buffer the system granted a path's socket, when one is below what a
    // capture asks for; 0 otherwise.
    std::size_t shortReceiveBuffer() const;
    // The socket of path (0 is the first), for tests; -1 while none is open.
    int descriptor(std::size_t path) const;

    // Creates the first file (see RotatingWriter::openFirstFile); false with fileError() set.
    bool openFile(bool keepExisting);
    int fileError() const { return files.error(); }

    // Starts receiving and writing on the capture's own threads.
    void start();
    bool started() const { return running; }
    CaptureSession &session() { return *capture; }
    const CaptureSession &session() const { return *capture; }
    // What the stream checks found, for the log as it happens, and their figures so far.
    FindingWatch &findings() { return findingWatch; }
    const StreamCheck &streamCheck() const { return check; }
    // The stream's Media Delivery Index, second by second.
    const MdiMeter &mdi() const { return mdiMeter; }
    // The files as they are cut and removed; null when the recording is not cut.
    FileProgress *fileProgress() { return cutting() ? &files.progress() : nullptr; }

    // Ends receiving now; what was received until then is still written (see CaptureSession).
    void requestStop() { capture->requestStop(); }
    bool finished() const { return capture->finished(); }
    // Waits for the threads (or, never started, closes the file), closes the sockets and
    // returns the figures of the end.
    RecordingResult finish();
    // After finish: removes the file when it never got a datagram.
    void removeIfUnwritten() { output().removeIfUnwritten(); }

private:
    // Where the datagrams go before any RTP header is stripped.
    DatagramWriter &output();

    RecordingSettings settings;
    // Declared before the capture, so they outlive its threads.
    RotatingWriter files;
    DumpFile standardOutput;
    std::unique_ptr<DatagramWriter> standardOutputWriter;
    StripRtpWriter stripWriter;
    StreamCheck check;
    FindingWatch findingWatch;
    MdiMeter mdiMeter;
    // Every datagram is seen by the checks and by the index.
    ObserverList observers;
    std::string firstName;
    std::vector<std::string> names;
    std::deque<UdpReceiver> receivers;
    // Received on a group rather than a port, as the end text tells.
    bool multicast = false;
    std::optional<CaptureSession> capture;
    bool running = false;
};

} // namespace halvorn
