#include "record/pcapformat.h"
#include "net/wallclock.h"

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

namespace {

// The ones' complement sum of the bytes as 16-bit big-endian words, added to sum without folding.
// Summed four bytes at a time into 64 bits, which gives the same folded result (RFC 1071, 2(B))
// at a quarter of the additions: an IPv6 recording sums every payload byte. An odd byte at the
// end is the high byte of a last word, so only the last piece summed may be of odd length.
std::uint64_t AddWords(std::uint64_t sum, const unsigned char *bytes, std::size_t size)
{
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        sum += ntohl(word);
    }
    for (; i + 1 < size; i += 2)
        sum += static_cast<std::uint64_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < size)
        sum += static_cast<std::uint64_t>(bytes[i] << 8);
    return sum;
}

// The folded sum's complement, in network order.
std::uint16_t Complement(std::uint64_t sum)
{
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<std::uint16_t>(~sum));
}

unsigned char *PutAddress6(unsigned char *at, const IpAddress &address)
{
    std::memcpy(at, address.bytes().data(), address.bytes().size());
    return at + address.bytes().size();
}

unsigned char *PutRecordHeader(unsigned char *at, std::int64_t receivedNs, std::uint32_t ipLength)
{
    // A time before 1970 cannot be written; the kernel never reports one.
    const std::int64_t ns = receivedNs > 0 ? receivedNs : 0;
    at = PutHost(at, static_cast<std::uint32_t>(ns / NsPerSecond));
    at = PutHost(at, static_cast<std::uint32_t>(ns % NsPerSecond));
    at = PutHost(at, ipLength);   // captured
    return PutHost(at, ipLength); // on the wire
}

unsigned char *PutIpv4Header(unsigned char *at, const DatagramRecord &packet,
                             std::uint32_t ipLength)
{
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
    at = PutNetwork32(at, packet.sourceAddress.ipv4());
    at = PutNetwork32(at, packet.destinationAddress.ipv4());
    PutHost(checksum, InternetChecksum({ip, Ipv4HeaderSize}));
    return at;
}

unsigned char *PutIpv6Header(unsigned char *at, const DatagramRecord &packet,
                             std::uint16_t udpLength)
{
    // Version 6; traffic class and flow label: not reported by the socket.
    at = PutNetwork32(at, htonl(0x60000000u));
    at = PutNetwork16(at, udpLength); // the payload after this header: the UDP datagram
    *at++ = IPPROTO_UDP;              // next header
    *at++ = RebuiltTimeToLive;        // hop limit
    at = PutAddress6(at, packet.sourceAddress);
    return PutAddress6(at, packet.destinationAddress);
}

} // namespace

PcapPrefix PcapRecordPrefix(const DatagramRecord &packet, std::span<const char> payload)
{
    PcapPrefix prefix;
    const bool ipv4 = packet.sourceAddress.isIpv4();
    const std::uint16_t udpLength = static_cast<std::uint16_t>(UdpHeaderSize + packet.length);
    const std::uint32_t ipLength =
        static_cast<std::uint32_t>(ipv4 ? Ipv4HeaderSize : Ipv6HeaderSize) + udpLength;

    unsigned char *at = PutRecordHeader(prefix.bytes.data(), packet.receivedNs, ipLength);
    at = ipv4 ? PutIpv4Header(at, packet, ipLength) : PutIpv6Header(at, packet, udpLength);
    at = PutNetwork16(at, packet.sourcePort);
    at = PutNetwork16(at, packet.destinationPort);
    at = PutNetwork16(at, udpLength);
    // IPv4: 0, "not computed".
    const std::uint16_t checksum =
        ipv4 ? 0
             : Udp6Checksum(packet.sourceAddress, packet.destinationAddress, packet.sourcePort,
                            packet.destinationPort, payload);
    at = PutHost(at, checksum);
    prefix.length = static_cast<std::size_t>(at - prefix.bytes.data());
    return prefix;
}

std::uint16_t Udp6Checksum(const IpAddress &source, const IpAddress &destination,
                           std::uint16_t sourcePort, std::uint16_t destinationPort,
                           std::span<const char> payload)
{
    const std::uint32_t udpLength = static_cast<std::uint32_t>(UdpHeaderSize + payload.size());
    // The pseudo-header, then the UDP header with its checksum field zero.
    std::array<unsigned char, 2 * 16 + 8 + UdpHeaderSize> head{};
    unsigned char *at = PutAddress6(head.data(), source);
    at = PutAddress6(at, destination);
    at = PutNetwork32(at, htonl(udpLength));
    at = PutNetwork32(at, htonl(IPPROTO_UDP)); // three zero bytes, then the next header
    at = PutNetwork16(at, sourcePort);
    at = PutNetwork16(at, destinationPort);
    PutNetwork16(at, static_cast<std::uint16_t>(udpLength));
    std::uint64_t sum = AddWords(0, head.data(), head.size());
    sum = AddWords(sum, reinterpret_cast<const unsigned char *>(payload.data()), payload.size());
    const std::uint16_t checksum = Complement(sum);
    // A computed 0 is sent as all ones (RFC 768): 0 would say "not computed".
    return checksum == 0 ? 0xFFFF : checksum;
}

std::uint16_t InternetChecksum(std::span<const unsigned char> bytes)
{
    // Wide enough that no carry is lost before the folding, whatever the length.
    return Complement(AddWords(0, bytes.data(), bytes.size()));
}

} // namespace halvorn
