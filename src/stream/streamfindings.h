#pragma once

// What the stream checks find, handed from the writing thread to whoever writes the log, as it
// happens. The checks stay as they are: a watch sits in front of them as the session's observer,
// passes every batch on, and reads what their published totals gained.

#include "stream/datagramobserver.h"
#include "stream/streamcheck.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace halvorn {

// The kinds of damage upstream that the log tells of.
enum class FindingKind : std::uint8_t
{
    RtpGap,         // datagrams missing by their RTP sequence numbers
    Continuity,     // transport stream continuity errors
    SyncByte,       // packets without the sync byte
    NewSender,      // a sender that had not fed the stream before
    EncoderRestart, // a new RTP source, or sequence numbers that jumped far back
};
inline constexpr std::size_t FindingKinds = 5;

// What was found since the last hand-over.
struct Findings
{
    struct Tally
    {
        std::uint64_t count = 0;
        // The receive time of the datagrams that showed the first of them (wall clock, ns).
        std::int64_t firstNs = 0;
    };
    std::array<Tally, FindingKinds> tallies{};
    // The new senders, in the order they appeared (at most MaxNamedSenders).
    std::vector<Sender> newSenders;

    static constexpr std::size_t MaxNamedSenders = 16;

    Tally &operator[](FindingKind kind) { return tallies[static_cast<std::size_t>(kind)]; }
    const Tally &operator[](FindingKind kind) const
    {
        return tallies[static_cast<std::size_t>(kind)];
    }
    bool empty() const;
    // Adds what other holds after what this one does.
    void add(const Findings &other);
};

// The session's observer when findings are logged: passes each batch to the checks, then hands
// what they found over. The writing thread never waits here: when the reader holds the hand-over
// it keeps its findings and hands them over with the next batch.
class FindingWatch : public DatagramObserver
{
public:
    explicit FindingWatch(StreamCheck &check) : check(check) {}

    // On the writing thread.
    void observe(std::span<const Datagram> batch) override;
    // On any one other thread: what was found since the last call.
    Findings take();

private:
    void noteNewSenders(std::span<const Datagram> batch, std::uint64_t added);

    StreamCheck &check;
    // The writing thread's own.
    StreamCounts last;
    std::vector<Sender> known;
    Findings pending;
    // The hand-over.
    std::mutex handOverMutex;
    Findings handedOver;
};

} // namespace halvorn
