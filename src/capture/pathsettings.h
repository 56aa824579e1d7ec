#pragma once

// Where each path of a capture is received, and how its messages name it: the same for a headless
// run and the window.

#include "capture/startoptions.h"
#include "net/udpreceiver.h"

#include <string>

namespace halvorn {

// The second path's socket (--also): a group with its own interface and source, or a port alone
// for unicast; its port, when --also gives none, the first path's. Each path is its own: the
// second stays what the command line said when the window's fields change the first.
ReceiverSettings SecondPathSettings(const ReceiverSettings &first, const AlsoPath &also);

// How a path is named in the messages: "239.1.1.1:5000 on eth1", "239.1.1.1:5000 from
// 192.0.2.9", "[ff3e::8000:2]:5002", "port 5002".
std::string PathText(const ReceiverSettings &settings);

} // namespace halvorn
