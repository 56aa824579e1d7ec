#include "app/metricsserver.h"

#include "app/exposition.h"

#include <microhttpd.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace halvorn {

namespace {

// Scrapes are small and rare: a few at once are plenty, and a client that stops sending its
// request is let go after a few seconds.
constexpr unsigned MaxConnections = 8;
constexpr unsigned RequestTimeoutSeconds = 5;

// A listening TCP socket on exactly the address: one chain of checked steps, closed once on
// failure. -1 and error set when a step fails.
int ListeningSocket(const ListenAddress &address, std::string &error)
{
    const int fd = socket(address.address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    const int on = 1;
    const SocketAddress where = MakeSocketAddress(address.address, address.port);
    // A restarted program takes its port back while the last run's connections linger; an IPv6
    // address ("::" too) serves IPv6 alone, never IPv4 besides.
    const bool listening =
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        (!address.ipv6() || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0) &&
        bind(fd, where.get(), where.length) == 0 && listen(fd, SOMAXCONN) == 0;
    if (listening)
        return fd;
    error = std::strerror(errno);
    close(fd);
    return -1;
}

// One response from a copy of the text, queued, then let go (the library keeps it until sent).
MHD_Result Reply(MHD_Connection *connection, unsigned status, const std::string &text,
                 const char *contentType)
{
    MHD_Response *response = MHD_create_response_from_buffer(
        text.size(), const_cast<char *>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// render: the server's Render.
MHD_Result Answer(void *render, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, std::size_t *, void **)
{
    // Answered at the request's head: a body sent with another method is not waited for.
    if (std::strcmp(url, "/metrics") != 0)
        return Reply(connection, MHD_HTTP_NOT_FOUND, "Not Found\n", "text/plain");
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n", "text/plain");
    // For HEAD the library sends the headers alone, with the body's length.
    return Reply(connection, MHD_HTTP_OK, (*static_cast<const MetricsServer::Render *>(render))(),
                 ExpositionContentType);
}

} // namespace

MetricsServer::MetricsServer(Render render) : render(std::move(render)) {}

MetricsServer::~MetricsServer()
{
    // Waits for the server's thread, and closes the listening socket.
    if (daemon != nullptr)
        MHD_stop_daemon(daemon);
}

bool MetricsServer::start(const ListenAddress &address, std::string &error)
{
    const int fd = ListeningSocket(address, error);
    if (fd < 0)
        return false;

    // The server's thread leaves the stop signals to the thread that waits for them.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&blocked, signal);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, &Answer,
                              &render, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
                              MHD_OPTION_CONNECTION_LIMIT, MaxConnections,
                              MHD_OPTION_CONNECTION_TIMEOUT, RequestTimeoutSeconds, MHD_OPTION_END);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (daemon == nullptr) {
        // Its thread could not be started. Whether the library closed the socket it was given is
        // not said; the run ends now anyway, so it is left to the end of the process.
        error = "the server's thread did not start";
        return false;
    }
    return true;
}

std::string MetricsFaultText(const ListenAddress &address, const std::string &reason)
{
    return "cannot serve metrics on " + address.text() + ": " + reason;
}

} // namespace halvorn
