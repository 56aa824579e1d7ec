#pragma once

#include "capture/recordbuffer.h"
#include "stream/rtpmerge.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace halvorn {

// One path of a merged capture, between its receiving thread and the writing thread.
struct PathQueue
{
    explicit PathQueue(std::size_t capacity) : buffer(capacity) {}

    RecordBuffer buffer;
    // The receiving thread's word: every datagram the system received on this path before this
    // moment (nanoseconds of the wall clock) is in the buffer. Stored with release after the
    // pushes it covers, so whoever reads it with acquire finds them there.
    std::atomic<std::int64_t> caughtUpNs{0};
};

// The writing thread's side of a merged capture: takes what waits on every path, oldest first
// across them, through the merge, and hands the merged stream on in order. Nothing here waits for
// a receiving thread: each path's queue has one producer and one consumer.
class MergedDrain
{
public:
    using Write = std::function<void(std::span<const Datagram>)>;

    // pieceSize: the most bytes taken from one path's queue at a time.
    MergedDrain(std::vector<PathQueue *> paths, RtpMerge &merge, std::size_t pieceSize);

    // Bytes waiting in all queues.
    std::size_t pending() const;
    // Takes what waits, then gives up the gaps whose wait has ended by the moment every path has
    // caught up to. write gets the merged stream, in pieces; after it returns, the datagrams it
    // got are gone.
    void drain(const Write &write);
    // Nothing more comes: the rest of the queues, then everything the merge still holds.
    void finish(const Write &write);

private:
    // Takes one piece from each path that has bytes left of limits, and returns whether any did.
    // settled: every path has delivered what it received by then.
    bool round(std::vector<std::size_t> &limits, std::int64_t settled, const Write &write);
    void hand(const Write &write);

    std::vector<PathQueue *> paths;
    RtpMerge &merge;
    std::size_t pieceSize;
    std::vector<std::vector<Datagram>> pieces;
    std::vector<std::size_t> taken;
    std::vector<Datagram> out;
};

} // namespace halvorn
