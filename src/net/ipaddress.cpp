/*
 * Moves addresses between text, one sixteen-byte value and the system's socket structures. Parsing
 * is layered: EndpointFromText splits off the port, ZonedAddressFromText splits off the zone, and
 * AddressFromText reads what is left; a refusal at one layer refuses the whole text. The family is
 * not stored but read from the value's first twelve bytes by isIpv4, on which the printing, the
 * kind tests and MakeSocketAddress branch. Addresses stay in network byte order throughout, while
 * ports are in host order except inside a socket structure.
 */
#include "net/ipaddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace halvorn {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address (RFC 4291, 2.5.5.2).
constexpr std::array<unsigned char, 12> MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::optional<std::uint16_t> PortFromDigits(std::string_view text)
{
    // Five digits reach 99999 at most, so the sum below cannot overflow. Leading zeros count
    // towards the five: "00080" is 80, "000080" is refused.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Port 0 would let the system pick one at random.
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

IpAddress::IpAddress(std::uint32_t ipv4NetworkOrder)
{
    std::memcpy(value.data(), MappedPrefix.data(), MappedPrefix.size());
    std::memcpy(value.data() + MappedPrefix.size(), &ipv4NetworkOrder, sizeof ipv4NetworkOrder);
}

IpAddress::IpAddress(const in6_addr &ipv6)
{
    std::memcpy(value.data(), &ipv6, value.size());
}

bool IpAddress::isIpv4() const
{
    return std::memcmp(value.data(), MappedPrefix.data(), MappedPrefix.size()) == 0;
}

std::uint32_t IpAddress::ipv4() const
{
    if (!isIpv4())
        return 0;
    std::uint32_t address;
    std::memcpy(&address, value.data() + MappedPrefix.size(), sizeof address);
    return address;
}

in6_addr IpAddress::ipv6() const
{
    in6_addr address;
    std::memcpy(&address, value.data(), sizeof address);
    return address;
}

bool IpAddress::isMulticast() const
{
    // Byte 12 is the first of the IPv4 part: 239 is 0xEF and masks to 0xE0, a group; 240 masks to
    // 0xF0 and is not.
    return isIpv4() ? (value[12] & 0xF0) == 0xE0 : value[0] == 0xFF;
}

bool IpAddress::isUnspecified() const
{
    return *this == IpAddress() || *this == IpAddress(in6_addr{});
}

std::string AddressText(const IpAddress &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.isIpv4()) {
        const std::uint32_t ipv4 = address.ipv4();
        inet_ntop(AF_INET, &ipv4, text, sizeof text);
    } else {
        const in6_addr ipv6 = address.ipv6();
        inet_ntop(AF_INET6, &ipv6, text, sizeof text);
    }
    return text;
}

std::string EndpointText(const IpAddress &address, std::uint16_t port)
{
    const std::string host =
        address.isIpv4() ? AddressText(address) : "[" + AddressText(address) + "]";
    return host + ":" + std::to_string(port);
}

std::optional<IpAddress> AddressFromText(std::string_view text)
{
    // inet_pton wants a terminated string, which a slice of a longer text is not.
    const std::string copy(text);
    in_addr ipv4{};
    if (inet_pton(AF_INET, copy.c_str(), &ipv4) == 1)
        return IpAddress(ipv4.s_addr);
    in6_addr ipv6{};
    if (inet_pton(AF_INET6, copy.c_str(), &ipv6) == 1)
        return IpAddress(ipv6);
    return std::nullopt;
}

std::optional<ZonedAddress> ZonedAddressFromText(std::string_view text)
{
    const std::size_t percent = text.find('%');
    // Without a '%', percent is npos and substr takes the whole text.
    const std::optional<IpAddress> address = AddressFromText(text.substr(0, percent));
    if (!address)
        return std::nullopt;
    if (percent == std::string_view::npos)
        return ZonedAddress{*address, {}};
    const std::string_view zone = text.substr(percent + 1);
    // "fe80::1%" is refused here rather than read as an address without a zone.
    if (address->isIpv4() || zone.empty())
        return std::nullopt;
    return ZonedAddress{*address, std::string(zone)};
}

std::optional<Endpoint> EndpointFromText(std::string_view text)
{
    std::string_view host;
    std::string_view port;
    const bool bracketed = text.starts_with('[');
    if (bracketed) {
        // "[v6]:port": the bracket closes before the port's colon, with nothing between.
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        // For "[::1]:5000" close is 4: the host is the 3 characters from 1, the port starts at 6.
        // An empty port, as in "[::1]:", gets this far and is refused by PortFromDigits.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.find(':');
        // A second colon: an IPv6 address without its brackets, where the port cannot be told
        // from the address's last group.
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    const std::optional<ZonedAddress> address = ZonedAddressFromText(host);
    const std::optional<std::uint16_t> number = PortFromDigits(port);
    // Brackets hold an IPv6 address only, as in a URL.
    if (!address || !number || bracketed == address->address.isIpv4())
        return std::nullopt;
    return Endpoint{*address, *number};
}

bool IsMulticast(const IpAddress &address)
{
    return address.isMulticast();
}

bool IsUnicastSender(const IpAddress &address)
{
    if (address.isUnspecified() || address.isMulticast())
        return false;
    // 240.0.0.0/4 is reserved, 255.255.255.255 among it.
    return !address.isIpv4() || (address.bytes()[12] & 0xF0) != 0xF0;
}

bool NeedsInterface(const IpAddress &address)
{
    if (address.isIpv4())
        return false;
    const IpAddress::Bytes &bytes = address.bytes();
    // The low four bits of a group's second byte are its scope (RFC 4291, 2.7).
    const int multicastScope = bytes[1] & 0x0F;
    // The mask drops the flag bits, so ff12::1 counts as link-local just as ff02::1 does.
    if (bytes[0] == 0xFF)
        return multicastScope == 1 || multicastScope == 2;
    // The /10 covers only the top two bits of the second byte: fe80 to febf match, fec0 does not.
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

SocketAddress MakeSocketAddress(const IpAddress &address, std::uint16_t port, unsigned scopeId)
{
    SocketAddress result;
    if (address.isIpv4()) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(port);
        ipv4.sin_addr.s_addr = address.ipv4();
        std::memcpy(&result.storage, &ipv4, sizeof ipv4);
        // The length of the family's own structure, not of the larger storage; UdpReceiver hands
        // it to bind.
        result.length = sizeof ipv4;
    } else {
        sockaddr_in6 ipv6{};
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(port);
        ipv6.sin6_addr = address.ipv6();
        ipv6.sin6_scope_id = scopeId;
        std::memcpy(&result.storage, &ipv6, sizeof ipv6);
        result.length = sizeof ipv6;
    }
    return result;
}

std::optional<AddressAndPort> FromSocketAddress(const sockaddr *address, socklen_t length)
{
    // The family field must lie within the length before it is read.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t)))
        return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in ipv4;
        // Copied out instead of cast, so the caller's buffer need not be aligned for the larger
        // structure.
        std::memcpy(&ipv4, address, sizeof ipv4);
        return AddressAndPort{IpAddress(ipv4.sin_addr.s_addr), ntohs(ipv4.sin_port)};
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 ipv6;
        std::memcpy(&ipv6, address, sizeof ipv6);
        // sin6_scope_id is not passed on, so a link-local sender comes back without its interface.
        // A mapped sender comes back as IPv4.
        return AddressAndPort{IpAddress(ipv6.sin6_addr), ntohs(ipv6.sin6_port)};
    }
    return std::nullopt;
}

} // namespace halvorn
