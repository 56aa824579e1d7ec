#include "record/pcapformat.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace halvorn {

namespace {

// The version of the format that every reader knows.
constexpr std::uint16_t PcapVersionMajor = 2;
constexpr std::uint16_t PcapVersionMinor = 4;
// The rebuilt header cannot know the hop count the datagram arrived with (the socket does not
// report it); the usual starting value of a sender.
constexpr std::uint8_t RebuiltTimeToLive = 64;
constexpr std::uint16_t DontFragment = 0x4000;

// A value in this machine's byte order, as the file header and the record header keep them.
template <typename Value> unsigned char *PutHost(unsigned char *at, Value value)
{
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

unsigned char *PutNetwork16(unsigned char *at, std::uint16_t value)
{
    return PutHost(at, htons(value));
}

// Already in network byte order.
unsigned char *PutNetwork32(unsigned char *at, std::uint32_t networkValue)
{
    return PutHost(at, networkValue);
}

} // namespace

std::array<unsigned char, PcapFileHeaderSize> PcapFileHeader()
{
    std::array<unsigned char, PcapFileHeaderSize> header{};
    unsigned char *at = header.data();
    at = PutHost(at, PcapNanosecondMagic);
    at = PutHost(at, PcapVersionMajor);
    at = PutHost(at, PcapVersionMinor);
    at = PutHost(at, std::int32_t{0});  // time zone: time stamps are UTC
    at = PutHost(at, std::uint32_t{0}); // accuracy of the time stamps: unstated, as usual
    at = PutHost(at, PcapSnapshotLength);
    PutHost(at, PcapLinkTypeRaw);
    return header;
}

std::array<unsigned char, PcapRecordPrefixSize> PcapRecordPrefix(const DatagramRecord &packet)
{
    std::array<unsigned char, PcapRecordPrefixSize> prefix{};
    const std::uint32_t ipLength =
        static_cast<std::uint32_t>(Ipv4HeaderSize + UdpHeaderSize) + packet.length;

    // A time before 1970 cannot be written; the kernel never reports one.
    const std::int64_t ns = packet.receivedNs > 0 ? packet.receivedNs : 0;
    unsigned char *at = prefix.data();
    at = PutHost(at, static_cast<std::uint32_t>(ns / 1000000000));
    at = PutHost(at, static_cast<std::uint32_t>(ns % 1000000000));
    at = PutHost(at, ipLength); // captured
    at = PutHost(at, ipLength); // on the wire

    unsigned char *const ip = at;
    *at++ = 0x45; // version 4, five 32-bit words of header
    *at++ = 0;    // type of service: not reported by the socket
    at = PutNetwork16(at, static_cast<std::uint16_t>(ipLength));
    at = PutNetwork16(at, 0); // identification: unused without fragments
    at = PutNetwork16(at, DontFragment);
    *at++ = RebuiltTimeToLive;
    *at++ = IPPROTO_UDP;
    unsigned char *const checksum = at;
    at = PutNetwork16(at, 0);
    at = PutNetwork32(at, packet.sourceAddress);
    at = PutNetwork32(at, packet.destinationAddress);
    PutHost(checksum, InternetChecksum({ip, Ipv4HeaderSize}));

    at = PutNetwork16(at, packet.sourcePort);
    at = PutNetwork16(at, packet.destinationPort);
    at = PutNetwork16(at, static_cast<std::uint16_t>(UdpHeaderSize + packet.length));
    PutNetwork16(at, 0); // checksum not computed
    return prefix;
}

std::uint16_t InternetChecksum(std::span<const unsigned char> bytes)
{
    // Wide enough that no carry is lost before the folding below, whatever the length.
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += static_cast<std::uint64_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size())
        sum += static_cast<std::uint64_t>(bytes[i] << 8);
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

} // namespace halvorn
