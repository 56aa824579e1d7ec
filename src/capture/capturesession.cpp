#include "capture/capturesession.h"

#include "capture/datagrambatch.h"

#include <linux/sock_diag.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace halvorn {

namespace {

using Clock = std::chrono::steady_clock;

// After a stop, what is already queued is still taken, for at most this long, so that a stream
// that keeps arriving cannot hold the stop up.
constexpr auto FinalDrainLimit = std::chrono::milliseconds(100);
// Writes are large: at least this much, unless bytes have waited MaxWriteDelay or the capture ends.
constexpr std::size_t MinWriteSize = 1u << 20;
constexpr std::size_t MaxWriteSize = 8u << 20;
constexpr auto MaxWriteDelay = std::chrono::milliseconds(250);
// How much lower the writing thread's priority is: at 10 a busy machine starved it and the
// buffer filled; at 0 the receiver waited its turn and the socket's queue overflowed.
constexpr int WriterNiceness = 5;
// How often the writing thread looks for bytes while there are too few to write.
constexpr auto WriterNap = std::chrono::milliseconds(10);

// The socket's own count of datagrams it dropped, for drops after the last datagram read.
std::uint64_t SocketDropCount(int socket)
{
    std::uint32_t memoryInfo[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memoryInfo;
    if (getsockopt(socket, SOL_SOCKET, SO_MEMINFO, memoryInfo, &length) != 0 ||
        length <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
        return 0;
    return memoryInfo[SK_MEMINFO_DROPS];
}

} // namespace

CaptureSession::CaptureSession(std::size_t bufferSize, CaptureHooks hooks)
    : buffer(bufferSize), hooks(std::move(hooks))
{
}

CaptureSession::~CaptureSession()
{
    if (receiver.joinable() || writer.joinable()) {
        requestStop();
        join();
    }
}

void CaptureSession::start(int boundSocket, DumpFile &openFile)
{
    socket = boundSocket;
    file = &openFile;
    receiving.store(true, std::memory_order_release);
    receiver = std::thread(&CaptureSession::receive, this);
    writer = std::thread(&CaptureSession::write, this);
}

void CaptureSession::requestStop()
{
    stopRequested.store(true, std::memory_order_release);
    // Wakes a receive that waits for the next datagram; what is already queued stays readable.
    if (socket != -1)
        (void)shutdown(socket, SHUT_RD);
}

bool CaptureSession::join()
{
    if (receiver.joinable())
        receiver.join();
    if (writer.joinable())
        writer.join();
    return fileFine;
}

CaptureCounts CaptureSession::counts() const
{
    CaptureCounts now;
    now.bytes = bytes.load(std::memory_order_relaxed);
    now.datagrams = datagrams.load(std::memory_order_relaxed);
    now.queueOverflows = queueOverflows.load(std::memory_order_relaxed);
    now.bufferOverflows = bufferOverflows.load(std::memory_order_relaxed);
    now.oversized = oversized.load(std::memory_order_relaxed);
    return now;
}

void CaptureSession::publish(const CaptureCounts &counts)
{
    bytes.store(counts.bytes, std::memory_order_relaxed);
    datagrams.store(counts.datagrams, std::memory_order_relaxed);
    queueOverflows.store(counts.queueOverflows, std::memory_order_relaxed);
    bufferOverflows.store(counts.bufferOverflows, std::memory_order_relaxed);
    oversized.store(counts.oversized, std::memory_order_relaxed);
}

void CaptureSession::receive()
{
    if (hooks.beforeReceiving)
        hooks.beforeReceiving();

    DatagramBatch batch(MaxDatagramSize);
    CaptureCounts counts;
    bool stopping = false;
    Clock::time_point drainDeadline;

    for (;;) {
        if (!stopping && stopRequested.load(std::memory_order_acquire)) {
            stopping = true;
            drainDeadline = Clock::now() + FinalDrainLimit;
        }
        // Waiting for the first datagram (up to the socket's time-out) and taking the rest of
        // the queue with it makes one call per wake-up, however fast the stream.
        const int count = batch.receive(socket, stopping ? MSG_DONTWAIT : MSG_WAITFORONE);
        if (count == 0) {
            if (stopping)
                break;
            continue; // the time-out, or a stop that is seen at the top of the loop
        }
        for (int i = 0; i < count; ++i) {
            if (const auto drops = batch.dropCount(i))
                counts.queueOverflows = std::max<std::uint64_t>(counts.queueOverflows, *drops);
            if (!batch.whole(i)) {
                ++counts.oversized;
                continue;
            }
            const std::span<const char> payload = batch.payload(i);
            if (payload.empty())
                continue;
            if (buffer.push(payload)) {
                counts.bytes += static_cast<std::int64_t>(payload.size());
                ++counts.datagrams;
            } else {
                ++counts.bufferOverflows;
            }
        }
        publish(counts);
        if (stopping && Clock::now() >= drainDeadline)
            break;
    }

    // Drops after the last datagram read are not reported with any datagram.
    counts.queueOverflows = std::max(counts.queueOverflows, SocketDropCount(socket));
    publish(counts);
    {
        const std::lock_guard<std::mutex> lock(wakeMutex);
        receiving.store(false, std::memory_order_release);
    }
    wake.notify_all();
}

void CaptureSession::write()
{
    // Writing has the whole buffer to catch up with; receiving has only the socket's queue, about
    // a millisecond of a fast stream at the system's default size. So receiving gets the first
    // turn, and writing, a little lower, still keeps most of its share on a busy machine.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), WriterNiceness);
    // A small buffer (in tests) must still be written before it fills.
    const std::size_t minWrite = std::min(MinWriteSize, buffer.capacity() / 4);
    bool waiting = false;
    Clock::time_point waitingSince;

    for (;;) {
        // Read before the buffer: once receiving has ended, every byte it took is visible.
        const bool last = !receiving.load(std::memory_order_acquire);
        const std::size_t pending = buffer.pending();
        if (pending == 0 && last)
            break;
        const Clock::time_point now = Clock::now();
        if (pending > 0 && !waiting) {
            waiting = true;
            waitingSince = now;
        }
        if (pending == 0 || (!last && pending < minWrite && now - waitingSince < MaxWriteDelay)) {
            std::unique_lock<std::mutex> lock(wakeMutex);
            wake.wait_for(lock, WriterNap,
                          [this] { return !receiving.load(std::memory_order_acquire); });
            continue;
        }

        iovec parts[2];
        const int count = buffer.peek(MaxWriteSize, parts);
        std::size_t size = 0;
        for (int i = 0; i < count; ++i)
            size += parts[i].iov_len;
        // After a failed write the capture is ending: the rest is taken but not written, so
        // receiving never waits for a broken disk.
        if (!writeFault.load(std::memory_order_relaxed)) {
            if (hooks.beforeWrite)
                hooks.beforeWrite();
            if (!file->write(parts, count))
                writeFault.store(true, std::memory_order_release);
        }
        buffer.consume(size);
        waiting = false;
    }

    const bool finished = file->finish();
    fileFine = finished && !writeFault.load(std::memory_order_relaxed);
    if (!finished)
        writeFault.store(true, std::memory_order_release);
    done.store(true, std::memory_order_release);
}

} // namespace halvorn
