#include "stream/streamcheck.h"

#include <arpa/inet.h>

#include <bitset>

namespace halvorn {

namespace {

constexpr std::uint16_t NullPid = 0x1FFF;
constexpr std::size_t PidCount = 8192;
// Late RTP datagrams are told from duplicates this far back; a jump further back is a restart.
constexpr std::uint16_t SequenceWindow = 1024;

std::uint8_t Byte(std::span<const char> bytes, std::size_t index)
{
    return static_cast<std::uint8_t>(bytes[index]);
}

bool IsTransportStreamPayloadType(std::uint8_t type)
{
    // 33 is MP2T; 96 to 127 are dynamic, whatever the session description says they are.
    return type == 33 || (type >= 96 && type <= 127);
}

} // namespace

std::optional<RtpHeader> ParseRtp(std::span<const char> datagram)
{
    if (datagram.size() < RtpFixedHeaderSize)
        return std::nullopt;
    const std::uint8_t first = Byte(datagram, 0);
    if ((first >> 6) != 2)
        return std::nullopt;
    // RTCP sharing the port (sender and receiver reports, SDES, BYE, APP) is not RTP data.
    const std::uint8_t second = Byte(datagram, 1);
    if (second >= 200 && second <= 204)
        return std::nullopt;
    std::size_t header = RtpFixedHeaderSize + 4 * (first & 0x0F);
    if (first & 0x10) {
        if (datagram.size() < header + 4)
            return std::nullopt;
        const std::size_t words =
            (std::size_t{Byte(datagram, header + 2)} << 8) | Byte(datagram, header + 3);
        header += 4 + 4 * words;
    }
    if (datagram.size() < header)
        return std::nullopt;
    std::size_t padding = 0;
    if (first & 0x20) {
        padding = Byte(datagram, datagram.size() - 1);
        if (padding == 0 || padding > datagram.size() - header)
            return std::nullopt;
    }
    RtpHeader rtp;
    rtp.payloadType = Byte(datagram, 1) & 0x7F;
    rtp.sequence = static_cast<std::uint16_t>((Byte(datagram, 2) << 8) | Byte(datagram, 3));
    rtp.ssrc = (std::uint32_t{Byte(datagram, 8)} << 24) | (std::uint32_t{Byte(datagram, 9)} << 16) |
               (std::uint32_t{Byte(datagram, 10)} << 8) | Byte(datagram, 11);
    rtp.headerSize = header;
    rtp.payload = datagram.subspan(header, datagram.size() - header - padding);
    return rtp;
}

std::optional<std::span<const char>> RtpPayload(std::span<const char> datagram)
{
    if (const auto rtp = ParseRtp(datagram))
        return rtp->payload;
    return std::nullopt;
}

bool IsTransportStream(std::span<const char> bytes)
{
    if (bytes.empty() || bytes.size() % TsPacketSize != 0)
        return false;
    for (std::size_t at = 0; at < bytes.size(); at += TsPacketSize)
        if (Byte(bytes, at) != TsSyncByte)
            return false;
    return true;
}

std::string SenderText(const Sender &sender)
{
    return EndpointText(sender.address, sender.port);
}

struct StreamCheck::PidState
{
    // Valid only while equal to the check's epoch.
    std::uint32_t epoch = 0;
    std::uint8_t counter = 0;
    // The last packet with payload already repeated the one before it.
    bool repeated = false;
};

struct StreamCheck::SequenceState
{
    bool haveSsrc = false;
    std::uint32_t ssrc = 0;
    // Whether highest is a base to count from.
    bool running = false;
    std::uint16_t highest = 0;
    // Sequence numbers from the first one counted to the highest, capped at the window.
    std::uint32_t extent = 0;
    // Which of the last SequenceWindow sequence numbers arrived, by number modulo the window.
    std::bitset<SequenceWindow> arrived;

    void startAt(std::uint16_t sequence)
    {
        running = true;
        highest = sequence;
        extent = 1;
        arrived.reset();
        arrived.set(sequence % SequenceWindow);
    }
};

struct StreamCheck::SenderState
{
    SequenceState sequence;
    std::array<PidState, PidCount> pids{};
};

StreamCheck::StreamCheck() = default;
StreamCheck::~StreamCheck() = default;

void StreamCheck::observe(std::span<const Datagram> batch)
{
    for (const Datagram &datagram : batch)
        take(datagram.record, datagram.payload);
    publish();
}

void StreamCheck::take(const DatagramRecord &record, std::span<const char> payload)
{
    SenderState *sender = senderState(record);
    if (record.afterLocalLoss)
        resynchronise();
    if (kind == StreamKind::Undecided)
        decideKind(payload);
    const bool checking = kind == StreamKind::TransportStream ||
                          kind == StreamKind::RtpTransportStream ||
                          (kind == StreamKind::Undecided && candidate != StreamKind::Undecided);
    if (sender && checking)
        check(*sender, payload);
}

StreamCheck::SenderState *StreamCheck::senderState(const DatagramRecord &record)
{
    const Sender sender{record.sourceAddress, record.sourcePort};
    if (lastSender < senders.size() && senders[lastSender] == sender)
        return lastSender < senderStates.size() ? senderStates[lastSender].get() : nullptr;
    std::size_t index = 0;
    while (index < senders.size() && !(senders[index] == sender))
        ++index;
    if (index == senders.size()) {
        if (senders.size() == MaxListedSenders) {
            if (unlistedSenders.size() < MaxCountedSenders && unlistedSenders.insert(sender).second)
                totals.senders += 1;
            return nullptr;
        }
        totals.senders += 1;
        senders.push_back(sender);
        if (senderStates.size() < MaxCheckedSenders)
            senderStates.push_back(std::make_unique<SenderState>());
    }
    lastSender = index;
    return index < senderStates.size() ? senderStates[index].get() : nullptr;
}

void StreamCheck::decideKind(std::span<const char> payload)
{
    ++datagramsSeen;
    StreamKind shape = StreamKind::Other;
    if (IsTransportStream(payload)) {
        shape = StreamKind::TransportStream;
    } else if (const auto rtp = ParseRtp(payload)) {
        if (IsTransportStreamPayloadType(rtp->payloadType) && IsTransportStream(rtp->payload))
            shape = StreamKind::RtpTransportStream;
    }
    if (shape == StreamKind::Other) {
        // One datagram that fits no stream starts the count of evidence anew.
        if (candidate != StreamKind::Undecided)
            resetChecks();
        candidate = StreamKind::Undecided;
        evidence = 0;
    } else if (shape == candidate) {
        ++evidence;
    } else {
        resetChecks();
        candidate = shape;
        evidence = 1;
    }
    if (evidence >= KindEvidence)
        kind = candidate;
    else if (datagramsSeen >= KindWindow)
        kind = StreamKind::Other;
}

void StreamCheck::check(SenderState &sender, std::span<const char> payload)
{
    const StreamKind expected = kind == StreamKind::Undecided ? candidate : kind;
    if (expected == StreamKind::RtpTransportStream) {
        if (const auto rtp = ParseRtp(payload)) {
            if (rtpHeaderSize == 0)
                rtpHeaderSize = rtp->headerSize;
            checkRtp(sender, *rtp);
            checkTransportStream(sender, rtp->payload);
            return;
        }
    }
    // A datagram that is not RTP inside an RTP stream is taken as it is: if it is not a
    // transport stream either, its sync bytes say so.
    checkTransportStream(sender, payload);
}

void StreamCheck::checkRtp(SenderState &sender, const RtpHeader &rtp)
{
    SequenceState &state = sender.sequence;
    if (state.haveSsrc && rtp.ssrc != state.ssrc) {
        totals.rtpRestarts += 1;
        state.running = false;
    }
    state.haveSsrc = true;
    state.ssrc = rtp.ssrc;
    if (!state.running) {
        state.startAt(rtp.sequence);
        return;
    }
    const auto ahead = static_cast<std::uint16_t>(rtp.sequence - state.highest);
    if (ahead == 0) {
        totals.rtpDuplicates += 1;
    } else if (ahead < 0x8000) {
        totals.rtpMissing += ahead - 1u;
        if (ahead >= SequenceWindow) {
            state.arrived.reset();
        } else {
            for (std::uint16_t step = 1; step < ahead; ++step)
                state.arrived.reset(static_cast<std::uint16_t>(state.highest + step) %
                                    SequenceWindow);
        }
        state.arrived.set(rtp.sequence % SequenceWindow);
        state.highest = rtp.sequence;
        state.extent = std::min<std::uint32_t>(state.extent + ahead, SequenceWindow);
    } else {
        const std::uint16_t behind = static_cast<std::uint16_t>(-ahead);
        if (behind >= SequenceWindow) {
            // Too far back to be a late datagram: the sender started counting anew.
            totals.rtpRestarts += 1;
            state.startAt(rtp.sequence);
        } else if (behind < state.extent && state.arrived.test(rtp.sequence % SequenceWindow)) {
            totals.rtpDuplicates += 1;
        } else {
            totals.rtpReordered += 1;
            // Counted as missing when the later datagram arrived; it has arrived after all.
            if (behind < state.extent) {
                totals.rtpMissing -= 1;
                state.arrived.set(rtp.sequence % SequenceWindow);
            }
        }
    }
}

void StreamCheck::checkTransportStream(SenderState &sender, std::span<const char> bytes)
{
    for (std::size_t at = 0; at < bytes.size(); at += TsPacketSize) {
        // A piece shorter than a packet is a packet that lost its end.
        if (bytes.size() - at < TsPacketSize || Byte(bytes, at) != TsSyncByte) {
            totals.syncErrors += 1;
            continue;
        }
        const std::span<const char> packet = bytes.subspan(at, TsPacketSize);
        // The transport error indicator: the header itself may be wrong.
        if (Byte(packet, 1) & 0x80)
            continue;
        const std::uint16_t pid =
            static_cast<std::uint16_t>(((Byte(packet, 1) & 0x1F) << 8) | Byte(packet, 2));
        if (pid == NullPid)
            continue;
        seenPids.set(pid);
        const std::uint8_t control = (Byte(packet, 3) >> 4) & 0x3;
        const std::uint8_t counter = Byte(packet, 3) & 0x0F;
        const bool hasPayload = control & 0x1;
        const bool discontinuity =
            (control & 0x2) && Byte(packet, 4) > 0 && (Byte(packet, 5) & 0x80);
        PidState &state = sender.pids[pid];
        // The counter advances only with payload, so a packet without payload is not checked:
        // losing one is no loss of content, and some multiplexers number them loosely.
        if (!hasPayload && !discontinuity)
            continue;
        if (state.epoch != epoch || discontinuity) {
            state.epoch = epoch;
            state.counter = counter;
            state.repeated = false;
            continue;
        }
        if (counter == state.counter) {
            // A packet may be sent twice in a row, not three times.
            if (state.repeated) {
                totals.continuityErrors += 1;
                failedPids.set(pid);
            }
            state.repeated = true;
        } else {
            if (counter != ((state.counter + 1) & 0x0F)) {
                totals.continuityErrors += 1;
                failedPids.set(pid);
            }
            state.counter = counter;
            state.repeated = false;
        }
    }
}

void StreamCheck::resynchronise()
{
    for (auto &state : senderStates)
        state->sequence.running = false;
    ++epoch;
}

void StreamCheck::resetChecks()
{
    resynchronise();
    for (auto &state : senderStates)
        state->sequence.haveSsrc = false;
    const std::uint64_t senderTotal = totals.senders;
    totals = StreamCounts{};
    totals.senders = senderTotal;
    rtpHeaderSize = 0;
    seenPids.reset();
    failedPids.reset();
}

void StreamCheck::publish()
{
    constexpr auto order = std::memory_order_relaxed;
    senderCount.store(totals.senders, order);
    if (kind != StreamKind::TransportStream && kind != StreamKind::RtpTransportStream)
        return;
    publishedKind.store(kind, order);
    rtpMissing.store(totals.rtpMissing, order);
    rtpDuplicates.store(totals.rtpDuplicates, order);
    rtpReordered.store(totals.rtpReordered, order);
    rtpRestarts.store(totals.rtpRestarts, order);
    continuityErrors.store(totals.continuityErrors, order);
    syncErrors.store(totals.syncErrors, order);
}

StreamCounts StreamCheck::counts() const
{
    constexpr auto order = std::memory_order_relaxed;
    StreamCounts counts;
    counts.kind = publishedKind.load(order);
    counts.rtpMissing = rtpMissing.load(order);
    counts.rtpDuplicates = rtpDuplicates.load(order);
    counts.rtpReordered = rtpReordered.load(order);
    counts.rtpRestarts = rtpRestarts.load(order);
    counts.continuityErrors = continuityErrors.load(order);
    counts.syncErrors = syncErrors.load(order);
    counts.senders = senderCount.load(order);
    return counts;
}

StreamReport StreamCheck::report() const
{
    StreamReport report;
    StreamKind found = kind;
    // A short capture is decided by what it showed, if it showed it more than once.
    if (found == StreamKind::Undecided)
        found = evidence >= 2 ? candidate : StreamKind::Other;
    if (found == StreamKind::TransportStream || found == StreamKind::RtpTransportStream) {
        report.counts = totals;
        report.rtpHeaderSize = found == StreamKind::RtpTransportStream ? rtpHeaderSize : 0;
        report.pids = static_cast<std::uint32_t>(seenPids.count());
        report.pidsWithErrors = static_cast<std::uint32_t>(failedPids.count());
    }
    report.counts.kind = found;
    report.counts.senders = totals.senders;
    report.senders = senders;
    return report;
}

} // namespace halvorn
