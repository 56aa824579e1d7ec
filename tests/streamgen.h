// Builds transport stream packets and RTP datagrams for the tests, so no recorded sample is
// needed and every case shows exactly what it sends.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace streamgen {

inline constexpr std::uint16_t NullPid = 0x1FFF;

struct TsPacket
{
    std::uint16_t pid = 0x100;
    std::uint8_t counter = 0;
    bool payload = true;
    bool adaptation = false;
    bool discontinuity = false;
    unsigned char sync = 0x47;
    // A byte that makes the packet's payload differ from its neighbours'.
    unsigned char fill = 0xA5;
    // A program clock reference, in 27 MHz ticks, in the adaptation field.
    std::optional<std::uint64_t> pcr;
};

// 188 bytes: header, an adaptation field when asked for (the whole rest of the packet when there
// is no payload, 2 bytes otherwise), then payload.
inline std::string TsBytes(const TsPacket &p)
{
    std::string bytes(188, static_cast<char>(p.fill));
    bytes[0] = static_cast<char>(p.sync);
    bytes[1] = static_cast<char>((p.pid >> 8) & 0x1F);
    bytes[2] = static_cast<char>(p.pid & 0xFF);
    const bool adaptation = p.adaptation || p.discontinuity || !p.payload || p.pcr;
    const int control = (adaptation ? 2 : 0) | (p.payload ? 1 : 0);
    bytes[3] = static_cast<char>((control << 4) | (p.counter & 0x0F));
    if (adaptation) {
        const int length = !p.payload ? 183 : p.pcr ? 7 : 1;
        bytes[4] = static_cast<char>(length);
        bytes[5] = static_cast<char>((p.discontinuity ? 0x80 : 0x00) | (p.pcr ? 0x10 : 0x00));
        for (int i = 6; i < 5 + length; ++i)
            bytes[i] = static_cast<char>(0xFF);
        if (p.pcr) {
            const std::uint64_t base = *p.pcr / 300 % (std::uint64_t{1} << 33);
            const std::uint64_t extension = *p.pcr % 300;
            bytes[6] = static_cast<char>(base >> 25);
            bytes[7] = static_cast<char>(base >> 17);
            bytes[8] = static_cast<char>(base >> 9);
            bytes[9] = static_cast<char>(base >> 1);
            bytes[10] = static_cast<char>(((base & 1) << 7) | 0x7E | (extension >> 8));
            bytes[11] = static_cast<char>(extension & 0xFF);
        }
    }
    return bytes;
}

// Packets of one PID whose counters follow on from first.
inline std::string TsRun(std::uint16_t pid, unsigned first, int packets)
{
    std::string bytes;
    for (int i = 0; i < packets; ++i) {
        TsPacket packet;
        packet.pid = pid;
        packet.counter = static_cast<std::uint8_t>((first + i) & 0x0F);
        bytes += TsBytes(packet);
    }
    return bytes;
}

// A null packet: a transport stream, but nothing to check.
inline std::string NullPacket()
{
    TsPacket packet;
    packet.pid = NullPid;
    packet.counter = 0;
    return TsBytes(packet);
}

struct RtpFields
{
    std::uint16_t sequence = 0;
    std::uint32_t ssrc = 0x1234ABCD;
    std::uint8_t payloadType = 33;
    int csrcCount = 0;
    // Words of header extension, or -1 for none.
    int extensionWords = -1;
    // Bytes of padding after the payload, the last one the count; 0 for none.
    int padding = 0;
};

inline std::string RtpDatagram(const RtpFields &f, const std::string &payload)
{
    std::string bytes;
    bytes += static_cast<char>(0x80 | (f.padding > 0 ? 0x20 : 0) |
                               (f.extensionWords >= 0 ? 0x10 : 0) | (f.csrcCount & 0x0F));
    bytes += static_cast<char>(f.payloadType & 0x7F);
    bytes += static_cast<char>(f.sequence >> 8);
    bytes += static_cast<char>(f.sequence & 0xFF);
    const std::uint32_t timestamp = f.sequence * 3003u;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((timestamp >> shift) & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((f.ssrc >> shift) & 0xFF);
    for (int i = 0; i < f.csrcCount; ++i)
        bytes += std::string("\x11\x22\x33") + static_cast<char>(i);
    if (f.extensionWords >= 0) {
        bytes += "\xBE\xDE";
        bytes += static_cast<char>(f.extensionWords >> 8);
        bytes += static_cast<char>(f.extensionWords & 0xFF);
        bytes += std::string(4 * static_cast<std::size_t>(f.extensionWords), '\x01');
    }
    bytes += payload;
    if (f.padding > 0) {
        bytes += std::string(static_cast<std::size_t>(f.padding - 1), '\0');
        bytes += static_cast<char>(f.padding);
    }
    return bytes;
}

// Seven packets of PID 0x100 whose counters are numbered by the datagram's sequence number, as
// an encoder's would be: a datagram lost on the way shows in both counts.
inline std::string RtpTsDatagram(std::uint16_t sequence, std::uint32_t ssrc = 0x1234ABCD)
{
    return RtpDatagram({sequence, ssrc}, TsRun(0x100, sequence * 7u, 7));
}

// An encoder's stream, and what happened to it on the way: datagram i (0, 1, ...) carries seven
// packets of PID 0x100 numbered on from 7 i, over RTP with sequence number firstSequence + i when
// rtp. Datagrams in dropped never arrive; in those in badSync, packet 3 has a wrong sync byte; from
// those in packetLost, packet 3 was left out.
struct EncoderRun
{
    int datagrams = 100;
    bool rtp = false;
    std::uint16_t firstSequence = 0;
    std::uint32_t ssrc = 0x1234ABCD;
    std::set<int> dropped;
    std::set<int> badSync;
    std::set<int> packetLost;

    // Every step-th datagram from first on, count of them.
    static std::set<int> Every(int step, int first, int count)
    {
        std::set<int> picked;
        for (int i = 0; i < count; ++i)
            picked.insert(first + i * step);
        return picked;
    }

    std::string datagram(int i) const
    {
        std::string packets;
        for (int p = 0; p < 7; ++p) {
            TsPacket packet;
            packet.counter = static_cast<std::uint8_t>((7 * i + p) & 0x0F);
            if (p == 3 && packetLost.count(i))
                continue;
            if (p == 3 && badSync.count(i))
                packet.sync = 0x46;
            packets += TsBytes(packet);
        }
        if (!rtp)
            return packets;
        return RtpDatagram({static_cast<std::uint16_t>(firstSequence + i), ssrc}, packets);
    }

    // The datagrams as they arrive.
    std::vector<std::string> arriving() const
    {
        std::vector<std::string> all;
        for (int i = 0; i < datagrams; ++i)
            if (!dropped.count(i))
                all.push_back(datagram(i));
        return all;
    }
};

// An RTCP sender report (RFC 3550 6.4.1) without report blocks, as an encoder multiplexing RTCP
// on its RTP port sends it: 28 bytes.
inline std::string RtcpSenderReport(std::uint32_t ssrc = 0x1234ABCD)
{
    std::string bytes("\x80\xC8\x00\x06", 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += static_cast<char>((ssrc >> shift) & 0xFF);
    bytes += std::string(20, '\x01');
    return bytes;
}

} // namespace streamgen
