#pragma once

#include "net/datagram.h"
#include "net/ipaddress.h"
#include "stream/bigendian.h"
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
    std::uint32_t timestamp = 0;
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

// True when bytes are whole transport stream packets of which more than half start with the sync
// byte: a transport stream, perhaps damaged on its way. Random bytes pass by chance about once in
// 256^(n/2) datagrams of n packets.
bool LooksLikeTransportStream(std::span<const char> bytes);

// True for an RTCP packet (RFC 3550: version 2, a report, SDES, BYE or APP type, a length that
// fits), as a sender puts it on its RTP port when it multiplexes the two (RFC 5761).
bool IsRtcp(std::span<const char> datagram);

// One transport stream packet's header fields, by name.
class TsPacketView
{
public:
    // packet: at least TsPacketSize bytes.
    explicit TsPacketView(std::span<const char> packet) : bytes(packet.first(TsPacketSize)) {}

    bool hasSyncByte() const { return LoadByte(bytes, 0) == TsSyncByte; }
    // The header itself may be wrong.
    bool transportError() const { return LoadByte(bytes, 1) & 0x80; }
    std::uint16_t pid() const { return LoadBe16(bytes, 1) & 0x1FFF; }
    bool hasAdaptationField() const { return LoadByte(bytes, 3) & 0x20; }
    bool hasPayload() const { return LoadByte(bytes, 3) & 0x10; }
    std::uint8_t counter() const { return LoadByte(bytes, 3) & 0x0F; }
    // The discontinuity indicator of a non-empty adaptation field.
    bool discontinuity() const
    {
        return hasAdaptationField() && LoadByte(bytes, 4) > 0 && (LoadByte(bytes, 5) & 0x80);
    }

private:
    std::span<const char> bytes;
};

// What one datagram looks like, by itself.
enum class DatagramShape : std::uint8_t
{
    Other,
    TransportStream,
    RtpTransportStream,
    Rtcp,
};

DatagramShape ShapeOf(std::span<const char> datagram);

// What the datagrams carry, as far as the checks are concerned.
enum class StreamKind : std::uint8_t
{
    Undecided, // too few datagrams seen yet
    Other,     // not a transport stream: no checks
    TransportStream,
    RtpTransportStream,
};

// RTP sequence numbers of one sender, followed as RFC 3550's appendix A.1 follows them: a gap of
// up to MaxDropout is a loss, a datagram up to SequenceWindow behind is late or repeated, and a
// larger jump is a restart only when the next datagram follows on from it; otherwise it was a
// lone stray, counted as late.
class RtpSequence
{
public:
    // Late datagrams are told from duplicates this far back.
    static constexpr std::uint16_t SequenceWindow = 1024;
    static constexpr std::uint16_t MaxDropout = 3000;

    enum class Verdict : std::uint8_t
    {
        First,     // the first counted: nothing to compare with
        Next,      // ahead of all before it, perhaps after a gap
        Duplicate, // already here
        Late,      // behind, not here before
        Stray,     // a large jump, held until the next datagram says what it was
        Restart,   // the datagram after a jump follows on from it: the sender counts anew
        NewSource, // another SSRC
    };

    Verdict take(std::uint32_t ssrc, std::uint16_t sequence);
    // Datagrams were lost on this machine: the next one is counted from afresh.
    void resynchronise();

    std::uint64_t missing() const { return missingCount; }
    std::uint64_t duplicates() const { return duplicateCount; }
    // A stray still held counts as late: nothing followed on from it.
    std::uint64_t late() const { return lateCount + (strayHeld ? 1 : 0); }
    std::uint64_t restarts() const { return restartCount; }

private:
    void startAt(std::uint16_t sequence);
    Verdict inWindow(std::uint16_t sequence);

    bool haveSsrc = false;
    std::uint32_t ssrc = 0;
    // Whether highest is a base to count from.
    bool running = false;
    std::uint16_t highest = 0;
    // Sequence numbers from the first one counted to the highest, capped at the window.
    std::uint32_t extent = 0;
    // Which of the last SequenceWindow sequence numbers arrived, by number modulo the window.
    std::bitset<SequenceWindow> arrived;
    // A jump waits for its confirmation: the next datagram numbered strayNext.
    bool strayHeld = false;
    std::uint16_t strayNext = 0;

    std::uint64_t missingCount = 0;
    std::uint64_t duplicateCount = 0;
    std::uint64_t lateCount = 0;
    std::uint64_t restartCount = 0;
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
    // A new synchronisation source, or sequence numbers that jumped and went on from there: a
    // restart.
    std::uint64_t rtpRestarts = 0;
    std::uint64_t continuityErrors = 0;
    std::uint64_t syncErrors = 0;
    std::uint64_t senders = 0;
    // More than one sender, each taking over from the one before once it fell silent: never two
    // at a time.
    bool sendersInTurn = false;

    // Whether the datagrams are a transport stream, plain or over RTP: only then are they
    // checked.
    bool isStream() const
    {
        return kind == StreamKind::TransportStream || kind == StreamKind::RtpTransportStream;
    }
    // Whether the stream arrived damaged: something was lost or garbled on the way, or more than
    // one sender fed it at a time.
    bool damaged() const
    {
        return rtpMissing > 0 || continuityErrors > 0 || syncErrors > 0 ||
               (isStream() && senders > 1 && !sendersInTurn);
    }
};

// A stream that started anew: another sender after the one before fell silent, or another SSRC
// or numbering from the same sender.
struct StreamRestart
{
    enum Cause : std::uint8_t
    {
        NewSender,
        NewRtpSource, // a new SSRC, or sequence numbers that jumped and went on from there
    } cause = NewSender;
    // When the first datagram of the new stream arrived (ns since the Unix epoch), and how long
    // the stream had been silent before it.
    std::int64_t atNs = 0;
    std::int64_t silenceNs = 0;
    Sender from, to;
};

// Everything known at the end of a capture.
struct StreamReport
{
    StreamCounts counts;
    // The RTP header of the first RTP datagram, in bytes; 0 when not RTP.
    std::size_t rtpHeaderSize = 0;
    // PIDs whose continuity was checked (those that carried payload; the null PID is not), and
    // those with an error.
    std::uint32_t pids = 0;
    std::uint32_t pidsWithErrors = 0;
    // The senders in the order they were first seen (at most MaxListedSenders of them).
    std::vector<Sender> senders;
    // The restarts in the order they happened (at most MaxListedRestarts of them).
    std::vector<StreamRestart> restarts;
};

// Reads a capture's datagrams as they are written and finds what the stream lost before it
// arrived: gaps in RTP sequence numbers, transport stream continuity and sync errors, and other
// senders. Each sender (address and port) is recognised and checked on its own; datagrams that
// are not a transport stream (plain or over RTP) get no checks, and RTCP on the RTP port is
// passed over.
//
// observe() runs on one thread at a time (the capture's writing thread); counts() on any thread,
// without locks; report() once the capture has ended.
class StreamCheck : public DatagramObserver
{
public:
    // Senders beyond this many are counted (up to MaxCountedSenders) but not listed.
    static constexpr std::size_t MaxListedSenders = 64;
    static constexpr std::size_t MaxCountedSenders = 65536;
    static constexpr std::size_t MaxListedRestarts = 64;
    // Senders whose stream is checked; the checks of each take 66 KiB.
    static constexpr std::size_t MaxCheckedSenders = 16;
    // Datagrams of one shape in a row from a sender that decide what its stream is.
    static constexpr int KindEvidence = 5;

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
    struct SenderState;

    void take(const DatagramRecord &record, std::span<const char> payload);
    SenderState *senderState(const DatagramRecord &record);
    void noteRestart(const StreamRestart &restart);
    // The findings of the senders whose stream is known (with shortCapture: shown).
    StreamCounts sum(bool shortCapture) const;
    void publish();

    // The writing thread's own state.
    std::vector<Sender> senders;
    std::vector<std::unique_ptr<SenderState>> senderStates;
    // Senders past the list.
    std::unordered_set<Sender, SenderHash> unlistedSenders;
    std::uint64_t senderTotal = 0;
    // The sender of the datagram before, and when it arrived.
    std::optional<Sender> previousSender;
    std::int64_t previousNs = 0;
    std::size_t previousIndex = 0;
    // A sender sent again after another one had: two at a time.
    bool interleaved = false;
    std::vector<StreamRestart> senderChanges;

    // Published totals, read by any thread.
    std::atomic<StreamKind> publishedKind{StreamKind::Undecided};
    std::atomic<std::uint64_t> rtpMissing{0};
    std::atomic<std::uint64_t> rtpDuplicates{0};
    std::atomic<std::uint64_t> rtpReordered{0};
    std::atomic<std::uint64_t> rtpRestarts{0};
    std::atomic<std::uint64_t> continuityErrors{0};
    std::atomic<std::uint64_t> syncErrors{0};
    std::atomic<std::uint64_t> senderCount{0};
    std::atomic<bool> sendersInTurn{false};
};

} // namespace halvorn
