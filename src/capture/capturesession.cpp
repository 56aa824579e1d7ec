#include "capture/capturesession.h"

#include "capture/datagrambatch.h"

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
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

CaptureSession::CaptureSession(int socket, DumpFile &file, std::size_t bufferSize,
                               CaptureHooks hooks)
    : socket(socket), file(file), buffer(bufferSize), hooks(std::move(hooks)),
      stopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

CaptureSession::~CaptureSession()
{
    if (receiver.joinable() || writer.joinable()) {
        requestStop();
        join();
    }
    if (stopEvent != -1)
        close(stopEvent);
}

void CaptureSession::start()
{
    receiving.store(true, std::memory_order_release);
    receiver = std::thread(&CaptureSession::receive, this);
    writer = std::thread(&CaptureSession::write, this);
}

void CaptureSession::requestStop()
{
    const std::uint64_t one = 1;
    (void)::write(stopEvent, &one, sizeof one);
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
    pollfd waitFor[2] = {{socket, POLLIN, 0}, {stopEvent, POLLIN, 0}};
    bool stopping = false;
    Clock::time_point drainDeadline;

    for (;;) {
        const int count = batch.receive(socket, MSG_DONTWAIT);
        if (count > 0) {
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
            continue;
        }
        if (stopping)
            break;
        // Nothing queued: sleep until a datagram or the stop arrives.
        if (poll(waitFor, 2, -1) < 0 && errno != EINTR)
            break;
        if (waitFor[1].revents != 0) {
            stopping = true;
            drainDeadline = Clock::now() + FinalDrainLimit;
        }
        if ((waitFor[0].revents & POLLERR) != 0) {
            // Reading the pending error clears it, so the wait does not spin on it.
            int error = 0;
            socklen_t length = sizeof error;
            (void)getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        if ((waitFor[0].revents & POLLNVAL) != 0)
            waitFor[0].fd = -1; // no socket to wait for: only the stop is left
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
            if (!file.write(parts, count))
                writeFault.store(true, std::memory_order_release);
        }
        buffer.consume(size);
        waiting = false;
    }

    const bool finished = file.finish();
    fileFine = finished && !writeFault.load(std::memory_order_relaxed);
    if (!finished)
        writeFault.store(true, std::memory_order_release);
    done.store(true, std::memory_order_release);
}

} // namespace halvorn
