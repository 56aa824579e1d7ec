#include "capture/capturesession.h"

#include "capture/scheduling.h"
#include "net/datagrambatch.h"
#include "net/udpreceiver.h"
#include "net/wallclock.h"

#include <linux/sched.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <vector>

namespace halvorn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t NoEnd = std::numeric_limits<std::int64_t>::max();
// Without receive times (a system that gives none) the end cannot be told from the datagrams;
// then what is queued after a stop is taken for at most this long, so that a stream that keeps
// arriving cannot hold the stop up forever.
constexpr auto UntimedDrainLimit = std::chrono::seconds(2);
// The writer wakes for much: at least this many bytes, unless bytes have waited MaxWriteDelay or
// the capture ends.
constexpr std::size_t MinWriteSize = 1u << 20;
constexpr auto MaxWriteDelay = std::chrono::milliseconds(250);
// It then writes them in pieces of at most this much. A write call cannot be interrupted, and a
// receiving thread that shares the core waits until it returns: 2 MiB kept it waiting up to 2 ms,
// longer than the system's default queue lasts at 200,000 datagrams/s.
constexpr std::size_t PieceSize = 64u << 10;
// The receiving thread is taken to be waiting for a core while the socket's queue holds more than
// this share of its room: at the system's default size, about 60 microseconds of a stream of
// 200,000 datagrams/s.
constexpr std::uint32_t BehindShare = 16;
// Giving way is a short sleep, at most MaxYields of them in a row.
constexpr timespec YieldPause{0, 50 * 1000};
constexpr int MaxYields = 20;
// How much lower the writing thread's priority is: at 10 a busy machine starved it and the
// buffer filled; at 0 the receiver waited its turn and the socket's queue overflowed.
constexpr int WriterNiceness = 5;
// How often the writing thread looks for bytes while there are too few to write.
constexpr auto WriterNap = std::chrono::milliseconds(10);
// A merged capture's writer tells the merge the time at least this often, so that what waits
// behind a gap given up is written soon after its window (and the counts move on).
constexpr auto MergeInterval = std::chrono::milliseconds(50);

using DrainWrite = MergedDrain::Write;

// The socket's memory figures (SO_MEMINFO), or nothing where the system does not report up to
// and including the figure at index needed.
std::optional<std::array<std::uint32_t, SK_MEMINFO_VARS>> SocketMemoryInfo(int socket, int needed)
{
    std::array<std::uint32_t, SK_MEMINFO_VARS> memoryInfo{};
    socklen_t length = sizeof memoryInfo;
    if (getsockopt(socket, SOL_SOCKET, SO_MEMINFO, memoryInfo.data(), &length) != 0 ||
        length <= static_cast<socklen_t>(needed * sizeof(std::uint32_t)))
        return std::nullopt;
    return memoryInfo;
}

// True while the socket's queue holds more than 1/BehindShare of what it may hold: the receiving
// thread has fallen behind. False where the system does not tell.
bool ReceiverBehind(int socket)
{
    const auto memoryInfo = SocketMemoryInfo(socket, SK_MEMINFO_RCVBUF);
    return memoryInfo &&
           (*memoryInfo)[SK_MEMINFO_RMEM_ALLOC] > (*memoryInfo)[SK_MEMINFO_RCVBUF] / BehindShare;
}

// The socket's own count of datagrams it dropped, for drops after the last datagram read.
std::optional<std::uint32_t> SocketDropCount(int socket)
{
    const auto memoryInfo = SocketMemoryInfo(socket, SK_MEMINFO_DROPS);
    if (!memoryInfo)
        return std::nullopt;
    return (*memoryInfo)[SK_MEMINFO_DROPS];
}

// The socket reports its drops as a 32-bit count since it was opened, which wraps; the capture
// adds up the differences.
class DropTally
{
public:
    // Returns how many were dropped since the last reading.
    std::uint32_t update(std::uint32_t reading)
    {
        const std::uint32_t added = reading - last;
        last = reading;
        return added;
    }
    std::uint32_t lastReading() const { return last; }

private:
    std::uint32_t last = 0;
};

} // namespace

// One receiving path: its socket, the buffer its thread fills, what it counted.
struct CaptureSession::Path
{
    Path(std::size_t bufferSize, std::uint8_t index) : queue(bufferSize), index(index) {}

    PathQueue queue;
    const std::uint8_t index;
    int socket = -1;
    // Read before the threads start, and never changed.
    std::size_t receiveBuffer = 0;
    // Written by the path's receiving thread only.
    ReceivedMirror received;
    // Written by the writing thread of a merged capture only.
    MergeMirror merge;
    std::atomic<bool> receiving{false};
    std::thread thread;
};

CaptureSession::CaptureSession(std::size_t bufferSize, CaptureHooks hooks, std::size_t pathCount)
    : hooks(std::move(hooks)), endTime(NoEnd)
{
    for (std::size_t index = 0; index < std::clamp<std::size_t>(pathCount, 1, MaxMergePaths);
         ++index)
        paths.push_back(std::make_unique<Path>(bufferSize, static_cast<std::uint8_t>(index)));
}

CaptureSession::~CaptureSession()
{
    bool running = writerThread.joinable();
    for (const auto &path : paths)
        running = running || path->thread.joinable();
    if (running) {
        requestStop();
        join();
    }
}

void CaptureSession::start(int boundSocket, DumpFile &openFile)
{
    rawWriter = std::make_unique<RawWriter>(openFile);
    start(boundSocket, *rawWriter);
}

void CaptureSession::start(int boundSocket, DatagramWriter &datagramWriter)
{
    writer = &datagramWriter;
    paths.resize(1);
    paths[0]->socket = boundSocket;
    launch();
}

void CaptureSession::start(std::span<const int> sockets, DatagramWriter &datagramWriter,
                           std::chrono::milliseconds window)
{
    writer = &datagramWriter;
    mergeWindowNs = std::chrono::nanoseconds(window).count();
    paths.resize(std::min(paths.size(), sockets.size()));
    for (std::size_t index = 0; index < paths.size(); ++index)
        paths[index]->socket = sockets[index];
    launch();
}

void CaptureSession::launch()
{
    for (const auto &path : paths) {
        path->receiveBuffer = ReceiveBufferGranted(path->socket);
        path->receiving.store(true, std::memory_order_release);
    }
    for (const auto &path : paths)
        path->thread = std::thread(&CaptureSession::receive, this, std::ref(*path));
    writerThread =
        std::thread(paths.size() > 1 ? &CaptureSession::writeMerged : &CaptureSession::write, this);
}

bool CaptureSession::anyReceiving() const
{
    for (const auto &path : paths)
        if (path->receiving.load(std::memory_order_acquire))
            return true;
    return false;
}

void CaptureSession::endBy(std::int64_t endNs)
{
    std::int64_t current = endTime.load(std::memory_order_relaxed);
    while (endNs < current &&
           !endTime.compare_exchange_weak(current, endNs, std::memory_order_acq_rel))
        ;
}

void CaptureSession::requestStop()
{
    endBy(WallNowNs());
    stopRequested.store(true, std::memory_order_release);
    // Wakes a receive that waits for the next datagram; what is already queued stays readable.
    // The paths of a merged capture still take what comes within the window, so they are left
    // to their time-outs.
    if (paths.size() == 1 && paths[0]->socket != -1)
        (void)shutdown(paths[0]->socket, SHUT_RD);
}

void CaptureSession::stopAt(std::chrono::system_clock::time_point end)
{
    endBy(NsSinceEpoch(end));
}

bool CaptureSession::stopping() const
{
    return stopRequested.load(std::memory_order_acquire) ||
           WallNowNs() >= endTime.load(std::memory_order_acquire);
}

void CaptureSession::giveWay() const
{
    const auto behind = [this] {
        for (const auto &path : paths)
            if (path->socket != -1 && ReceiverBehind(path->socket))
                return true;
        return false;
    };
    for (int i = 0; i < MaxYields && behind(); ++i)
        nanosleep(&YieldPause, nullptr);
}

bool CaptureSession::join()
{
    for (const auto &path : paths)
        if (path->thread.joinable())
            path->thread.join();
    if (writerThread.joinable())
        writerThread.join();
    return fileFine;
}

CaptureCounts CaptureSession::counts() const
{
    CaptureCounts now;
    // Written to the file, by the writing thread, whatever the paths.
    now.recordedBytes = recordedBytes.load(std::memory_order_relaxed);
    if (paths.size() == 1) {
        paths[0]->received.load(now);
        now.receiveBuffer = paths[0]->receiveBuffer;
        return now;
    }
    now.bytes = mergedBytes.load(std::memory_order_relaxed);
    now.datagrams = mergedWritten.load(std::memory_order_relaxed);
    now.receiveBuffer = paths[0]->receiveBuffer;
    for (const auto &path : paths) {
        now.receiveBuffer = std::min(now.receiveBuffer, path->receiveBuffer);
        CaptureCounts received;
        path->received.load(received);
        now.lastReceivedNs = std::max(now.lastReceivedNs, received.lastReceivedNs);
    }
    return now;
}

std::size_t CaptureSession::bufferUsed() const
{
    std::size_t used = 0;
    for (const auto &path : paths)
        used += path->queue.buffer.used();
    return used;
}

std::size_t CaptureSession::bufferSize() const
{
    std::size_t size = 0;
    for (const auto &path : paths)
        size += path->queue.buffer.capacity();
    return size;
}

PathCounts CaptureSession::pathCounts(std::size_t index) const
{
    PathCounts now;
    if (index >= paths.size())
        return now;
    paths[index]->received.load(now.received);
    now.received.receiveBuffer = paths[index]->receiveBuffer;
    paths[index]->merge.load(now.merge);
    return now;
}

MergedCounts CaptureSession::mergedCounts() const
{
    MergedCounts now;
    now.written = mergedWritten.load(std::memory_order_relaxed);
    now.lost = mergedLost.load(std::memory_order_relaxed);
    const int path = withoutRtp.load(std::memory_order_relaxed);
    if (path >= 0)
        now.withoutRtp = static_cast<std::size_t>(path);
    return now;
}

void CaptureSession::receive(Path &path)
{
    ScheduleThisThread(SCHED_NORMAL, 0, ShortSliceNs);
    if (hooks.beforeReceiving)
        hooks.beforeReceiving();
    const bool merged = paths.size() > 1;
    const int socket = path.socket;

    DatagramBatch batch(MaxDatagramSize);
    CaptureCounts counts;
    DropTally drops;
    // Something was lost since the last datagram that went into the buffer.
    bool lostSinceLast = false;
    bool pastEnd = false;
    std::optional<std::uint32_t> dropsAtEnd;
    std::optional<Clock::time_point> untimedDrainUntil;

    while (!pastEnd) {
        std::int64_t end = endTime.load(std::memory_order_acquire);
        // The paths of a merged capture take a window more: a copy arriving then may still
        // fill a gap before the end (the merge decides).
        if (merged && end != NoEnd)
            end = std::min(end, NoEnd - mergeWindowNs) + mergeWindowNs;
        const std::int64_t now = WallNowNs();
        const bool draining =
            (!merged && stopRequested.load(std::memory_order_acquire)) || now >= end;
        // Waiting for the first datagram (up to the socket's time-out) and taking the rest of
        // the queue with it makes one call per wake-up, however fast the stream. After the end
        // only what is already queued is taken.
        const int count = batch.receive(socket, draining ? MSG_DONTWAIT : MSG_WAITFORONE);
        // Fewer than a full batch: the queue was emptied, so everything received before now
        // is taken. The merge waits for no path longer than that.
        const bool caughtUp = count < DatagramBatch::Capacity;
        if (count == 0) {
            if (merged)
                path.queue.caughtUpNs.store(now, std::memory_order_release);
            if (draining)
                break;
            continue; // the time-out, or a stop that is seen at the top of the loop
        }
        for (int i = 0; i < count; ++i) {
            std::optional<std::uint32_t> dropReading;
            DatagramRecord record = batch.record(i, dropReading);
            if (record.receivedNs > end) {
                // Received after the end: not part of this capture. The drops it reports came
                // before it, so they may still be the capture's; without a report there were
                // none so far.
                dropsAtEnd = dropReading.value_or(drops.lastReading());
                pastEnd = true;
                break;
            }
            if (record.receivedNs != 0)
                counts.lastReceivedNs = record.receivedNs;
            if (record.receivedNs == 0 && draining) {
                if (!untimedDrainUntil)
                    untimedDrainUntil = Clock::now() + UntimedDrainLimit;
                else if (Clock::now() >= *untimedDrainUntil) {
                    pastEnd = true;
                    break;
                }
            }
            if (dropReading) {
                if (const std::uint32_t dropped = drops.update(*dropReading)) {
                    counts.queueOverflows += dropped;
                    lostSinceLast = true;
                }
            }
            if (!batch.whole(i)) {
                ++counts.oversized;
                lostSinceLast = true;
                continue;
            }
            const std::span<const char> payload = batch.payload(i);
            if (payload.empty())
                continue;
            record.afterLocalLoss = lostSinceLast;
            record.path = path.index;
            if (path.queue.buffer.push(record, payload)) {
                counts.bytes += static_cast<std::int64_t>(payload.size());
                ++counts.datagrams;
                lostSinceLast = false;
            } else {
                ++counts.bufferOverflows;
                lostSinceLast = true;
            }
        }
        path.received.store(counts);
        if (merged && caughtUp && !pastEnd)
            path.queue.caughtUpNs.store(now, std::memory_order_release);
    }

    // Drops after the last datagram read are not reported with any datagram. When the end was
    // seen in a later datagram, its reading covers exactly the drops before it; otherwise the
    // socket's count now, which may include some after the end: a loss is never left unsaid.
    if (!dropsAtEnd)
        dropsAtEnd = SocketDropCount(socket);
    if (dropsAtEnd)
        counts.queueOverflows += drops.update(*dropsAtEnd);
    path.received.store(counts);
    // Nothing more comes on this path: the merge need not wait for it.
    path.queue.caughtUpNs.store(NoEnd, std::memory_order_release);
    {
        const std::lock_guard<std::mutex> lock(wakeMutex);
        path.receiving.store(false, std::memory_order_release);
    }
    wake.notify_all();
}

void CaptureSession::write()
{
    // Writing has the whole buffer to catch up with; receiving has only the socket's queue, about
    // a millisecond of a fast stream at the system's default size. So receiving gets the first
    // turn, and writing, a little lower, still keeps most of its share on a busy machine.
    // A batch thread never preempts another on waking: the receiver keeps its core when the
    // writer's naps end.
    ScheduleThisThread(SCHED_BATCH, WriterNiceness, 0);
    // A small buffer (in tests) must still be written before it fills.
    RecordBuffer &buffer = paths[0]->queue.buffer;
    const std::size_t minWrite = std::min(MinWriteSize, buffer.capacity() / 4);
    bool waiting = false;
    Clock::time_point waitingSince;
    std::vector<Datagram> batch;

    for (;;) {
        // Read before the buffer: once receiving has ended, every datagram it took is visible.
        const bool last = !anyReceiving();
        const std::size_t pending = buffer.pending();
        if (pending == 0 && last)
            break;
        const Clock::time_point now = Clock::now();
        // Bytes wait from the moment the buffer stopped being empty; a round of pieces that
        // leaves a few behind does not start their wait again.
        if (pending == 0) {
            waiting = false;
        } else if (!waiting) {
            waiting = true;
            waitingSince = now;
        }
        if (pending == 0 || (!last && pending < minWrite && now - waitingSince < MaxWriteDelay)) {
            if (pending == 0)
                idleUnlessFailed();
            std::unique_lock<std::mutex> lock(wakeMutex);
            wake.wait_for(lock, WriterNap, [this] { return !anyReceiving(); });
            continue;
        }

        // Between pieces the writer gives way to the receiving thread, unless the buffer is half
        // full: then it must catch up.
        if (!last && pending < buffer.capacity() / 2)
            giveWay();
        batch.clear();
        const std::size_t taken = buffer.take(PieceSize, batch);
        if (observer != nullptr)
            observer->observe(batch);
        writeUnlessFailed(batch);
        buffer.consume(taken);
    }

    const bool finished = writer->finish();
    fileFine = finished && !writeFault.load(std::memory_order_relaxed);
    if (!finished)
        writeFault.store(true, std::memory_order_release);
    done.store(true, std::memory_order_release);
}

void CaptureSession::idleUnlessFailed()
{
    if (!writeFault.load(std::memory_order_relaxed))
        writer->idle();
}

void CaptureSession::writeUnlessFailed(std::span<const Datagram> batch)
{
    // After a failed write the capture is ending: the rest is taken but not written, so
    // receiving never waits for a broken disk.
    if (writeFault.load(std::memory_order_relaxed))
        return;
    if (hooks.beforeWrite)
        hooks.beforeWrite();
    if (writer->write(batch))
        noteRecorded(batch);
    else
        writeFault.store(true, std::memory_order_release);
}

void CaptureSession::noteRecorded(std::span<const Datagram> batch)
{
    std::int64_t written = recordedBytes.load(std::memory_order_relaxed);
    for (const Datagram &datagram : batch)
        written += static_cast<std::int64_t>(datagram.payload.size());
    recordedBytes.store(written, std::memory_order_relaxed);
}

void CaptureSession::writeMerged()
{
    // As for one path (see write): receiving comes first.
    ScheduleThisThread(SCHED_BATCH, WriterNiceness, 0);
    std::vector<PathQueue *> queues;
    for (const auto &path : paths)
        queues.push_back(&path->queue);
    RtpMerge merge(paths.size(), mergeWindowNs);
    MergedDrain drain(queues, merge, PieceSize);
    const std::size_t capacity = paths[0]->queue.buffer.capacity();
    const std::size_t minWrite = std::min(MinWriteSize, capacity / 4);

    // The checks see one stream, whichever path each copy came by: the sender each path saw
    // first counts as the first path's; any other sender stays itself, so a second one still
    // shows.
    std::vector<std::optional<std::pair<IpAddress, std::uint16_t>>> firstSenders(paths.size());
    std::vector<Datagram> observed;
    std::int64_t written = 0;
    const DrainWrite write = [&](std::span<const Datagram> batch) {
        if (observer != nullptr) {
            observed.assign(batch.begin(), batch.end());
            for (Datagram &datagram : observed) {
                DatagramRecord &record = datagram.record;
                auto &first = firstSenders[record.path];
                if (!first)
                    first.emplace(record.sourceAddress, record.sourcePort);
                if (*first == std::pair(record.sourceAddress, record.sourcePort) &&
                    firstSenders[0]) {
                    record.sourceAddress = firstSenders[0]->first;
                    record.sourcePort = firstSenders[0]->second;
                }
            }
            observer->observe(observed);
        }
        writeUnlessFailed(batch);
        for (const Datagram &datagram : batch)
            written += static_cast<std::int64_t>(datagram.payload.size());
        // Between pieces, as for one path.
        if (anyReceiving() && drain.pending() < capacity / 2)
            giveWay();
    };
    const auto publish = [&] {
        const MergeCounts &counts = merge.counts();
        for (std::size_t index = 0; index < paths.size(); ++index)
            paths[index]->merge.store(counts.paths[index]);
        mergedLost.store(counts.lost, std::memory_order_relaxed);
        mergedWritten.store(counts.written, std::memory_order_relaxed);
        mergedBytes.store(written, std::memory_order_relaxed);
        if (counts.withoutRtp)
            withoutRtp.store(static_cast<int>(*counts.withoutRtp), std::memory_order_relaxed);
    };

    Clock::time_point lastDrain = Clock::now();
    for (;;) {
        // Read before the buffers: once receiving has ended, every datagram taken is visible.
        const bool last = !anyReceiving();
        merge.setEnd(endTime.load(std::memory_order_acquire));
        const std::size_t pending = drain.pending();
        if (last) {
            drain.finish(write);
            publish();
            break;
        }
        const Clock::time_point now = Clock::now();
        // A gap's wait ends by the clock, not by what arrives: the merge hears of the time
        // at least every MergeInterval.
        if (pending < minWrite && now - lastDrain < MergeInterval) {
            if (pending == 0)
                idleUnlessFailed();
            std::unique_lock<std::mutex> lock(wakeMutex);
            wake.wait_for(lock, WriterNap, [this] { return !anyReceiving(); });
            continue;
        }
        drain.drain(write);
        publish();
        lastDrain = now;
    }

    const bool finished = writer->finish();
    fileFine = finished && !writeFault.load(std::memory_order_relaxed);
    if (!finished)
        writeFault.store(true, std::memory_order_release);
    done.store(true, std::memory_order_release);
}

} // namespace halvorn
