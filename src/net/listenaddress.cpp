/*
 * Reads a listening address by letting EndpointFromText parse it, then refusing a result that
 * carries a zone.
 */
#include "net/listenaddress.h"

namespace halvorn {

std::optional<ListenAddress> ListenAddressFromText(const std::string &text)
{
    const std::optional<Endpoint> endpoint = EndpointFromText(text);
    if (!endpoint || !endpoint->host.zone.empty())
        return std::nullopt;
    return ListenAddress{endpoint->host.address, endpoint->port};
}

} // namespace halvorn
