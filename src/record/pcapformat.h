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

// LINKTYPE_RAW: each record starts at its IPv4 header. A UDP socket never sees a link layer, so
// there is nothing true to put in an Ethernet header (no sender's hardware address; on loopback no
// frame at all); invented addresses would only mislead someone reading the capture. tcpdump,
// tshark, Wireshark (with its RTP and MPEG-TS analysis) and tcprewrite all read raw IP; tcpreplay
// sends frames as they are, so a file for it first gets an Ethernet header with
// `tcprewrite --dlt=enet --enet-dmac=... --enet-smac=...`.
inline constexpr std::uint32_t PcapLinkTypeRaw = 101;

// Larger than any record a recording writes (a datagram is at most 1880 bytes long); the usual
// value, which every reader accepts.
inline constexpr std::uint32_t PcapSnapshotLength = 65535;

inline constexpr std::size_t PcapFileHeaderSize = 24;
inline constexpr std::size_t PcapRecordHeaderSize = 16;
inline constexpr std::size_t Ipv4HeaderSize = 20;
inline constexpr std::size_t UdpHeaderSize = 8;
// Everything a record puts before the payload.
inline constexpr std::size_t PcapRecordPrefixSize =
    PcapRecordHeaderSize + Ipv4HeaderSize + UdpHeaderSize;

// A UDP payload over IPv4 is at most this long (65535 less the two headers).
inline constexpr std::size_t MaxUdpPayload = 65535 - Ipv4HeaderSize - UdpHeaderSize;

// The file header: magic, version 2.4, snapshot length, raw IP link type. Its numbers are in this
// machine's byte order, as libpcap writes them; readers tell the order from the magic.
std::array<unsigned char, PcapFileHeaderSize> PcapFileHeader();

// What goes before the payload: the record header (time stamp, captured and original length, the
// same: a datagram is always kept whole), then an IPv4 header (no options, don't-fragment, its
// checksum) and a UDP header. The UDP checksum is 0, which IPv4 defines as "not computed": the
// kernel has checked the datagram already, and summing every payload byte again would cost the
// writing thread for nothing.
// The record's time stamp is the datagram's receivedNs (a time before 1970 is written as 0); its
// length must be at most MaxUdpPayload.
std::array<unsigned char, PcapRecordPrefixSize> PcapRecordPrefix(const DatagramRecord &packet);

// The Internet checksum (RFC 1071) of the bytes: the ones' complement of their ones' complement
// sum in 16-bit words, ready to be stored as it is (its bytes in network order).
std::uint16_t InternetChecksum(std::span<const unsigned char> bytes);

} // namespace halvorn
