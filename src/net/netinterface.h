#pragma once

#include <optional>
#include <string>

namespace halvorn {

// The index of a network interface given by its name ("eth0") or by an IPv4 address it holds
// ("192.0.2.1"); nothing when no interface has that name or address. The index is what a group
// join (ip_mreqn) names the interface by.
std::optional<unsigned> InterfaceIndex(const std::string &nameOrAddress);

} // namespace halvorn
