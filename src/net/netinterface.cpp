#include "net/netinterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace halvorn {

namespace {

// The interface holding the address, found among every address of every interface.
std::optional<unsigned> IndexOfAddress(in_addr wanted)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<unsigned> index;
    for (const ifaddrs *entry = list; entry != nullptr && !index; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        if (address->sin_addr.s_addr != wanted.s_addr)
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
    in_addr address{};
    if (inet_pton(AF_INET, nameOrAddress.c_str(), &address) == 1)
        return IndexOfAddress(address);
    // Longer names do not exist, and if_nametoindex is not asked about an empty one.
    if (nameOrAddress.empty() || nameOrAddress.size() >= IF_NAMESIZE)
        return std::nullopt;
    if (const unsigned index = if_nametoindex(nameOrAddress.c_str()); index != 0)
        return index;
    return std::nullopt;
}

} // namespace halvorn
