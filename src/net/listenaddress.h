#pragma once

// Where a server of this program listens, as the command line gives it.

#include "net/ipaddress.h"

#include <cstdint>
#include <optional>
#include <string>

namespace halvorn {

// One literal address (never a name to look up) of either family, and a port.
struct ListenAddress
{
    IpAddress address;
    std::uint16_t port = 0;

    bool ipv6() const { return !address.isIpv4(); }
    // "127.0.0.1:9750", "[::1]:9750"
    std::string text() const { return EndpointText(address, port); }
};

// ADDRESS:PORT as EndpointFromText takes it ("127.0.0.1:9750", "[::1]:9750"), without a zone: a
// server listens on an address of this machine, which needs no interface named. Nothing for
// anything else (host names, a missing port, port 0, a zone).
std::optional<ListenAddress> ListenAddressFromText(const std::string &text);

} // namespace halvorn
