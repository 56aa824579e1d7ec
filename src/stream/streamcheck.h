#pragma once

#include "net/datagram.h"
#include "net/ipaddress.h"
#include "stream/datagramobserver.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace halvorn {

inline constexpr std::size_t TsPacketSize = 188;
inline constexpr unsigned char TsSyncByte = 0x47;
inline constexpr std::size_t RtpFixedHeaderSize = 12;

// The parts of an RTP version 2 header the checks need.
struct RtpHeader
{
    std::uint8_t payloadType = 0;
    std::uint16_t sequence = 0;
    std::uint32_t ssrc = 0;
    // Fixed header, CSRC list and header extension.
    std::size_t headerSize = 0;
    std::span<const char> payload;
};

// The header of an RTP version 2 datagram, or nothing when the datagram cannot be one (another
// version, too short for its CSRC list or extension, padding longer than the payload).
std::optional<RtpHeader> ParseRtp(std::span<const char> datagram);

// What follows the RTP header of a datagram, without the padding; nothing when the datagram is
// not RTP version 2.
std::optional<std::span<const char>> RtpPayload(std::span<const char> datagram);

// True when bytes are one or more whole transport stream packets, each starting with the sync
// byte.
bool IsTransportStream(std::span<const char> bytes);

// What the datagrams carry, as far as the checks are concerned.
enum class StreamKind : std::uint8_t
{
    Undecided, // too few datagrams seen yet
    Other,     // not a transport stream: no checks
    TransportStream,
    RtpTransportStream,
};

// One source address and port.
struct Sender
{
    IpAddress address;
    std::uint16_t port = 0;
    bool operator==(const Sender &) const = default;
};

struct SenderHash
{
    std::size_t operator()(const Sender &sender) const noexcept
    {
        return std::hash<IpAddress>()(sender.address) * 31 + sender.port;
    }
};

// "198.51.100.2:5000", "[2001:db8::1]:5000"
std::string SenderText(const Sender &sender);

// The running totals; readable at any time from any thread.
struct StreamCounts
{
    StreamKind kind = StreamKind::Undecided;
    // Gaps in RTP sequence numbers: datagrams lost before they reached this machine.
    std::uint64_t rtpMissing = 0;
    std::uint64_t rtpDuplicates = 0;
    std::uint64_t rtpReordered = 0;
    // A new synchronisation source, or sequence numbers that jumped far back: a restart.
    std::uint64_t rtpRestarts = 0;
    std::uint64_t continuityErrors = 0;
    std::uint64_t syncErrors = 0;
    std::uint64_t senders = 0;

    // Whether the datagrams are a transport stream, plain or over RTP: only then are they
    // checked.
    bool isStream() const
    {
        return kind == StreamKind::TransportStream || kind == StreamKind::RtpTransportStream;
    }
    // Whether the stream arrived damaged: something was lost or garbled on the way, or more than
    // one sender fed it.
    bool damaged() const
    {
        return rtpMissing > 0 || continuityErrors > 0 || syncErrors > 0 ||
               (isStream() && senders > 1);
    }
};

// Everything known at the end of a capture.
struct StreamReport
{
    StreamCounts counts;
    // The RTP header of the first RTP datagram, in bytes; 0 when not RTP.
    std::size_t rtpHeaderSize = 0;
    // PIDs whose continuity was checked (the null PID is not), and those with an error.
    std::uint32_t pids = 0;
    std::uint32_t pidsWithErrors = 0;
    // The senders in the order they were first seen (at most MaxListedSenders of them).
    std::vector<Sender> senders;
};

// Reads a capture's datagrams as they are written and finds what the stream lost before it
// arrived: gaps in RTP sequence numbers, transport stream continuity and sync errors, and a
// second sender. Datagrams that are not a transport stream (plain or over RTP) get no checks.
//
// observe() runs on one thread at a time (the capture's writing thread); counts() on any thread,
// without locks; report() once the capture has ended.
class StreamCheck : public DatagramObserver
{
public:
    // Senders beyond this many are counted (up to MaxCountedSenders) but not listed.
    static constexpr std::size_t MaxListedSenders = 64;
    static constexpr std::size_t MaxCountedSenders = 65536;
    // Senders whose stream is checked; the checks of each take 32 KiB.
    static constexpr std::size_t MaxCheckedSenders = 16;
    // Datagrams of one shape in a row that decide what the stream is.
    static constexpr int KindEvidence = 5;
    // A stream that has not shown its kind within this many datagrams gets no checks.
    static constexpr std::uint64_t KindWindow = 1000;

    StreamCheck();
    ~StreamCheck() override;
    StreamCheck(const StreamCheck &) = delete;
    StreamCheck &operator=(const StreamCheck &) = delete;

    void observe(std::span<const Datagram> batch) override;

    StreamCounts counts() const;
    // Decides a short stream by what it has shown (at least two datagrams of one shape).
    StreamReport report() const;

private:
    struct PidState;
    struct SequenceState;
    struct SenderState;

    void take(const DatagramRecord &record, std::span<const char> payload);
    void decideKind(std::span<const char> payload);
    void check(SenderState &sender, std::span<const char> payload);
    void checkRtp(SenderState &sender, const RtpHeader &rtp);
    void checkTransportStream(SenderState &sender, std::span<const char> bytes);
    SenderState *senderState(const DatagramRecord &record);
    void resynchronise();
    void resetChecks();
    void publish();

    // The writing thread's own state.
    StreamKind kind = StreamKind::Undecided;
    StreamKind candidate = StreamKind::Undecided;
    int evidence = 0;
    std::uint64_t datagramsSeen = 0;
    std::size_t rtpHeaderSize = 0;
    StreamCounts totals;
    std::vector<Sender> senders;
    std::vector<std::unique_ptr<SenderState>> senderStates;
    // Senders past the list.
    std::unordered_set<Sender, SenderHash> unlistedSenders;
    std::size_t lastSender = 0;
    // PIDs checked in this capture, and those with a continuity error, whichever sender.
    std::bitset<8192> seenPids;
    std::bitset<8192> failedPids;
    // Each PID's state belongs to one epoch; a new epoch forgets every PID at once.
    std::uint32_t epoch = 1;

    // Published totals, read by any thread.
    std::atomic<StreamKind> publishedKind{StreamKind::Undecided};
    std::atomic<std::uint64_t> rtpMissing{0};
    std::atomic<std::uint64_t> rtpDuplicates{0};
    std::atomic<std::uint64_t> rtpReordered{0};
    std::atomic<std::uint64_t> rtpRestarts{0};
    std::atomic<std::uint64_t> continuityErrors{0};
    std::atomic<std::uint64_t> syncErrors{0};
    std::atomic<std::uint64_t> senderCount{0};
};

} // namespace halvorn
