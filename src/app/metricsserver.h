#pragma once

// The run's metrics over HTTP: GET /metrics on the one address given, nothing else served.

#include "net/listenaddress.h"

#include <functional>
#include <string>

struct mg_context;
struct mg_connection;

namespace halvorn {

// Serves GET (and HEAD) /metrics with the text render gives, on a thread of its own; every other
// path is "404 Not Found", every other method "405 Method Not Allowed". Render runs on the server's
// thread, so it must only read what other threads publish.
//
// CivetWeb: the embedded server the Prometheus C++ client is built on, packaged by Debian
// (libcivetweb1), a C library that depends on nothing but the C library, binds only the
// addresses it is given and serves no files without a document root.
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
    static int handle(mg_connection *connection, void *self);

    Render render;
    mg_context *context = nullptr;
};

// "cannot serve metrics on 127.0.0.1:9750: Address already in use"
std::string MetricsFaultText(const ListenAddress &address, const std::string &reason);

} // namespace halvorn
