#include "app/metricsserver.h"

#include "app/exposition.h"

#include <civetweb.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace halvorn {

namespace {

// Scrapes are small and rare: one thread answers them, one more takes a second scraper.
constexpr const char *ServerThreads = "2";
// A client that stops sending its request is let go after this long.
constexpr const char *RequestTimeoutMs = "5000";

// CivetWeb says only that it could not listen; binding the address here tells why (the port in
// use, an address that is not this machine's).
std::string ListenFault(const ListenAddress &address)
{
    const int fd = socket(address.address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const SocketAddress where = MakeSocketAddress(address.address, address.port);
    const bool bound = bind(fd, where.get(), where.length) == 0 && listen(fd, 1) == 0;
    const int error = errno;
    close(fd);
    return bound ? std::string() : std::strerror(error);
}

// CivetWeb keeps process-wide state; it is set up once, before the first server.
void InitialiseLibraryOnce()
{
    static const unsigned features = mg_init_library(0);
    (void)features;
}

} // namespace

MetricsServer::MetricsServer(Render render) : render(std::move(render)) {}

MetricsServer::~MetricsServer()
{
    if (context != nullptr)
        mg_stop(context);
}

bool MetricsServer::start(const ListenAddress &address, std::string &error)
{
    InitialiseLibraryOnce();
    if (address.ipv6() && mg_check_feature(MG_FEATURES_IPV6) == 0) {
        error = "this build of CivetWeb has no IPv6";
        return false;
    }
    const std::string ports = address.text();
    const char *options[] = {
        "listening_ports", ports.c_str(),       "num_threads", ServerThreads, "request_timeout_ms",
        RequestTimeoutMs,  "enable_keep_alive", "no",          nullptr};
    mg_callbacks callbacks{};
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = options;
    char text[256] = {};
    unsigned code = 0;
    mg_error_data fault{};
    fault.code = &code;
    fault.text = text;
    fault.text_buffer_size = sizeof text;

    // The server's threads leave the stop signals to the thread that waits for them.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&blocked, signal);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    context = mg_start2(&init, &fault);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (context == nullptr) {
        error = ListenFault(address);
        if (error.empty())
            error = text[0] != '\0' ? text : "the server did not start";
        return false;
    }
    mg_set_request_handler(context, "/metrics$", &MetricsServer::handle, this);
    return true;
}

int MetricsServer::handle(mg_connection *connection, void *self)
{
    const mg_request_info *request = mg_get_request_info(connection);
    const bool head = std::strcmp(request->request_method, "HEAD") == 0;
    if (!head && std::strcmp(request->request_method, "GET") != 0) {
        mg_send_http_error(connection, 405, "%s", "Method Not Allowed\n");
        return 405;
    }
    const std::string body = static_cast<MetricsServer *>(self)->render();
    mg_send_http_ok(connection, ExpositionContentType, static_cast<long long>(body.size()));
    if (!head)
        mg_write(connection, body.data(), body.size());
    return 200;
}

std::string MetricsFaultText(const ListenAddress &address, const std::string &reason)
{
    return "cannot serve metrics on " + address.text() + ": " + reason;
}

} // namespace halvorn
