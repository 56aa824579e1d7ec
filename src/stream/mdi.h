#pragma once

// The Media Delivery Index of RFC 4445 for a transport stream, plain or over RTP, per interval of
// one second: the Delay Factor (how long a receiver's buffer must hold the stream to smooth out
// its arrival) and the Media Loss Rate (transport stream packets lost per second).

#include "net/datagram.h"
#include "stream/datagramobserver.h"
#include "stream/published.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvorn {

inline constexpr std::int64_t MdiIntervalNs = 1'000'000'000;

// One interval's index, and the delivery figures measured beside it. Whole 64-bit words, so that
// they can be published to other threads as they are (Published).
struct MdiFigures
{
    // How many intervals have ended, this one included; 0: none yet, the rest is empty.
    std::uint64_t intervals = 0;
    // The receive time of the interval's first datagram, in nanoseconds since the Unix epoch.
    std::int64_t startNs = 0;
    // Transport stream packets received in the interval; 0 when it held none, and then it has no
    // index (the delay factor and loss rate are 0).
    std::uint64_t tsPackets = 0;
    // The virtual buffer's spread divided by the media rate, in nanoseconds.
    std::int64_t delayFactorNs = 0;
    // Transport stream packets lost in the interval: per second, since the interval is one.
    std::uint64_t lostPackets = 0;
    // The media rate the virtual buffer drains at, in bits per second, and whether it came from
    // the stream's PCR (1) or is the interval's average rate (0).
    std::uint64_t mediaRate = 0;
    std::uint64_t rateFromPcr = 0;
    // The longest time between two datagrams' arrivals that ended in the interval (any datagram,
    // transport stream or not).
    std::int64_t interarrivalMaxNs = 0;

    bool hasIndex() const { return intervals > 0 && tsPackets > 0; }
    double delayFactorMs() const { return static_cast<double>(delayFactorNs) / 1e6; }
};

// "MDI 3.2:0": the delay factor in milliseconds to a tenth, and the loss rate.
std::string MdiText(const MdiFigures &figures);
// "3.2:0" alone.
std::string MdiValueText(const MdiFigures &figures);

// Whether a is a worse interval than b: more packets lost, or as many and a larger delay factor.
bool WorseDelivery(const MdiFigures &a, const MdiFigures &b);

// Works the index out from the datagrams' receive times, one interval after another. Pure: the
// caller hands it every datagram in order and gets each interval as it ends.
//
// An interval starts at the arrival of its first datagram and lasts a second; the next one starts
// where it ended, or at the next datagram's arrival after a silence of a whole interval or more.
// The virtual buffer fills with each datagram's transport stream bytes (without the RTP header)
// and drains at the media rate: the rate the stream's PCR gives (the bytes between the first and
// the last PCR of the interval over the time between them) when the interval holds two PCRs of one
// PID without a discontinuity between them, else the interval's average rate (its bytes over the
// time from its first datagram to the first of the next interval, or to its end after a silence).
// Losses are counted from RTP sequence gaps times the packets the datagram carries, or, without
// RTP, from the continuity counters' gaps. A datagram that comes after one lost on this machine
// starts the counting afresh: that loss is this machine's, not the stream's. Only the sender of
// the latest datagram is followed: a new sender starts the counting afresh too.
class MediaDeliveryIndex
{
public:
    MediaDeliveryIndex();

    // Takes the next datagram; returns the interval that its arrival ended, if any. Datagrams
    // without a receive time are left out.
    std::optional<MdiFigures> add(const DatagramRecord &record, std::span<const char> payload);
    // Ends the interval under way if a whole second has passed by endNs (the end of a capture).
    std::optional<MdiFigures> finish(std::int64_t endNs);

private:
    struct Arrival
    {
        std::int64_t offsetNs; // since the interval's first transport stream datagram
        std::uint64_t bytesBefore;
        std::uint64_t bytes;
    };
    struct Pcr
    {
        std::uint64_t value; // 27 MHz
        std::uint64_t bytesBefore;
    };

    MdiFigures close(std::int64_t spanEndNs);
    void restartCounting();
    void takeTransportStream(std::span<const char> bytes, std::int64_t arrivalNs,
                             bool countContinuity);
    void lookAtPcr(std::span<const char> packet);

    bool open = false;
    std::int64_t intervalStart = 0;
    std::int64_t firstArrival = 0;
    std::int64_t firstTsArrival = 0;
    std::optional<std::int64_t> lastArrival;
    std::uint64_t intervals = 0;
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t lost = 0;
    std::int64_t interarrivalMax = 0;
    std::vector<Arrival> arrivals;
    std::optional<Pcr> firstPcr, lastPcr;

    // The sender followed, and where its counters stand.
    bool haveSender = false;
    IpAddress senderAddress;
    std::uint16_t senderPort = 0;
    bool haveSequence = false;
    std::uint16_t sequence = 0;
    std::uint32_t ssrc = 0;
    // Per PID: 0 while no counter was seen, else a mark and the last counter.
    std::array<std::uint8_t, 8192> counters{};
    int pcrPid = -1;
};

// The index of a running capture, on its writing thread (a DatagramObserver), readable from any
// thread: the last interval and the worst so far.
class MdiMeter : public DatagramObserver
{
public:
    void observe(std::span<const Datagram> batch) override;
    // Once the capture's threads are done: ends the last interval if it lasted a whole second.
    void finish(std::int64_t endNs);

    // Any thread; intervals == 0 while none has ended.
    MdiFigures last() const { return lastFigures.load(); }
    // The interval with the most loss, and of those the largest delay factor; only intervals
    // with an index count.
    MdiFigures worst() const { return worstFigures.load(); }

private:
    void take(const MdiFigures &figures);

    MediaDeliveryIndex index;
    MdiFigures worstSoFar;
    Published<MdiFigures> lastFigures;
    Published<MdiFigures> worstFigures;
};

} // namespace halvorn
