#pragma once

// The packet capture ("pcap") file format, as far as a recording needs it: the file header, and
// before each datagram's payload a record header and the IPv4 and UDP headers rebuilt from what
// the socket reported. Pure functions, no I/O: the writing thread puts these bytes and the payload
// it already holds into one writev, the way it writes a raw dump.
//
// Written here rather than with libpcap's dumper: pcap_dump writes through a stdio FILE* of its
// own, while a recording writes with writev from its own buffer, to a file that may be replaced
// only at the first write, rotated between datagrams, or standard output; and the format needed
// is a fixed 24-byte header and 44 bytes per datagram. The tests read what this writes back with
// tcpdump and tshark.

#include "net/datagram.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvorn {

// Time stamps in nanoseconds: the magic number tells readers so, and every pcap reader (tcpdump,
// tshark, Wireshark, libpcap) opens such a file without options.
inline constexpr std::uint32_t PcapNanosecondMagic = 0xA1B23C4D;

// LINKTYPE_RAW: each record starts at its IP header, IPv4 or IPv6 (readers tell them apart by the
// version in its first byte), so one file holds datagrams of both families. A UDP socket never sees
// a link layer, so there is nothing true to put in an Ethernet header (no sender's hardware
// address; on loopback no frame at all); invented addresses would only mislead someone reading the
// capture. tcpdump, tshark, Wireshark (with its RTP and MPEG-TS analysis) and tcprewrite all read
// raw IP; tcpreplay sends frames as they are, so a file for it first gets an Ethernet header with
// `tcprewrite --dlt=enet --enet-dmac=... --enet-smac=...`.
inline constexpr std::uint32_t PcapLinkTypeRaw = 101;

// Larger than any record a recording writes (a datagram is at most 1880 bytes long); the usual
// value, which every reader accepts.
inline constexpr std::uint32_t PcapSnapshotLength = 65535;

inline constexpr std::size_t PcapFileHeaderSize = 24;
inline constexpr std::size_t PcapRecordHeaderSize = 16;
inline constexpr std::size_t Ipv4HeaderSize = 20;
inline constexpr std::size_t Ipv6HeaderSize = 40;
inline constexpr std::size_t UdpHeaderSize = 8;
// Everything a record puts before the payload of an IPv4 datagram, and of an IPv6 one.
inline constexpr std::size_t PcapRecordPrefixSize =
    PcapRecordHeaderSize + Ipv4HeaderSize + UdpHeaderSize;
inline constexpr std::size_t PcapRecordPrefixSize6 =
    PcapRecordHeaderSize + Ipv6HeaderSize + UdpHeaderSize;

// A UDP payload over IPv4 is at most this long (65535 less the two headers).
inline constexpr std::size_t MaxUdpPayload = 65535 - Ipv4HeaderSize - UdpHeaderSize;

// The file header: magic, version 2.4, snapshot length, raw IP link type. Its numbers are in this
// machine's byte order, as libpcap writes them; readers tell the order from the magic.
std::array<unsigned char, PcapFileHeaderSize> PcapFileHeader();

// The bytes a record puts before the payload: PcapRecordPrefixSize or PcapRecordPrefixSize6 of
// them.
struct PcapPrefix
{
    std::array<unsigned char, PcapRecordPrefixSize6> bytes{};
    std::size_t length = 0;
    const unsigned char *data() const { return bytes.data(); }
    std::size_t size() const { return length; }
};

// The prefix's size for the datagram's family.
inline std::size_t PcapRecordPrefixSizeOf(const DatagramRecord &packet)
{
    return packet.sourceAddress.isIpv4() ? PcapRecordPrefixSize : PcapRecordPrefixSize6;
}

// What goes before the payload: the record header (time stamp, captured and original length, the
// same: a datagram is always kept whole), then the IP header of the source address's family and a
// UDP header.
// - IPv4: no options, don't-fragment, its header checksum. The UDP checksum is 0, which IPv4
//   defines as "not computed": the kernel has checked the datagram already, and summing every
//   payload byte again would cost the writing thread for nothing.
// - IPv6: traffic class and flow label 0 (the socket does not report them), and the UDP checksum
//   computed over the pseudo-header and the payload: IPv6 has no "not computed" (RFC 8200, 8.1),
//   and readers flag a zero checksum as wrong.
// The record's time stamp is the datagram's receivedNs (a time before 1970 is written as 0); its
// length must be at most MaxUdpPayload, and payload its bytes (read for the IPv6 checksum only).
PcapPrefix PcapRecordPrefix(const DatagramRecord &packet, std::span<const char> payload = {});

// The UDP checksum of an IPv6 datagram (RFC 8200, 8.1): the Internet checksum of the
// pseudo-header (addresses, UDP length, next header), the UDP header with a zero checksum, and
// the payload; 0 comes out as 0xFFFF, since 0 is not allowed. In network order, ready to store.
std::uint16_t Udp6Checksum(const IpAddress &source, const IpAddress &destination,
                           std::uint16_t sourcePort, std::uint16_t destinationPort,
                           std::span<const char> payload);

// The Internet checksum (RFC 1071) of the bytes: the ones' complement of their ones' complement
// sum in 16-bit words, ready to be stored as it is (its bytes in network order).
std::uint16_t InternetChecksum(std::span<const unsigned char> bytes);

} // namespace halvorn
