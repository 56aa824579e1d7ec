#pragma once

#include <optional>
#include <string>

namespace halvorn {

// The index of a network interface given by its name ("eth0"), by an address it holds
// ("192.0.2.1", "2001:db8::1"), or by its number as a zone may give it ("2"); nothing when no
// interface has that name, address or number. The index is what a group join names the interface
// by.
std::optional<unsigned> InterfaceIndex(const std::string &nameOrAddress);

} // namespace halvorn
