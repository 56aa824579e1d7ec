#pragma once

#include "capture/mergeddrain.h"
#include "capture/recordbuffer.h"
#include "record/datagramwriter.h"
#include "record/dumpfile.h"
#include "stream/datagramobserver.h"
#include "stream/rtpmerge.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace halvorn {

// Largest payload recorded; a longer datagram is skipped whole.
inline constexpr std::size_t MaxDatagramSize = 1880;

// Room between receiving and writing: about five seconds of a 100 Mbit/s stream (ten of a
// 50 Mbit/s one), so a disk that stops taking writes for a few seconds costs nothing.
inline constexpr std::size_t DefaultRecordBufferSize = 64u << 20;

// What one capture has seen so far.
struct CaptureCounts
{
    // Payload bytes taken for the file (datagrams lost or skipped are not in it).
    std::int64_t bytes = 0;
    std::uint64_t datagrams = 0;
    // Dropped by the system before they could be read: the socket's receive queue overflowed.
    std::uint64_t queueOverflows = 0;
    // Read, but dropped because the recording buffer was full.
    std::uint64_t bufferOverflows = 0;
    // Longer than MaxDatagramSize, skipped whole.
    std::uint64_t oversized = 0;
    // The socket's receive buffer as the system granted it, in bytes; 0 when unknown.
    std::size_t receiveBuffer = 0;
    // Payload bytes handed to the file's writer and written.
    std::int64_t recordedBytes = 0;
    // The kernel's receive time of the last datagram read, taken or not (nanoseconds since the
    // Unix epoch); 0 before the first, or where the system gives no times.
    std::int64_t lastReceivedNs = 0;

    bool complete() const { return queueOverflows == 0 && bufferOverflows == 0 && oversized == 0; }
};

// What one path of a merged capture has seen so far.
struct PathCounts
{
    // As its receiving thread counted them: bytes and datagrams taken, what was lost here.
    CaptureCounts received;
    // What it contributed to the merged stream.
    MergePathCounts merge;
};

// What a merged capture has written, and what none of its paths delivered.
struct MergedCounts
{
    std::uint64_t written = 0;
    std::uint64_t lost = 0;
    // The path whose first datagram was not RTP: nothing is merged, the first path is recorded
    // alone.
    std::optional<std::size_t> withoutRtp;
};

// A set of counters one thread writes and any reads, without locks: each listed member mirrored
// by an atomic (relaxed: each count is read on its own, none guards other memory).
template <typename Counts, auto... Members> class MirroredCounts
{
public:
    void store(const Counts &counts)
    {
        std::size_t index = 0;
        ((values[index++].store(static_cast<std::uint64_t>(counts.*Members),
                                std::memory_order_relaxed)),
         ...);
    }
    void load(Counts &counts) const
    {
        std::size_t index = 0;
        ((counts.*Members = static_cast<std::remove_reference_t<decltype(counts.*Members)>>(
              values[index++].load(std::memory_order_relaxed))),
         ...);
    }

private:
    std::array<std::atomic<std::uint64_t>, sizeof...(Members)> values{};
};

// Waits a thread of the capture can be held at; only tests set them.
struct CaptureHooks
{
    // Runs on the receiving thread before its first receive.
    std::function<void()> beforeReceiving;
    // Runs on the writing thread before each write.
    std::function<void()> beforeWrite;
};

// One capture's receiving and writing: a thread drains the socket into a RecordBuffer, another
// writes the buffer to the file in large batches. Whoever runs the capture reads the counts at
// any time without locks, asks for the stop, and waits for the end.
//
// The end of a capture is a moment in time: every datagram that the system received before it
// (by the kernel's receive time) is part of the capture and is written, however long taking them
// takes; none received after it is.
class CaptureSession
{
public:
    // Takes the buffer's memory: do this before the socket is bound, so that nothing queued on
    // it waits for the memory to be made ready.
    // A merged capture has paths of more than one, and a buffer of bufferSize for each.
    explicit CaptureSession(std::size_t bufferSize = DefaultRecordBufferSize,
                            CaptureHooks hooks = {}, std::size_t paths = 1);
    ~CaptureSession();
    CaptureSession(const CaptureSession &) = delete;
    CaptureSession &operator=(const CaptureSession &) = delete;

    // Sees every datagram taken, on the writing thread; set before start, or null.
    void setObserver(DatagramObserver *newObserver) { observer = newObserver; }

    // The socket must be bound; the file open. Both stay the caller's; the file is handed over
    // to the writing thread until finished() is true. The payloads go into it back to back.
    void start(int socket, DumpFile &file);
    // The same, with the datagrams given to writer instead (which then belongs to the writing
    // thread until finished() is true).
    void start(int socket, DatagramWriter &writer);
    // A merged capture: one socket per path (as many as the session was made for), each received
    // on its own thread into its own buffer, their RTP copies merged into one stream for writer.
    // Every path keeps receiving for a window past the end, for copies that fill a gap before it.
    void start(std::span<const int> sockets, DatagramWriter &writer,
               std::chrono::milliseconds window);

    // Ends the capture now: what the system received up to this moment is still taken and
    // written; then the writing thread syncs and closes the file.
    void requestStop();
    // Ends the capture at that wall-clock moment, whether or not anyone is watching then: the
    // receiving thread stops by itself. A later requestStop may still end it sooner.
    void stopAt(std::chrono::system_clock::time_point end);
    // True once a stop was requested or the stop time has passed.
    bool stopping() const;

    // True once both threads are done: the file is written, synced and closed.
    bool finished() const { return done.load(std::memory_order_acquire); }
    // Waits until finished() and returns whether every write, the sync and the close succeeded.
    bool join();

    // For a thread that may share a core with the receiving thread (the writer, the window):
    // while the socket's queue is filling, which means the receiving thread waits for a core,
    // sleeps briefly (20 naps of 50 microseconds at most) so that it gets one. The scheduler
    // alone lets the running thread finish its turn first, which can outlast the queue.
    void giveWay() const;

    // For a merged capture: what was written (the bytes and datagrams of the merged stream; no
    // loss here, that is per path).
    CaptureCounts counts() const;
    // The paths of a merged capture (one otherwise).
    std::size_t pathCount() const { return paths.size(); }
    PathCounts pathCounts(std::size_t path) const;
    MergedCounts mergedCounts() const;
    // Bytes of the recording buffers in use, and their size (every path's together); any thread.
    std::size_t bufferUsed() const;
    std::size_t bufferSize() const;
    // Set as soon as a write fails; the rest of the capture is then not written.
    bool writeFailed() const { return writeFault.load(std::memory_order_acquire); }

private:
    struct Path;
    using ReceivedMirror =
        MirroredCounts<CaptureCounts, &CaptureCounts::bytes, &CaptureCounts::datagrams,
                       &CaptureCounts::queueOverflows, &CaptureCounts::bufferOverflows,
                       &CaptureCounts::oversized, &CaptureCounts::lastReceivedNs>;
    using MergeMirror =
        MirroredCounts<MergePathCounts, &MergePathCounts::datagrams, &MergePathCounts::lost,
                       &MergePathCounts::late, &MergePathCounts::written, &MergePathCounts::notRtp>;

    void launch();
    void receive(Path &path);
    void write();
    void writeMerged();
    // On the writing thread: writes the batch, unless a write has failed already.
    void writeUnlessFailed(std::span<const Datagram> batch);
    // Lets the writer do what falls due by the clock while nothing waits; not after a fault.
    void idleUnlessFailed();
    // On the writing thread: the batch is in the file.
    void noteRecorded(std::span<const Datagram> batch);
    bool anyReceiving() const;
    // Moves the end earlier to endNs, never later.
    void endBy(std::int64_t endNs);

    // The first path's buffer is the one a capture of one path writes from.
    std::vector<std::unique_ptr<Path>> paths;
    CaptureHooks hooks;
    DatagramWriter *writer = nullptr;
    std::unique_ptr<RawWriter> rawWriter;
    DatagramObserver *observer = nullptr;
    std::int64_t mergeWindowNs = 0;

    // Written by the writing thread of a merged capture only, read by anyone.
    std::atomic<std::int64_t> mergedBytes{0};
    std::atomic<std::uint64_t> mergedWritten{0};
    std::atomic<std::uint64_t> mergedLost{0};
    // The path without RTP, or -1.
    std::atomic<int> withoutRtp{-1};
    // Written by the writing thread only, read by anyone.
    std::atomic<std::int64_t> recordedBytes{0};

    // The end of the capture in nanoseconds of the wall clock; the largest value while none is
    // set.
    std::atomic<std::int64_t> endTime;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> writeFault{false};
    std::atomic<bool> done{false};
    bool fileFine = true;

    // Wakes the writing thread when receiving has ended, so the end is not delayed by its naps.
    std::mutex wakeMutex;
    std::condition_variable wake;

    std::thread writerThread;
};

} // namespace halvorn
