#pragma once

#include <optional>
#include <string>

namespace halvorn {

// The index of a network interface given by its name ("eth0"), by an address it holds
// ("192.0.2.1", "2001:db8::1"), or by its number as a zone may give it ("2"); nothing when no
// interface has that name, address or number. The index is what a group join names the interface
// by.
std::optional<unsigned> InterfaceIndex(const std::string &nameOrAddress);

// Whether text could name an interface that is not there yet (a VLAN or an adapter that appears
// later at boot): a name the system would accept, or an address an interface could hold.
bool CouldNameInterface(const std::string &text);

// Whether the interface exists and holds no address of the family (AF_INET, AF_INET6) yet: it
// cannot take part in that family's multicast until it has one.
bool LacksAddressOfFamily(unsigned index, int family);

} // namespace halvorn
