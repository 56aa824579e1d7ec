#include "net/netinterface.h"

#include "net/ipaddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace halvorn {

namespace {

// The interface holding the address, found among every address of every interface.
std::optional<unsigned> IndexOfAddress(const IpAddress &wanted)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<unsigned> index;
    for (const ifaddrs *entry = list; entry != nullptr && !index; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != wanted.family())
            continue;
        const socklen_t length =
            wanted.isIpv4() ? sizeof(sockaddr_in) : static_cast<socklen_t>(sizeof(sockaddr_in6));
        const std::optional<AddressAndPort> held = FromSocketAddress(entry->ifa_addr, length);
        if (!held || !(held->address == wanted))
            continue;
        // An alias such as "eth0:1" names its interface before the colon; if_nametoindex wants
        // that name.
        std::string name = entry->ifa_name;
        name = name.substr(0, name.find(':'));
        if (const unsigned found = if_nametoindex(name.c_str()); found != 0)
            index = found;
    }
    freeifaddrs(list);
    return index;
}

} // namespace

std::optional<unsigned> InterfaceIndex(const std::string &nameOrAddress)
{
    if (const std::optional<IpAddress> address = AddressFromText(nameOrAddress))
        return IndexOfAddress(*address);
    // Longer names do not exist, and if_nametoindex is not asked about an empty one.
    if (nameOrAddress.empty() || nameOrAddress.size() >= IF_NAMESIZE)
        return std::nullopt;
    if (const unsigned index = if_nametoindex(nameOrAddress.c_str()); index != 0)
        return index;
    // A zone may name its interface by number ("fe80::1%2"), when no interface has that name.
    if (nameOrAddress.find_first_not_of("0123456789") == std::string::npos) {
        char name[IF_NAMESIZE];
        const unsigned long number = std::stoul(nameOrAddress);
        if (number > 0 && number <= 0xFFFFFFFFul &&
            if_indextoname(static_cast<unsigned>(number), name) != nullptr)
            return static_cast<unsigned>(number);
    }
    return std::nullopt;
}

bool CouldNameInterface(const std::string &text)
{
    if (AddressFromText(text))
        return true;
    // The kernel's own rule for a new interface's name.
    return !text.empty() && text.size() < IF_NAMESIZE && text != "." && text != ".." &&
           text.find_first_of("/: \t\n\v\f\r") == std::string::npos;
}

bool LacksAddressOfFamily(unsigned index, int family)
{
    char name[IF_NAMESIZE];
    ifaddrs *list = nullptr;
    // An interface that is gone, or a list that cannot be read, is left to the join to report.
    if (if_indextoname(index, name) == nullptr || getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs *entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family)
            continue;
        // Aliases ("eth0:1") hold addresses of the interface before the colon.
        const std::string held = entry->ifa_name;
        found = held.substr(0, held.find(':')) == name;
    }
    freeifaddrs(list);
    return !found;
}

} // namespace halvorn
