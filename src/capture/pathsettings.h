#pragma once

// Where each path of a capture is received, and how its messages name it: the same for a headless
// run and the window.

#include "net/udpreceiver.h"

#include <cstdint>
#include <string>

namespace halvorn {

// A second path of the same stream (--also): received at once, merged with the first by RTP
// sequence number.
struct AlsoPath
{
    // The group as given (IPv4 or IPv6, with its zone); empty for a unicast path (then only its
    // port differs).
    std::string group;
    // 0: the first path's port.
    std::uint16_t port = 0;
    std::string interfaceText;   // --also-interface as given
    unsigned interfaceIndex = 0; // its index; 0 when none was given
    std::string source;          // --also-source
};

// The second path's socket (--also): a group with its own interface and source, or a port alone
// for unicast; its port, when --also gives none, the first path's. Each path is its own: the
// second stays what the command line said when the window's fields change the first.
ReceiverSettings SecondPathSettings(const ReceiverSettings &first, const AlsoPath &also);

// How a path is named in the messages: "239.1.1.1:5000 on eth1", "239.1.1.1:5000 from
// 192.0.2.9", "[ff3e::8000:2]:5002", "port 5002".
std::string PathText(const ReceiverSettings &settings);

} // namespace halvorn
