#include "stream/mdi.h"

#include "stream/streamcheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace halvorn {

namespace {

constexpr std::uint16_t NullPid = 0x1FFF;
// PCR values count 27 MHz ticks and wrap at 2^33 * 300.
constexpr std::uint64_t PcrHz = 27'000'000;
constexpr std::uint64_t PcrWrap = (std::uint64_t{1} << 33) * 300;
// Two PCRs of one interval further apart than this are taken as a jump, not as time.
constexpr std::uint64_t MaxPcrSpan = 2 * PcrHz;
// A PID's continuity state: this bit once a counter was seen, and the last counter.
constexpr std::uint8_t Seen = 0x10;

// The fields of one transport stream packet the index reads, its PCR among them.
class IndexPacketView
{
public:
    explicit IndexPacketView(std::span<const char> packet) : bytes(packet) {}

    bool hasSyncByte() const { return byte(0) == TsSyncByte; }
    bool transportError() const { return byte(1) & 0x80; }
    std::uint16_t pid() const
    {
        return static_cast<std::uint16_t>((byte(1) & 0x1F) << 8 | byte(2));
    }
    bool hasAdaptation() const { return byte(3) & 0x20; }
    bool hasPayload() const { return byte(3) & 0x10; }
    std::uint8_t continuityCounter() const { return byte(3) & 0x0F; }
    std::uint8_t adaptationLength() const { return hasAdaptation() ? byte(4) : 0; }
    bool discontinuity() const { return adaptationLength() > 0 && (byte(5) & 0x80); }
    bool hasPcr() const { return adaptationLength() >= 7 && (byte(5) & 0x10); }
    // 33 bits of base at 90 kHz, 6 reserved, 9 of extension: in 27 MHz ticks.
    std::uint64_t pcr() const
    {
        const std::uint64_t base = std::uint64_t{byte(6)} << 25 | std::uint64_t{byte(7)} << 17 |
                                   std::uint64_t{byte(8)} << 9 | std::uint64_t{byte(9)} << 1 |
                                   byte(10) >> 7;
        const std::uint64_t extension = std::uint64_t{byte(10) & 0x01u} << 8 | byte(11);
        return base * 300 + extension;
    }

private:
    std::uint8_t byte(std::size_t index) const { return static_cast<std::uint8_t>(bytes[index]); }
    std::span<const char> bytes;
};

} // namespace

std::string MdiValueText(const MdiFigures &figures)
{
    const long long tenths = std::llround(static_cast<double>(figures.delayFactorNs) / 1e5);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + ":" +
           std::to_string(figures.lostPackets);
}

std::string MdiText(const MdiFigures &figures)
{
    return "MDI " + MdiValueText(figures);
}

bool WorseDelivery(const MdiFigures &a, const MdiFigures &b)
{
    if (a.lostPackets != b.lostPackets)
        return a.lostPackets > b.lostPackets;
    return a.delayFactorNs > b.delayFactorNs;
}

MediaDeliveryIndex::MediaDeliveryIndex() = default;

std::optional<MdiFigures> MediaDeliveryIndex::add(const DatagramRecord &record,
                                                  std::span<const char> payload)
{
    if (record.receivedNs == 0)
        return std::nullopt;
    // A clock set back does not make time run backwards inside an interval.
    const std::int64_t arrival = std::max(record.receivedNs, lastArrival.value_or(0));

    const bool sameSender =
        haveSender && senderAddress == record.sourceAddress && senderPort == record.sourcePort;
    if (!sameSender || record.afterLocalLoss)
        restartCounting();
    haveSender = true;
    senderAddress = record.sourceAddress;
    senderPort = record.sourcePort;

    std::optional<MdiFigures> ended;
    if (open && arrival >= intervalStart + MdiIntervalNs) {
        // The interval's bytes drained until the next ones came, unless a silence of a whole
        // interval came first.
        const bool following = arrival < intervalStart + 2 * MdiIntervalNs;
        ended = close(following ? arrival : intervalStart + MdiIntervalNs);
        intervalStart = following ? intervalStart + MdiIntervalNs : arrival;
        firstArrival = arrival;
    } else if (!open) {
        open = true;
        intervalStart = arrival;
        firstArrival = arrival;
    }
    if (lastArrival)
        interarrivalMax = std::max(interarrivalMax, arrival - *lastArrival);
    lastArrival = arrival;

    // A datagram with a packet whose sync byte is wrong is still the stream's: it arrived, and
    // leaving it out would count all its packets lost.
    if (LooksLikeTransportStream(payload)) {
        takeTransportStream(payload, arrival, true);
    } else if (const std::optional<RtpHeader> rtp = ParseRtp(payload);
               rtp && LooksLikeTransportStream(rtp->payload)) {
        const std::uint64_t carried = rtp->payload.size() / TsPacketSize;
        if (haveSequence && rtp->ssrc == ssrc) {
            const auto ahead = static_cast<std::uint16_t>(rtp->sequence - sequence);
            // Late and repeated datagrams (ahead 0, or "behind") lose nothing.
            if (ahead != 0 && ahead < 0x8000) {
                lost += (ahead - 1u) * carried;
                sequence = rtp->sequence;
            }
        } else {
            haveSequence = true;
            ssrc = rtp->ssrc;
            sequence = rtp->sequence;
        }
        takeTransportStream(rtp->payload, arrival, false);
    }
    return ended;
}

std::optional<MdiFigures> MediaDeliveryIndex::finish(std::int64_t endNs)
{
    if (!open || endNs < intervalStart + MdiIntervalNs)
        return std::nullopt;
    return close(intervalStart + MdiIntervalNs);
}

void MediaDeliveryIndex::restartCounting()
{
    haveSequence = false;
    counters.fill(0);
    // PCRs from before may run on another clock.
    pcrPid = -1;
    firstPcr.reset();
    lastPcr.reset();
}

void MediaDeliveryIndex::takeTransportStream(std::span<const char> ts, std::int64_t arrivalNs,
                                             bool countContinuity)
{
    if (packets == 0)
        firstTsArrival = arrivalNs;
    arrivals.push_back({arrivalNs - firstTsArrival, bytes, ts.size()});
    for (std::size_t at = 0; at < ts.size(); at += TsPacketSize) {
        const std::span<const char> bytesOfPacket = ts.subspan(at, TsPacketSize);
        const IndexPacketView packet(bytesOfPacket);
        ++packets;
        // Without its sync byte nothing of the header can be trusted: its PCR and counter are
        // not read (the counter of the next packet of its PID then tells it missing).
        const bool synced = packet.hasSyncByte();
        if (synced)
            lookAtPcr(bytesOfPacket);
        bytes += TsPacketSize;
        if (!synced || !countContinuity || packet.transportError() || packet.pid() == NullPid)
            continue;
        // The counter moves on only with payload; a discontinuity sets it anew.
        if (!packet.hasPayload() && !packet.discontinuity())
            continue;
        std::uint8_t &state = counters[packet.pid()];
        const std::uint8_t counter = packet.continuityCounter();
        if ((state & Seen) && !packet.discontinuity()) {
            const std::uint8_t previous = state & 0x0F;
            // A packet sent twice in a row loses nothing; a gap of n lost n packets.
            if (counter != previous)
                lost += (counter - previous - 1) & 0x0F;
        }
        state = static_cast<std::uint8_t>(Seen | counter);
    }
}

void MediaDeliveryIndex::lookAtPcr(std::span<const char> bytesOfPacket)
{
    const IndexPacketView packet(bytesOfPacket);
    if (packet.transportError() || (pcrPid >= 0 && packet.pid() != pcrPid))
        return;
    // A new time base: only the PCRs from here on give the rate.
    if (packet.discontinuity() && pcrPid >= 0) {
        firstPcr.reset();
        lastPcr.reset();
    }
    if (!packet.hasPcr())
        return;
    pcrPid = packet.pid();
    const Pcr pcr{packet.pcr(), bytes};
    if (!firstPcr)
        firstPcr = pcr;
    lastPcr = pcr;
}

MdiFigures MediaDeliveryIndex::close(std::int64_t spanEndNs)
{
    MdiFigures figures;
    figures.intervals = ++intervals;
    figures.startNs = firstArrival;
    figures.tsPackets = packets;
    figures.interarrivalMaxNs = interarrivalMax;
    if (packets > 0) {
        figures.lostPackets = lost;
        // Bytes per nanosecond.
        double rate = 0;
        if (firstPcr && lastPcr && lastPcr->bytesBefore > firstPcr->bytesBefore) {
            const std::uint64_t ticks = (lastPcr->value + PcrWrap - firstPcr->value) % PcrWrap;
            if (ticks > 0 && ticks <= MaxPcrSpan) {
                rate = static_cast<double>(lastPcr->bytesBefore - firstPcr->bytesBefore) /
                       (static_cast<double>(ticks) * 1e9 / PcrHz);
                figures.rateFromPcr = 1;
            }
        }
        const std::int64_t span = spanEndNs - firstTsArrival;
        if (rate == 0 && span > 0)
            rate = static_cast<double>(bytes) / static_cast<double>(span);
        if (rate > 0) {
            // The buffer just before each datagram arrives and just after; and at the end.
            double highest = 0, lowest = 0;
            for (const Arrival &arrival : arrivals) {
                const double before = static_cast<double>(arrival.bytesBefore) -
                                      rate * static_cast<double>(arrival.offsetNs);
                lowest = std::min(lowest, before);
                highest = std::max(highest, before + static_cast<double>(arrival.bytes));
            }
            lowest =
                std::min(lowest, static_cast<double>(bytes) -
                                     rate * static_cast<double>(std::max<std::int64_t>(span, 0)));
            figures.delayFactorNs = std::llround((highest - lowest) / rate);
            figures.mediaRate = static_cast<std::uint64_t>(std::llround(rate * 8e9));
        }
    }

    arrivals.clear();
    bytes = 0;
    packets = 0;
    lost = 0;
    interarrivalMax = 0;
    firstPcr.reset();
    lastPcr.reset();
    return figures;
}

void MdiMeter::observe(std::span<const Datagram> batch)
{
    for (const Datagram &datagram : batch)
        if (const std::optional<MdiFigures> ended = index.add(datagram.record, datagram.payload))
            take(*ended);
}

void MdiMeter::finish(std::int64_t endNs)
{
    if (const std::optional<MdiFigures> ended = index.finish(endNs))
        take(*ended);
}

void MdiMeter::take(const MdiFigures &figures)
{
    lastFigures.store(figures);
    if (figures.hasIndex() && (!worstSoFar.hasIndex() || WorseDelivery(figures, worstSoFar))) {
        worstSoFar = figures;
        worstFigures.store(figures);
    }
}

} // namespace halvorn
