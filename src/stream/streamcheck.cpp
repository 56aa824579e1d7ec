#include "stream/streamcheck.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bitset>

namespace halvorn {

namespace {

constexpr std::uint16_t NullPid = 0x1FFF;
constexpr std::size_t PidCount = 8192;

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
    const std::uint8_t first = LoadByte(datagram, 0);
    if ((first >> 6) != 2)
        return std::nullopt;
    // RTCP sharing the port (sender and receiver reports, SDES, BYE, APP) is not RTP data.
    const std::uint8_t second = LoadByte(datagram, 1);
    if (second >= 200 && second <= 204)
        return std::nullopt;
    std::size_t header = RtpFixedHeaderSize + 4 * (first & 0x0F);
    if (first & 0x10) {
        if (datagram.size() < header + 4)
            return std::nullopt;
        const std::size_t words = LoadBe16(datagram, header + 2);
        header += 4 + 4 * words;
    }
    if (datagram.size() < header)
        return std::nullopt;
    std::size_t padding = 0;
    if (first & 0x20) {
        padding = LoadByte(datagram, datagram.size() - 1);
        if (padding == 0 || padding > datagram.size() - header)
            return std::nullopt;
    }
    RtpHeader rtp;
    rtp.payloadType = LoadByte(datagram, 1) & 0x7F;
    rtp.sequence = LoadBe16(datagram, 2);
    rtp.timestamp = LoadBe32(datagram, 4);
    rtp.ssrc = LoadBe32(datagram, 8);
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
        if (LoadByte(bytes, at) != TsSyncByte)
            return false;
    return true;
}

bool LooksLikeTransportStream(std::span<const char> bytes)
{
    if (bytes.empty() || bytes.size() % TsPacketSize != 0)
        return false;
    std::size_t synced = 0;
    for (std::size_t at = 0; at < bytes.size(); at += TsPacketSize)
        synced += LoadByte(bytes, at) == TsSyncByte ? 1 : 0;
    return 2 * synced > bytes.size() / TsPacketSize;
}

bool IsRtcp(std::span<const char> datagram)
{
    // The header: version 2, the packet type, the length in 32-bit words less one.
    constexpr std::size_t RtcpHeaderSize = 4;
    if (datagram.size() < RtcpHeaderSize || (LoadByte(datagram, 0) >> 6) != 2)
        return false;
    const std::uint8_t type = LoadByte(datagram, 1);
    const std::size_t length = 4 * (std::size_t{LoadBe16(datagram, 2)} + 1);
    return type >= 200 && type <= 204 && length <= datagram.size();
}

DatagramShape ShapeOf(std::span<const char> datagram)
{
    if (LooksLikeTransportStream(datagram))
        return DatagramShape::TransportStream;
    if (IsRtcp(datagram))
        return DatagramShape::Rtcp;
    const auto rtp = ParseRtp(datagram);
    if (rtp && IsTransportStreamPayloadType(rtp->payloadType) &&
        LooksLikeTransportStream(rtp->payload))
        return DatagramShape::RtpTransportStream;
    return DatagramShape::Other;
}

std::string SenderText(const Sender &sender)
{
    return EndpointText(sender.address, sender.port);
}

void RtpSequence::startAt(std::uint16_t sequence)
{
    running = true;
    strayHeld = false;
    highest = sequence;
    extent = 1;
    arrived.reset();
    arrived.set(sequence % SequenceWindow);
}

void RtpSequence::resynchronise()
{
    running = false;
    strayHeld = false;
}

RtpSequence::Verdict RtpSequence::take(std::uint32_t source, std::uint16_t sequence)
{
    const bool newSource = haveSsrc && source != ssrc;
    haveSsrc = true;
    ssrc = source;
    // A held stray that this datagram does not follow on from was a lone late datagram.
    const bool confirmsStray = strayHeld && !newSource && sequence == strayNext;
    if (strayHeld && !confirmsStray) {
        lateCount += 1;
        strayHeld = false;
    }
    const auto ahead = static_cast<std::uint16_t>(sequence - highest);
    const auto behind = static_cast<std::uint16_t>(highest - sequence);
    const bool farAhead = ahead >= MaxDropout && ahead < 0x8000;
    const bool farBehind = behind >= SequenceWindow && behind <= 0x8000;

    if (newSource) {
        restartCount += 1;
        startAt(sequence);
        return Verdict::NewSource;
    } else if (!running) {
        startAt(sequence);
        return Verdict::First;
    } else if (confirmsStray) {
        restartCount += 1;
        startAt(static_cast<std::uint16_t>(sequence - 1));
        inWindow(sequence);
        return Verdict::Restart;
    } else if (farAhead || farBehind) {
        strayHeld = true;
        strayNext = static_cast<std::uint16_t>(sequence + 1);
        return Verdict::Stray;
    }
    return inWindow(sequence);
}

// A sequence number within reach of the highest so far: ahead (after a gap or none), repeated, or
// late.
RtpSequence::Verdict RtpSequence::inWindow(std::uint16_t sequence)
{
    const auto ahead = static_cast<std::uint16_t>(sequence - highest);
    const std::uint16_t behind = static_cast<std::uint16_t>(-ahead);
    const bool isAhead = ahead != 0 && ahead < 0x8000;
    const bool seenBefore = behind < extent && arrived.test(sequence % SequenceWindow);

    if (ahead == 0 || (!isAhead && seenBefore)) {
        duplicateCount += 1;
        return Verdict::Duplicate;
    } else if (isAhead) {
        missingCount += ahead - 1u;
        if (ahead >= SequenceWindow) {
            arrived.reset();
        } else {
            for (std::uint16_t step = 1; step < ahead; ++step)
                arrived.reset(static_cast<std::uint16_t>(highest + step) % SequenceWindow);
        }
        arrived.set(sequence % SequenceWindow);
        highest = sequence;
        extent = std::min<std::uint32_t>(extent + ahead, SequenceWindow);
        return Verdict::Next;
    }
    lateCount += 1;
    // Counted as missing when the later datagram arrived; it has arrived after all.
    if (behind < extent) {
        missingCount -= 1;
        arrived.set(sequence % SequenceWindow);
    }
    return Verdict::Late;
}

struct StreamCheck::PidState
{
    // Valid only while equal to the sender's epoch.
    std::uint32_t epoch = 0;
    std::uint8_t counter = 0;
    // The last packet with payload already repeated the one before it.
    bool repeated = false;
};

// One sender's stream: what it is and what was found in it.
struct StreamCheck::SenderState
{
    Sender sender;
    StreamKind kind = StreamKind::Undecided;
    // The shape of the datagrams in a row so far, and how many.
    StreamKind candidate = StreamKind::Undecided;
    int evidence = 0;

    std::uint64_t continuityErrors = 0;
    std::uint64_t syncErrors = 0;
    std::size_t rtpHeaderSize = 0;
    RtpSequence sequence;
    std::vector<StreamRestart> restarts;
    // PIDs that carried payload, and those with a continuity error.
    std::bitset<PidCount> seenPids;
    std::bitset<PidCount> failedPids;
    // Each PID's state belongs to one epoch; a new epoch forgets every PID at once.
    std::uint32_t epoch = 1;
    std::array<PidState, PidCount> pids{};

    explicit SenderState(const Sender &sender) : sender(sender) {}

    // Whether its findings count: a stream, or at the end of a short capture one that showed its
    // shape more than once.
    bool counted(bool shortCapture) const
    {
        if (kind == StreamKind::TransportStream || kind == StreamKind::RtpTransportStream)
            return true;
        return shortCapture && kind == StreamKind::Undecided && evidence >= 2;
    }
    StreamKind found() const { return kind == StreamKind::Undecided ? candidate : kind; }

    void recognise(DatagramShape shape);
    void forget();
    void check(std::span<const char> payload, const DatagramRecord &record);
    void checkTransportStream(std::span<const char> bytes);
};

void StreamCheck::SenderState::recognise(DatagramShape shape)
{
    const StreamKind seen = shape == DatagramShape::TransportStream ? StreamKind::TransportStream
                            : shape == DatagramShape::RtpTransportStream
                                ? StreamKind::RtpTransportStream
                                : StreamKind::Other;
    if (seen == StreamKind::Other) {
        // One datagram that fits no stream starts the count of evidence anew.
        if (candidate != StreamKind::Undecided)
            forget();
        candidate = StreamKind::Undecided;
        evidence = 0;
    } else if (seen == candidate) {
        ++evidence;
    } else {
        forget();
        candidate = seen;
        evidence = 1;
    }
    if (evidence >= KindEvidence)
        kind = candidate;
}

// What was found while the kind was still unsure belongs to no stream.
void StreamCheck::SenderState::forget()
{
    continuityErrors = 0;
    syncErrors = 0;
    rtpHeaderSize = 0;
    sequence = RtpSequence{};
    restarts.clear();
    seenPids.reset();
    failedPids.reset();
    ++epoch;
}

void StreamCheck::SenderState::check(std::span<const char> payload, const DatagramRecord &record)
{
    const auto rtp = found() == StreamKind::RtpTransportStream ? ParseRtp(payload) : std::nullopt;
    if (!rtp) {
        // A datagram that is not RTP inside an RTP stream is taken as it is: if it is not a
        // transport stream either, its sync bytes say so.
        checkTransportStream(payload);
        return;
    }
    if (rtpHeaderSize == 0)
        rtpHeaderSize = rtp->headerSize;
    const RtpSequence::Verdict verdict = sequence.take(rtp->ssrc, rtp->sequence);
    const bool restarted =
        verdict == RtpSequence::Verdict::Restart || verdict == RtpSequence::Verdict::NewSource;
    // What arrives late or twice was checked, or counted as a gap, when its place came.
    const bool inPlace = restarted || verdict == RtpSequence::Verdict::First ||
                         verdict == RtpSequence::Verdict::Next;
    if (restarted) {
        // A new stream: its counters owe nothing to the old one's.
        ++epoch;
        if (restarts.size() < MaxListedRestarts)
            restarts.push_back({StreamRestart::NewRtpSource, record.receivedNs, 0, sender, sender});
    }
    if (inPlace)
        checkTransportStream(rtp->payload);
}

void StreamCheck::SenderState::checkTransportStream(std::span<const char> bytes)
{
    for (std::size_t at = 0; at < bytes.size(); at += TsPacketSize) {
        // A piece shorter than a packet is a packet that lost its end.
        const bool whole = bytes.size() - at >= TsPacketSize;
        if (!whole || !TsPacketView(bytes.subspan(at)).hasSyncByte()) {
            syncErrors += 1;
            continue;
        }
        const TsPacketView packet(bytes.subspan(at));
        const std::uint16_t pid = packet.pid();
        const bool checked = !packet.transportError() && pid != NullPid;
        // The counter advances only with payload, so a packet without payload is not checked:
        // losing one is no loss of content, and some multiplexers number them loosely.
        const bool hasPayload = packet.hasPayload();
        const bool discontinuity = packet.discontinuity();
        if (!checked || (!hasPayload && !discontinuity))
            continue;
        if (hasPayload)
            seenPids.set(pid);
        PidState &state = pids[pid];
        const bool known = state.epoch == epoch;
        const bool repeat = packet.counter() == state.counter;
        const bool follows = packet.counter() == ((state.counter + 1) & 0x0F);

        if (!known || discontinuity) {
            state.epoch = epoch;
            state.counter = packet.counter();
            state.repeated = false;
        } else if (repeat) {
            // A packet may be sent twice in a row, not three times.
            if (state.repeated) {
                continuityErrors += 1;
                failedPids.set(pid);
            }
            state.repeated = true;
        } else {
            if (!follows) {
                continuityErrors += 1;
                failedPids.set(pid);
            }
            state.counter = packet.counter();
            state.repeated = false;
        }
    }
}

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
    if (record.afterLocalLoss) {
        // A gap in any sender's counters right here is this machine's.
        for (auto &state : senderStates) {
            state->sequence.resynchronise();
            ++state->epoch;
        }
    }
    const DatagramShape shape = ShapeOf(payload);
    // RTCP on the RTP port is the stream's own reporting: neither damage nor another shape.
    if (!sender || shape == DatagramShape::Rtcp)
        return;
    if (sender->kind == StreamKind::Undecided)
        sender->recognise(shape);
    if (sender->found() != StreamKind::Undecided)
        sender->check(payload, record);
}

StreamCheck::SenderState *StreamCheck::senderState(const DatagramRecord &record)
{
    const Sender sender{record.sourceAddress, record.sourcePort};
    const bool same = previousSender && *previousSender == sender;
    std::size_t index = previousIndex;
    bool isNew = false;
    if (!same) {
        index = 0;
        while (index < senders.size() && !(senders[index] == sender))
            ++index;
        if (index < senders.size()) {
            // Back after another sender's datagram: two at a time.
            interleaved = true;
        } else if (senders.size() < MaxListedSenders) {
            isNew = true;
            senders.push_back(sender);
            if (senderStates.size() < MaxCheckedSenders)
                senderStates.push_back(std::make_unique<SenderState>(sender));
        } else if (unlistedSenders.size() < MaxCountedSenders) {
            const bool inserted = unlistedSenders.insert(sender).second;
            isNew = inserted;
            interleaved = interleaved || !inserted;
        }
    }
    if (isNew) {
        senderTotal += 1;
        if (previousSender && senderChanges.size() < MaxListedRestarts)
            senderChanges.push_back({StreamRestart::NewSender, record.receivedNs,
                                     record.receivedNs - previousNs, *previousSender, sender});
    }
    previousSender = sender;
    previousNs = record.receivedNs;
    previousIndex = index;
    return index < senderStates.size() ? senderStates[index].get() : nullptr;
}

StreamCounts StreamCheck::sum(bool shortCapture) const
{
    StreamCounts counts;
    bool anyPlain = false;
    bool anyRtp = false;
    for (const auto &state : senderStates) {
        if (!state->counted(shortCapture))
            continue;
        const bool rtp = state->found() == StreamKind::RtpTransportStream;
        anyRtp = anyRtp || rtp;
        anyPlain = anyPlain || !rtp;
        counts.rtpMissing += state->sequence.missing();
        counts.rtpDuplicates += state->sequence.duplicates();
        counts.rtpReordered += state->sequence.late();
        counts.rtpRestarts += state->sequence.restarts();
        counts.continuityErrors += state->continuityErrors;
        counts.syncErrors += state->syncErrors;
    }
    // Over RTP only when every stream is: the RTP sentences speak of each datagram.
    counts.kind = anyPlain ? StreamKind::TransportStream
                  : anyRtp ? StreamKind::RtpTransportStream
                           : StreamKind::Other;
    counts.senders = senderTotal;
    counts.sendersInTurn = senderTotal > 1 && !interleaved;
    return counts;
}

void StreamCheck::publish()
{
    constexpr auto order = std::memory_order_relaxed;
    senderCount.store(senderTotal, order);
    sendersInTurn.store(senderTotal > 1 && !interleaved, order);
    const StreamCounts totals = sum(false);
    if (!totals.isStream())
        return;
    publishedKind.store(totals.kind, order);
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
    counts.sendersInTurn = sendersInTurn.load(order);
    return counts;
}

StreamReport StreamCheck::report() const
{
    StreamReport report;
    report.counts = sum(true);
    if (report.counts.isStream()) {
        std::bitset<PidCount> seen, failed;
        for (const auto &state : senderStates) {
            if (!state->counted(true))
                continue;
            if (report.rtpHeaderSize == 0 && state->found() == StreamKind::RtpTransportStream)
                report.rtpHeaderSize = state->rtpHeaderSize;
            seen |= state->seenPids;
            failed |= state->failedPids;
            report.restarts.insert(report.restarts.end(), state->restarts.begin(),
                                   state->restarts.end());
        }
        if (report.counts.kind != StreamKind::RtpTransportStream)
            report.rtpHeaderSize = 0;
        report.pids = static_cast<std::uint32_t>(seen.count());
        report.pidsWithErrors = static_cast<std::uint32_t>(failed.count());
        if (report.counts.sendersInTurn)
            report.restarts.insert(report.restarts.end(), senderChanges.begin(),
                                   senderChanges.end());
    } else {
        // Data that is not a stream is not checked: only its senders are told.
        report.counts = StreamCounts{};
        report.counts.kind = StreamKind::Other;
        report.counts.senders = senderTotal;
    }
    report.senders = senders;
    std::stable_sort(
        report.restarts.begin(), report.restarts.end(),
        [](const StreamRestart &a, const StreamRestart &b) { return a.atNs < b.atNs; });
    if (report.restarts.size() > MaxListedRestarts)
        report.restarts.resize(MaxListedRestarts);
    return report;
}

} // namespace halvorn
