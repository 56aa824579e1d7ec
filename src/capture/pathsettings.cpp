/*
 * Derives the second path's receiver settings from the first's, and turns a path's settings into
 * the name its messages use.
 */
#include "capture/pathsettings.h"

namespace halvorn {

ReceiverSettings SecondPathSettings(const ReceiverSettings &first, const AlsoPath &also)
{
    ReceiverSettings second = first;
    // With a first port of 5000 and also.port 0, the copy keeps 5000.
    if (also.port != 0)
        second.port = also.port;
    // An empty group makes this path unicast even when the first is multicast, so the copied flag
    // must be replaced too.
    second.multicast = !also.group.empty();
    second.addressText = also.group;
    second.interfaceIndex = also.interfaceIndex;
    second.interfaceText = also.interfaceText;
    second.sourceAddress = also.source;
    return second;
}

std::string PathText(const ReceiverSettings &settings)
{
    if (!settings.multicast)
        return "port " + std::to_string(settings.port);
    // An IPv6 group in brackets, so that its colons are not taken for the port's.
    const std::string &group = settings.addressText;
    const bool ipv6 = group.find(':') != std::string::npos;
    std::string text = (ipv6 ? "[" + group + "]" : group) + ":" + std::to_string(settings.port);
    if (!settings.interfaceText.empty())
        text += " on " + settings.interfaceText;
    if (!settings.sourceAddress.empty())
        text += " from " + settings.sourceAddress;
    return text;
}

} // namespace halvorn
