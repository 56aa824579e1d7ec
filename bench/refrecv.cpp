// refrecv: the smallest receiver that does the capture job well, used as the
// benchmark's yardstick for what this machine can sustain.
//
// recvmmsg fills a batch of buffers in one call, and writev hands the same
// buffers to the file in one more call, so each batch costs two syscalls and
// no user-space copy. Datagrams longer than 1880 bytes are skipped, as the
// recorder does.
#include "cli.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kTool = "refrecv";
// Inclusive limit: main keeps a datagram of exactly 1880 bytes and skips one of 1881.
constexpr std::size_t kMaxPayload = 1880;
// Must stay larger than kMaxPayload. A datagram of 1881 to 2048 bytes then arrives whole and is
// recognised by its length, and a longer one is cut to 2048 bytes, which is still over the limit
// and sets MSG_TRUNC as well.
constexpr std::size_t kBufferSize = 2048;
constexpr unsigned kBatch = 256;

void printHelp()
{
    std::printf("Usage: refrecv --port P --out FILE [options]\n"
                "\n"
                "Receives UDP datagrams on 0.0.0.0:P (or on multicast group G) and writes\n"
                "their payloads to FILE back to back. Datagrams over 1880 bytes are skipped.\n"
                "\n"
                "  --port P          UDP port (required)\n"
                "  --out FILE        output file, truncated first (required)\n"
                "  --group G         join IPv4 multicast group G and bind to it\n"
                "  --rcvbuf BYTES    SO_RCVBUF request (default 4194304)\n"
                "  --idle-ms MS      stop after MS of silence once data arrived (default 1000)\n"
                "  --max-seconds T   hard time limit (default 600)\n"
                "\n"
                "Also stops on SIGINT or SIGTERM. Prints one line on exit:\n"
                "  received=N bytes=B\n"
                "Exit status: 0 normal stop, 1 error, 2 bad usage.\n");
}

// A port of 0 and a null out mean "not given". Zero can serve as that mark because --port accepts
// only 1 to 65535.
struct Options
{
    std::uint16_t port = 0;
    const char *out = nullptr;
    bool haveGroup = false;
    in_addr group{};
    int rcvbuf = 4 << 20;
    std::uint64_t idleMs = 1000;
    double maxSeconds = 600;
};

// Exits on bad input, so a returned Options is complete. When an option is repeated, the last one
// wins. The loop steps by one and relies on optionValue to move i past the value.
Options parseOptions(int argc, char **argv)
{
    using namespace bench;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            printHelp();
            std::exit(0);
        } else if (a == "--port") {
            o.port = static_cast<std::uint16_t>(
                parseU64(kTool, "bad --port", optionValue(kTool, argc, argv, i), 1, 65535));
        } else if (a == "--out") {
            o.out = optionValue(kTool, argc, argv, i);
        } else if (a == "--group") {
            const char *g = optionValue(kTool, argc, argv, i);
            o.group = parseIpv4(kTool, "bad --group", g);
            if (!isMulticast(o.group))
                usageError(kTool, "--group is not an IPv4 multicast address", g);
            o.haveGroup = true;
        } else if (a == "--rcvbuf") {
            // The upper bound of 1 << 30 keeps the value within int, the type SO_RCVBUF takes.
            o.rcvbuf = static_cast<int>(
                parseU64(kTool, "bad --rcvbuf", optionValue(kTool, argc, argv, i), 1024, 1u << 30));
        } else if (a == "--idle-ms") {
            o.idleMs =
                parseU64(kTool, "bad --idle-ms", optionValue(kTool, argc, argv, i), 1, 86'400'000);
        } else if (a == "--max-seconds") {
            o.maxSeconds =
                parseSeconds(kTool, "bad --max-seconds", optionValue(kTool, argc, argv, i));
        } else {
            usageError(kTool, "unknown option", a);
        }
    }
    if (o.port == 0 || !o.out)
        usageError(kTool, "--port and --out are required", "");
    return o;
}

// The monotonic clock is used so that a change of the system time can neither trigger nor delay
// the idle stop and the time limit.
double nowSeconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Writes all of iov[0..count), continuing after short writes.
bool writeAll(int fd, iovec *iov, int count)
{
    // The entries of iov are consumed in place, so the caller must rebuild the array before using
    // it again.
    while (count > 0) {
        // writev rejects more than IOV_MAX entries. Any beyond that stay in the array for the next
        // round.
        const ssize_t w = writev(fd, iov, count < IOV_MAX ? count : IOV_MAX);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // errno is left as writev set it, because main prints it.
            return false;
        }
        auto left = static_cast<std::size_t>(w);
        // Drops the entries that were written in full. With two entries of 1316 bytes and w =
        // 2000, the first goes, left becomes 684, and the second resumes 684 bytes in with 632 to
        // go. Using >= also drops zero-length entries, so a batch of empty datagrams, for which
        // writev returns 0, still ends the loop.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

// Returns a bound socket that the caller must close, or -1 once the error has been printed and the
// descriptor closed.
int openSocket(const Options &o)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("refrecv: socket");
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Plain SO_RCVBUF, capped by net.core.rmem_max, as an unprivileged
    // recorder would get.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf) != 0)
        std::perror("refrecv: SO_RCVBUF");

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(o.port);
    // Binding to the group address instead of INADDR_ANY keeps out datagrams sent to the same port
    // on other addresses of this machine.
    addr.sin_addr.s_addr = o.haveGroup ? o.group.s_addr : htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "refrecv: bind port %u: %s\n", o.port, std::strerror(errno));
        close(fd);
        return -1;
    }
    if (o.haveGroup) {
        ip_mreq mreq{};
        mreq.imr_multiaddr = o.group;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
            std::perror("refrecv: IP_ADD_MEMBERSHIP");
            close(fd);
            return -1;
        }
    }
    // A short receive timeout lets the loop notice idleness, the time limit
    // and a stop signal that raced with entering recvmmsg.
    timeval tv{0, 100'000};
    // Without this, a short --idle-ms would only be noticed after 100 ms. A value of 20 gives
    // 20000 us. The parser's minimum of 1 matters here, since a zero timeout would mean waiting
    // forever.
    if (o.idleMs < 100)
        tv.tv_usec = static_cast<suseconds_t>(o.idleMs * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parseOptions(argc, argv);

    bench::catchStopSignals();

    const int sock = openSocket(o);
    if (sock < 0)
        return 1;
    int granted = 0;
    socklen_t len = sizeof granted;
    // Linux reports twice the size it set, to cover its own bookkeeping. With a cap of 212992 this
    // reads 425984, which is below the default request of 4194304, so the warning appears.
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0 && granted < o.rcvbuf)
        std::fprintf(stderr, "refrecv: receive buffer is %d bytes (asked %d)\n", granted, o.rcvbuf);

    // Opened only after the socket is bound, so a port that is in use does not cost the user an
    // existing output file.
    const int out = open(o.out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        std::fprintf(stderr, "refrecv: %s: %s\n", o.out, std::strerror(errno));
        return 1;
    }

    std::vector<char> buffers(static_cast<std::size_t>(kBatch) * kBufferSize);
    // msgs points into this array and this array into buffers, so none of the three may be resized
    // once the setup loop has run.
    std::vector<iovec> recvIov(kBatch);
    // Kept apart from recvIov because writeAll alters its entries, while the receive side needs
    // its full 2048-byte lengths for every call.
    std::vector<iovec> writeIov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);

    std::uint64_t received = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;
    int status = 0;
    const double start = nowSeconds();
    // Zero means that nothing has arrived yet, which keeps the idle stop off until the first
    // datagram.
    double lastData = 0;
    const double idle = static_cast<double>(o.idleMs) / 1000.0;

    // Set up once: the kernel only writes msg_len and msg_hdr.msg_flags back,
    // and re-initialising 256 headers per call would cost more than the
    // typical call receives when the reader keeps up.
    for (unsigned i = 0; i < kBatch; ++i) {
        recvIov[i].iov_base = buffers.data() + static_cast<std::size_t>(i) * kBufferSize;
        recvIov[i].iov_len = kBufferSize;
        msgs[i].msg_hdr.msg_iov = &recvIov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }

    while (!bench::stopRequested) {
        // MSG_WAITFORONE blocks for the first datagram only, up to the socket's receive timeout,
        // and then takes what is already queued. A slow stream is therefore written in small
        // batches instead of waiting for 256.
        const int n = recvmmsg(sock, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
        const double now = nowSeconds();
        if (n < 0) {
            // A timeout or a signal is not a failure. Both fall through to the idle and time
            // checks below.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                std::perror("refrecv: recvmmsg");
                status = 1;
                break;
            }
        } else {
            int w = 0;
            for (int i = 0; i < n; ++i) {
                const std::size_t size = msgs[i].msg_len;
                if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || size > kMaxPayload) {
                    ++skipped;
                    continue;
                }
                // Packs the kept datagrams without gaps, so skipped ones leave no hole in the
                // file. Only pointers move, not payload bytes.
                writeIov[w].iov_base = recvIov[i].iov_base;
                writeIov[w].iov_len = size;
                ++w;
                ++received;
                bytes += size;
            }
            if (w > 0 && !writeAll(out, writeIov.data(), w)) {
                std::fprintf(stderr, "refrecv: write %s: %s\n", o.out, std::strerror(errno));
                status = 1;
                break;
            }
            // Skipped datagrams count as activity too, so a stream of oversized ones does not
            // trigger the idle stop.
            if (n > 0)
                lastData = now;
        }
        if (lastData > 0 && now - lastData >= idle)
            break;
        if (now - start >= o.maxSeconds) {
            std::fprintf(stderr, "refrecv: time limit of %g s reached\n", o.maxSeconds);
            break;
        }
    }

    // close can report a write error that was delayed until now. It is ignored if an earlier error
    // has already set the status.
    if (close(out) != 0 && status == 0) {
        std::fprintf(stderr, "refrecv: close %s: %s\n", o.out, std::strerror(errno));
        status = 1;
    }
    close(sock);
    if (skipped > 0)
        std::fprintf(stderr, "refrecv: skipped %llu datagrams over %zu bytes\n",
                     static_cast<unsigned long long>(skipped), kMaxPayload);
    std::printf("received=%llu bytes=%llu\n", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(bytes));
    return status;
}
