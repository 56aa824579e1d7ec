#pragma once

#include "capture/dumpfile.h"
#include "capture/recordbuffer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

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

    bool complete() const { return queueOverflows == 0 && bufferOverflows == 0 && oversized == 0; }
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
class CaptureSession
{
public:
    // Takes the buffer's memory: do this before the socket is bound, so that nothing queued on
    // it waits for the memory to be made ready.
    explicit CaptureSession(std::size_t bufferSize = DefaultRecordBufferSize,
                            CaptureHooks hooks = {});
    ~CaptureSession();
    CaptureSession(const CaptureSession &) = delete;
    CaptureSession &operator=(const CaptureSession &) = delete;

    // The socket must be bound; the file open. Both stay the caller's; the file is handed over
    // to the writing thread until finished() is true.
    void start(int socket, DumpFile &file);
    // The receiving thread takes what is already queued on the socket, then stops; the writing
    // thread then writes everything, syncs and closes the file.
    void requestStop();
    // True once both threads are done: the file is written, synced and closed.
    bool finished() const { return done.load(std::memory_order_acquire); }
    // Waits until finished() and returns whether every write, the sync and the close succeeded.
    bool join();

    CaptureCounts counts() const;
    // Set as soon as a write fails; the rest of the capture is then not written.
    bool writeFailed() const { return writeFault.load(std::memory_order_acquire); }

private:
    void receive();
    void write();
    void publish(const CaptureCounts &counts);

    RecordBuffer buffer;
    CaptureHooks hooks;
    int socket = -1;
    DumpFile *file = nullptr;

    // Written by the receiving thread only, read by anyone.
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<std::uint64_t> queueOverflows{0};
    std::atomic<std::uint64_t> bufferOverflows{0};
    std::atomic<std::uint64_t> oversized{0};

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> receiving{false};
    std::atomic<bool> writeFault{false};
    std::atomic<bool> done{false};
    bool fileFine = true;

    // Wakes the writing thread when receiving has ended, so the end is not delayed by its naps.
    std::mutex wakeMutex;
    std::condition_variable wake;

    std::thread receiver;
    std::thread writer;
};

} // namespace halvorn
