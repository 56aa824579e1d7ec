#pragma once

// The run's metrics over HTTP: GET /metrics on the one address given, nothing else served.

#include "net/listenaddress.h"

#include <functional>
#include <string>

struct MHD_Daemon;

namespace halvorn {

// Serves GET (and HEAD) /metrics with the text render gives, on a thread of its own; every other
// path is "404 Not Found", every other method "405 Method Not Allowed". Render runs on the server's
// thread, so it must only read what other threads publish.
//
// GNU libmicrohttpd (Debian's libmicrohttpd12): a small, long-kept C library that depends on
// nothing else here, serves only what its handler answers, and takes a socket made by the caller,
// so the listening address is bound as the program binds every socket, of either family.
// (CivetWeb, which the Prometheus C++ client embeds, is built by Debian 12 without IPv6.)
class MetricsServer
{
public:
    using Render = std::function<std::string()>;

    explicit MetricsServer(Render render);
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Listens on the address; false, with error saying why, when it cannot (the port is in use,
    // the address is not this machine's).
    bool start(const ListenAddress &address, std::string &error);

private:
    Render render;
    MHD_Daemon *daemon = nullptr;
};

// "cannot serve metrics on 127.0.0.1:9750: Address already in use"
std::string MetricsFaultText(const ListenAddress &address, const std::string &reason);

} // namespace halvorn
