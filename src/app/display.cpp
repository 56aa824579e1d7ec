/*
 * Decides whether a window could be opened before any is tried, and words the message for when it
 * could not. The environment is read once into a struct, and the decision works from that struct
 * alone. It narrows the display servers by the Qt platform setting, then makes a real connection
 * to the candidates, closing it at once. An empty result means nothing stands in the way;
 * otherwise the returned reason is meant to go into the final message.
 */
#include "app/display.h"

#include "app/commandline.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace halvorn {

namespace {

// An unset variable and one set to nothing both come back empty, so callers need only test
// empty().
std::string Environment(const char *name)
{
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Connects as Qt's X platform would (the same library, the same authority file), then leaves.
bool XServerAnswers(const std::string &display)
{
    xcb_connection_t *connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns a connection object even on failure, so the error has to be asked for,
    // and the object released either way.
    const bool answered = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answered;
}

// A Wayland compositor listens on a Unix socket: WAYLAND_DISPLAY itself when it is a path,
// otherwise that name in XDG_RUNTIME_DIR.
bool CompositorAnswers(const DisplayEnvironment &environment)
{
    std::string path = environment.waylandDisplay;
    if (!path.starts_with('/')) {
        if (environment.runtimeDir.empty())
            return false;
        path = environment.runtimeDir + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero is copied too, so a path exactly as long as sun_path is already
    // refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    const bool answered =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return answered;
}

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

} // namespace

DisplayEnvironment CurrentDisplayEnvironment()
{
    return {Environment("QT_QPA_PLATFORM"), Environment("DISPLAY"), Environment("WAYLAND_DISPLAY"),
            Environment("XDG_RUNTIME_DIR")};
}

std::optional<std::string> MissingDisplay(const DisplayEnvironment &environment)
{
    // Which of the two display servers Qt may use; a platform named with options ("xcb:...")
    // counts by its name.
    bool mayUseX = true, mayUseWayland = true;
    if (!environment.qpaPlatform.empty()) {
        mayUseX = mayUseWayland = false;
        // "wayland;xcb:x" allows both servers. Any other named platform ends the check with no
        // complaint, since it may need neither server.
        for (const std::string &choice : Split(environment.qpaPlatform, ';')) {
            const std::string name = choice.substr(0, choice.find(':'));
            if (name == "xcb")
                mayUseX = true;
            else if (name.starts_with("wayland"))
                mayUseWayland = true;
            else if (!name.empty())
                return std::nullopt;
        }
    }
    const bool haveX = mayUseX && !environment.display.empty();
    const bool haveWayland = mayUseWayland && !environment.waylandDisplay.empty();
    // One answering server is enough, so X is contacted only if Wayland was ruled out or failed.
    if (haveWayland && CompositorAnswers(environment))
        return std::nullopt;
    if (haveX && XServerAnswers(environment.display))
        return std::nullopt;

    // When both were tried and refused, only the X display is reported.
    if (haveX)
        return "the X display '" + environment.display + "' refuses the connection";
    if (haveWayland)
        return "the Wayland display '" + environment.waylandDisplay + "' refuses the connection";
    if (mayUseX && mayUseWayland)
        return std::string("DISPLAY and WAYLAND_DISPLAY are not set");
    return std::string(mayUseX ? "DISPLAY" : "WAYLAND_DISPLAY") + " is not set";
}

std::string NoDisplayText(const std::string &reason)
{
    return std::string(ProgramName) + ": no display to open the window on (" + reason +
           "); --headless records without one";
}

} // namespace halvorn
