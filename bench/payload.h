// Payload layout shared by udpsend (which writes it) and dumpcheck (which
// verifies it). Both include this one header so they can never disagree.
//
// A datagram of S bytes (S >= 8) is:
//   bytes 0..7   sequence number, little-endian, starting at 0
//   bytes 8..S-1 pattern words derived from (sequence number, word index),
//                little-endian, the last word cut short when S is not a
//                multiple of 8
// Because every pattern word depends on both the sequence number and its
// position, a flipped byte, a byte shifted inside a datagram, or bytes taken
// from another datagram are all caught.
//
// The same pattern can travel as a transport stream, the way an encoder sends
// one (see PayloadKind): then it fills the 184-byte payloads of the packets,
// one after the other, and the headers around it are derived from the
// sequence number as well, so they are checked byte for byte too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr std::size_t kSeqBytes = 8;
// Largest UDP payload over IPv4.
inline constexpr std::size_t kMaxDatagram = 65507;

// splitmix64 finaliser: cheap, and every input bit affects every output bit.
constexpr std::uint64_t mix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Word w covers bytes 8w .. 8w+7; word 0 is the sequence number itself.
constexpr std::uint64_t patternWord(std::uint64_t seq, std::uint64_t w)
{
    return mix64(seq * 0xD1B54A32D192ED03ull + w);
}

inline void storeLe64(unsigned char *p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint64_t loadLe64(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// Fills p[0..size) for datagram `seq`. size must be >= kSeqBytes.
inline void fillPayload(unsigned char *p, std::size_t size, std::uint64_t seq)
{
    storeLe64(p, seq);
    const std::size_t words = size / 8;
    for (std::size_t w = 1; w < words; ++w)
        storeLe64(p + 8 * w, patternWord(seq, w));
    if (const std::size_t tail = size % 8) {
        const std::uint64_t v = patternWord(seq, words);
        for (std::size_t i = 0; i < tail; ++i)
            p[8 * words + i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

inline std::uint64_t payloadSeq(const unsigned char *p)
{
    return loadLe64(p);
}

// True when bytes 8..size-1 are exactly what fillPayload writes for the
// sequence number found in bytes 0..7.
inline bool payloadIntact(const unsigned char *p, std::size_t size)
{
    const std::uint64_t seq = payloadSeq(p);
    const std::size_t words = size / 8;
    for (std::size_t w = 1; w < words; ++w)
        if (loadLe64(p + 8 * w) != patternWord(seq, w))
            return false;
    if (const std::size_t tail = size % 8) {
        const std::uint64_t v = patternWord(seq, words);
        for (std::size_t i = 0; i < tail; ++i)
            if (p[8 * words + i] != static_cast<unsigned char>(v >> (8 * i)))
                return false;
    }
    return true;
}

// What a datagram looks like around the pattern.
enum class PayloadKind
{
    Pattern, // the pattern alone
    RtpTs,   // a 12-byte RTP header (version 2, type 33), then transport stream packets
    Ts,      // transport stream packets alone: what RtpTs is without its RTP header
};

inline constexpr std::size_t kTsPacket = 188;
inline constexpr std::size_t kTsPayload = 184;
inline constexpr std::size_t kRtpHeader = 12;
// Every packet is on this PID; its counters run on from datagram to datagram.
inline constexpr std::uint16_t kTsPid = 0x100;
inline constexpr std::uint32_t kRtpSsrc = 0x48A1B0C5;

inline std::optional<PayloadKind> payloadKindFromName(std::string_view name)
{
    if (name == "pattern")
        return PayloadKind::Pattern;
    if (name == "rtp-ts")
        return PayloadKind::RtpTs;
    if (name == "ts")
        return PayloadKind::Ts;
    return std::nullopt;
}

inline std::size_t headerBytes(PayloadKind kind)
{
    return kind == PayloadKind::RtpTs ? kRtpHeader : 0;
}

// Whether a datagram of this size can carry kind: a whole number of packets after the header
// for the stream kinds, enough for the sequence number for all.
inline bool sizeFits(PayloadKind kind, std::size_t size)
{
    if (kind == PayloadKind::Pattern)
        return size >= kSeqBytes;
    return size > headerBytes(kind) && (size - headerBytes(kind)) % kTsPacket == 0;
}

// Fills p[0..size) for datagram `seq` as kind; sizeFits(kind, size) must hold.
inline void fillStream(PayloadKind kind, unsigned char *p, std::size_t size, std::uint64_t seq)
{
    if (kind == PayloadKind::Pattern) {
        fillPayload(p, size, seq);
        return;
    }
    const std::size_t header = headerBytes(kind);
    const std::size_t packets = (size - header) / kTsPacket;
    if (kind == PayloadKind::RtpTs) {
        // 90 kHz timestamps of a stream of 7 packets a datagram at about 10 Mbit/s.
        const auto timestamp = static_cast<std::uint32_t>(seq * 90);
        p[0] = 0x80;
        p[1] = 33;
        p[2] = static_cast<unsigned char>(seq >> 8);
        p[3] = static_cast<unsigned char>(seq);
        for (int i = 0; i < 4; ++i) {
            p[4 + i] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
            p[8 + i] = static_cast<unsigned char>(kRtpSsrc >> (24 - 8 * i));
        }
    }
    static thread_local std::vector<unsigned char> pattern;
    pattern.resize(packets * kTsPayload);
    fillPayload(pattern.data(), pattern.size(), seq);
    for (std::size_t i = 0; i < packets; ++i) {
        unsigned char *packet = p + header + i * kTsPacket;
        const std::uint64_t counter = seq * packets + i;
        packet[0] = 0x47;
        packet[1] = static_cast<unsigned char>(kTsPid >> 8);
        packet[2] = static_cast<unsigned char>(kTsPid & 0xFF);
        packet[3] = static_cast<unsigned char>(0x10 | (counter & 0x0F));
        std::memcpy(packet + 4, pattern.data() + i * kTsPayload, kTsPayload);
    }
}

inline std::uint64_t streamSeq(PayloadKind kind, const unsigned char *p)
{
    return kind == PayloadKind::Pattern ? payloadSeq(p) : loadLe64(p + headerBytes(kind) + 4);
}

// True when p[0..size) is exactly what fillStream writes for the sequence number it carries.
inline bool streamIntact(PayloadKind kind, const unsigned char *p, std::size_t size)
{
    if (kind == PayloadKind::Pattern)
        return payloadIntact(p, size);
    static thread_local std::vector<unsigned char> expected;
    expected.resize(size);
    fillStream(kind, expected.data(), size, streamSeq(kind, p));
    return std::memcmp(expected.data(), p, size) == 0;
}

} // namespace bench
