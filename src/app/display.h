#pragma once

// Whether the window can be shown at all, found out before Qt is started: Qt aborts the whole
// program when its platform finds no display. No Qt here.

#include <optional>
#include <string>

namespace halvorn {

// What decides where the window would go.
struct DisplayEnvironment
{
    std::string qpaPlatform;    // QT_QPA_PLATFORM: Qt's platform, or a ';'-separated choice
    std::string display;        // DISPLAY: an X server
    std::string waylandDisplay; // WAYLAND_DISPLAY: a socket's name, or its path
    std::string runtimeDir;     // XDG_RUNTIME_DIR: where a Wayland socket named so lies
};

DisplayEnvironment CurrentDisplayEnvironment();

// Why no display can be reached ("DISPLAY and WAYLAND_DISPLAY are not set"), or nothing when one
// can. The X server and the Wayland compositor are really connected to, as Qt would. Platforms
// that need no display (offscreen, minimal, vnc, a frame buffer) are left to Qt.
std::optional<std::string> MissingDisplay(const DisplayEnvironment &environment);

// The one line the program ends with then.
std::string NoDisplayText(const std::string &reason);

} // namespace halvorn
