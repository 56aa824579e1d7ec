#pragma once

// IPv4 and IPv6 addresses, held alike: their texts, their kinds and their socket forms. The texts
// and kinds are pure functions; only the socket forms touch the system's structures.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvorn {

// An IPv4 or IPv6 address. IPv4 is held in its IPv4-mapped IPv6 form (::ffff:192.0.2.1): that is
// how a socket receiving both families reports an IPv4 sender, and one comparison, one hash and
// one field then serve both families.
class IpAddress
{
public:
    using Bytes = std::array<unsigned char, 16>;

    // 0.0.0.0: what a record holds when the socket did not say.
    IpAddress() : IpAddress(std::uint32_t{0}) {}
    // An IPv4 address in network byte order, as in_addr holds it. Not explicit: records held
    // IPv4 addresses in this form before they held IPv6 ones too.
    IpAddress(std::uint32_t ipv4NetworkOrder);
    // An IPv6 address; an IPv4-mapped one is the IPv4 address it maps.
    explicit IpAddress(const in6_addr &ipv6);

    bool isIpv4() const;
    // AF_INET or AF_INET6.
    int family() const { return isIpv4() ? AF_INET : AF_INET6; }
    // The IPv4 address in network byte order; 0 for an IPv6 address.
    std::uint32_t ipv4() const;
    // The IPv6 address (IPv4-mapped for an IPv4 one).
    in6_addr ipv6() const;
    const Bytes &bytes() const { return value; }

    bool isMulticast() const;
    // 0.0.0.0 or ::
    bool isUnspecified() const;

    bool operator==(const IpAddress &) const = default;

private:
    Bytes value{};
};

// "192.0.2.1", "2001:db8::1" (the shortest form, RFC 5952).
std::string AddressText(const IpAddress &address);
// "192.0.2.1:5000", "[2001:db8::1]:5000": an IPv6 address in brackets, so its colons are not
// taken for the port's.
std::string EndpointText(const IpAddress &address, std::uint16_t port);

// A dotted IPv4 address of exactly four decimal parts ("239.1" and "0xef.1.1.1" are not, though
// inet_aton would take them), or an IPv6 address without a zone; nothing otherwise.
std::optional<IpAddress> AddressFromText(std::string_view text);

// An address with the zone index an IPv6 address may carry after '%' ("fe80::1%eth0",
// "ff02::1%2"): the zone names the interface the address belongs to. It is kept as text: which
// interface it names is the system's to say.
struct ZonedAddress
{
    IpAddress address;
    std::string zone; // empty when none was given
};

// An address as AddressFromText takes it, or an IPv6 one followed by '%' and a zone that is not
// empty. An IPv4 address takes no zone.
std::optional<ZonedAddress> ZonedAddressFromText(std::string_view text);

// ADDRESS:PORT, an IPv6 address in brackets ("239.1.1.1:5000", "[ff3e::8000:1]:5000",
// "[fe80::1%eth0]:5000"); the port decimal, 1 to 65535.
struct Endpoint
{
    ZonedAddress host;
    std::uint16_t port = 0;
};
std::optional<Endpoint> EndpointFromText(std::string_view text);

// 224.0.0.0/4 or ff00::/8.
bool IsMulticast(const IpAddress &address);
// An address a datagram can come from: not unspecified, not a group; for IPv4 also not the
// reserved 240.0.0.0/4 or the broadcast address.
bool IsUnicastSender(const IpAddress &address);
// An IPv6 address valid on one link or one interface only: a multicast group of scope
// interface-local (ff01::/16) or link-local (ff02::/16), or a link-local unicast address
// (fe80::/10). Such an address means nothing without the interface it belongs to.
bool NeedsInterface(const IpAddress &address);

// The address and port as a socket call takes them. scopeId: the interface an IPv6 link-local
// address belongs to (0: none); ignored for IPv4.
struct SocketAddress
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};
SocketAddress MakeSocketAddress(const IpAddress &address, std::uint16_t port, unsigned scopeId = 0);
// The address and port of a sockaddr_in or sockaddr_in6; nothing for another family or a length
// too short for its family.
struct AddressAndPort
{
    IpAddress address;
    std::uint16_t port = 0;
};
std::optional<AddressAndPort> FromSocketAddress(const sockaddr *address, socklen_t length);

} // namespace halvorn

template <> struct std::hash<halvorn::IpAddress>
{
    std::size_t operator()(const halvorn::IpAddress &address) const noexcept
    {
        // FNV-1a over the sixteen bytes: cheap, and spreads addresses that differ in one byte.
        std::uint64_t hash = 14695981039346656037ull;
        for (const unsigned char byte : address.bytes())
            hash = (hash ^ byte) * 1099511628211ull;
        return static_cast<std::size_t>(hash);
    }
};
