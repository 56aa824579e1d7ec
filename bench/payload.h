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
#pragma once

#include <cstddef>
#include <cstdint>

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

} // namespace bench
