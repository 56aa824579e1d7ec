#pragma once

#include "net/datagram.h"
#include "stream/streamcheck.h"

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace halvorn {

// The most paths one recording merges.
inline constexpr std::size_t MaxMergePaths = 4;

// A merged capture's window (--merge-window): how long a copy may come after the first datagram
// that followed its number, and still be written.
inline constexpr std::chrono::milliseconds DefaultMergeWindow{150};
inline constexpr std::chrono::milliseconds MaxMergeWindow{1000};

// What one path contributed to a merged recording.
struct MergePathCounts
{
    // Copies this path delivered within the capture, RTP or not.
    std::uint64_t datagrams = 0;
    // Sequence numbers of the recording this path never delivered.
    std::uint64_t lost = 0;
    // Copies that came after their number's wait had ended, so the recording went on without
    // them (also those so far behind that the merge no longer remembers their number).
    std::uint64_t late = 0;
    // Copies written: the first of their number to arrive.
    std::uint64_t written = 0;
    // Datagrams that were not RTP.
    std::uint64_t notRtp = 0;
};

// What a merge has done so far.
struct MergeCounts
{
    std::array<MergePathCounts, MaxMergePaths> paths{};
    // Datagrams handed on to be written.
    std::uint64_t written = 0;
    // Sequence numbers no path delivered before their wait ended: gaps in the merged stream.
    std::uint64_t lost = 0;
    // A new synchronisation source, or numbers that started again on a path that kept sending.
    std::uint64_t restarts = 0;
    // The path whose first datagram was not RTP, so nothing could be merged: from then on the
    // first path is recorded alone, as it arrives.
    std::optional<std::size_t> withoutRtp;
};

// Builds one RTP stream from the identical copies that several paths deliver (redundant feeds):
// each sequence number is written once, from its first copy, in sequence order. A number missing
// from every path is waited for until the window has passed since the first datagram after it
// arrived; a copy arriving after that is late and not written.
//
// Pure: times come with the datagrams (their receive time) and through advance(), nothing is
// read from a clock, so the caller decides when time has passed for every path at once.
//
// Datagrams handed out point either into the caller's own datagrams (one taken in order goes
// straight through) or into the merge's storage; the latter stay valid until release().
class RtpMerge
{
public:
    // Numbers held waiting for a gap at most: half the sequence space, so that every number
    // taken is placed without ambiguity. At 100,000 datagrams/s about a third of a second.
    static constexpr std::int64_t HoldSpan = 32768;
    // A path whose numbers jump back this far while it keeps sending started counting anew.
    static constexpr std::int64_t RestartDistance = 1024;
    // A path's first number (or its first after a pause) placed this far ahead of the others is
    // checked against its RTP time stamp: half the sequence space or more behind reads as ahead.
    static constexpr std::int64_t CheckPlaceFrom = 4096;

    RtpMerge(std::size_t paths, std::int64_t windowNs);
    RtpMerge(const RtpMerge &) = delete;
    RtpMerge &operator=(const RtpMerge &) = delete;

    // One datagram of a path, in the order that path delivered them. Appends to out what can be
    // written now, in order.
    void take(std::size_t path, const Datagram &copy, std::vector<Datagram> &out);
    // Every path has delivered what it received up to nowNs: gaps whose wait has ended are given
    // up, and what follows them is handed out.
    void advance(std::int64_t nowNs, std::vector<Datagram> &out);
    // Copies received after ns are held, even in order: a path whose thread has not yet delivered
    // what it received by then may still bring an earlier copy of their number, and the first
    // copy is the one written. advance() moves this moment too.
    void holdAfter(std::int64_t ns) { horizon = ns; }
    // The capture ends at endNs: a datagram received later belongs to it only when an earlier
    // one that does followed it in the stream (it fills a gap).
    void setEnd(std::int64_t endNs) { end = endNs; }
    // Nothing more comes: what is held is handed out, gaps between counted.
    void finish(std::vector<Datagram> &out);
    // The datagrams handed out so far are written: their storage may be used again.
    void release();

    bool merging() const { return !counts_.withoutRtp; }
    const MergeCounts &counts() const { return counts_; }

private:
    enum class State : std::uint8_t
    {
        Held,
        Written,
        GivenUp,
    };
    // One sequence number, at index number % 65536: the ones held ahead of the head, and the
    // history of those settled behind it.
    struct Slot
    {
        // The extended number this slot describes now; -1: none.
        std::int64_t number = -1;
        State state = State::Held;
        std::uint8_t path = 0;
        // Paths that delivered a copy of it.
        std::uint8_t delivered = 0;
        std::int64_t arrivalNs = 0;
        Datagram copy;
        // Whether copy points into storage rather than into the caller's datagram.
        bool owned = false;
        std::vector<char> storage;
    };
    // Which numbers a path delivered: its own losses, told apart from late or reordered copies.
    struct Tally
    {
        // Numbers before the first of the recording are not this path's to deliver.
        std::int64_t from = 0;
        std::int64_t highest = 0;
        std::bitset<RestartDistance> arrived;
        void startAt(std::int64_t first);
        // Returns the change in numbers lost.
        std::int64_t take(std::int64_t number);
    };
    struct Path
    {
        bool delivered = false;
        // Delivered since the stream last started: the writing need not wait for it.
        bool deliveredInEpoch = false;
        // A first datagram that could decide whether the path carries RTP has been seen.
        bool decided = false;
        // The start of the stream this path sent when last heard (restarts counted).
        std::uint32_t epoch = 0;
        std::uint16_t lastSequence = 0;
        // The extended number of lastSequence, while numbered (its stream's numbers are set).
        std::int64_t lastNumber = 0;
        bool numbered = false;
        std::uint32_t lastSsrc = 0;
        std::int64_t lastArrivalNs = 0;
        Tally tally;
    };

    void takeRtp(std::size_t path, const Datagram &copy, const RtpHeader &rtp, std::int64_t arrival,
                 std::vector<Datagram> &out);
    void passThrough(std::size_t path, const Datagram &copy, std::vector<Datagram> &out);
    bool live(const Path &path, std::int64_t arrival) const;
    std::int64_t extend(std::uint16_t sequence);
    // The number of a path's copy that does not follow on from its last one.
    std::int64_t place(std::uint16_t sequence, std::uint32_t timestamp);
    void begin(std::vector<Datagram> &out);
    void beginOnceAllDelivered(std::vector<Datagram> &out);
    void settleFromHead(std::vector<Datagram> &out);
    // Whether a copy of a missing number arrived after its wait had ended.
    bool late(std::int64_t number, std::int64_t arrival);
    void giveUpBefore(std::int64_t limit, std::vector<Datagram> &out);
    void handOut(Slot &slot, std::vector<Datagram> &out);
    // Keeps the bytes of copy in the slot, past the caller's buffer.
    void store(Slot &slot, const Datagram &copy);
    void tally(std::size_t path, std::int64_t number);
    void endTallies();
    void restart(std::vector<Datagram> &out);
    // Hands out everything held, in order, up to the last number of the capture; countGaps:
    // the numbers missing between are lost.
    void flush(std::vector<Datagram> &out, bool countGaps);
    Slot &entryAt(std::int64_t number)
    {
        return entries[static_cast<std::size_t>(number & 0xFFFF)];
    }

    std::size_t pathCount;
    std::int64_t window;
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
    std::int64_t horizon = std::numeric_limits<std::int64_t>::max();
    // The latest time known: a datagram without a receive time is taken to arrive then.
    std::int64_t clock = 0;
    std::vector<Path> paths;
    std::vector<Slot> entries;
    std::vector<std::vector<char>> spare;
    std::vector<std::vector<char>> handedOut;

    std::uint32_t epoch = 0;
    bool haveSsrc = false;
    std::uint32_t ssrc = 0;
    std::optional<std::uint32_t> previousSsrc;
    // Numbers are extended past 16 bits: ref is the highest taken, head the next to write.
    bool haveNumbers = false;
    // The first number taken is this plus its sequence number: far from 0, so numbers taken
    // later may lie below it.
    std::int64_t base = std::int64_t{1} << 32;
    std::int64_t ref = 0;
    // The RTP time stamp of ref's first copy.
    std::uint32_t refTimestamp = 0;
    std::int64_t head = 0;
    // The highest number whose first copy arrived within the capture.
    std::int64_t lastInCapture = -1;
    bool started = false;
    std::int64_t firstArrivalNs = 0;
    std::size_t held = 0;
    MergeCounts counts_;
};

} // namespace halvorn
