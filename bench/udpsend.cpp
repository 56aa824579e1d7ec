// udpsend: paced, bounded UDP sender for the capture benchmark.
//
// Sends COUNT datagrams of SIZE bytes whose content dumpcheck can verify
// (see payload.h), at RATE datagrams per second, to loopback or, inside a
// private network namespace, to an IPv4 multicast group. It never sends
// anywhere else, and it always stops after COUNT datagrams or MAX-SECONDS.
#include "cli.h"
#include "payload.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kTool = "udpsend";

void printHelp()
{
    std::printf("Usage: udpsend --port P --count N --rate R [options]\n"
                "\n"
                "Sends N datagrams of S bytes to ADDR:P, paced to R datagrams per second.\n"
                "Each payload starts with a 64-bit little-endian sequence number (from 0),\n"
                "followed by a pattern derived from it, so dumpcheck can find lost,\n"
                "reordered, duplicated and altered datagrams in a dump.\n"
                "\n"
                "  --port P          destination UDP port (required)\n"
                "  --count N         datagrams to send (required)\n"
                "  --rate R          datagrams per second; 0 = as fast as possible (required)\n"
                "  --size S          payload bytes, 8..65507 (default 1316)\n"
                "  --addr A          destination IPv4 address (default 127.0.0.1), or ::1\n"
                "  --max-seconds T   hard time limit (default 60)\n"
                "  --batch B         datagrams per sendmmsg call, 1..1024 (default 64)\n"
                "  --ttl T           multicast TTL (default 0: never leaves this host)\n"
                "  --payload K       pattern (default), rtp-ts: the pattern inside transport\n"
                "                    stream packets behind a 12-byte RTP header, as an\n"
                "                    encoder sends them (S = 12 + 188 n, e.g. 1328), or ts:\n"
                "                    the packets alone (S = 188 n, e.g. 1316)\n"
                "\n"
                "Only loopback (127.0.0.0/8) and multicast (224.0.0.0/4) destinations are\n"
                "accepted. Multicast is meant for a private network namespace only, e.g.\n"
                "  unshare --net sh -c 'ip link set lo up;\n"
                "                       ip route add 224.0.0.0/4 dev lo; ...'\n"
                "and is refused while any interface other than loopback is up.\n"
                "\n"
                "Prints one line on exit: sent=N seconds=X\n"
                "Exit status: 0 all sent, 3 stopped early (time limit or signal), 1 error,\n"
                "2 bad usage.\n");
}

// The zeros for port, count and rate are only placeholders, since parseOptions insists that all
// three are given.
struct Options
{
    std::uint16_t port = 0;
    std::uint64_t count = 0;
    std::uint64_t rate = 0;
    // This is 7 * 188, so the default suits both pattern and ts. It does not suit rtp-ts: 1316 -
    // 12 = 1304 is not a multiple of 188, so that kind needs an explicit --size such as 1328.
    std::size_t size = 1316;
    in_addr addr{};
    // --addr ::1: the IPv6 loopback address instead (the only IPv6 destination allowed).
    bool ipv6Loopback = false;
    double maxSeconds = 60;
    unsigned batch = 64;
    int ttl = 0;
    bench::PayloadKind payload = bench::PayloadKind::Pattern;
};

// Exits on bad input. Checks that involve more than one option wait until the loop is done, so
// --size and --payload may come in either order.
Options parseOptions(int argc, char **argv)
{
    using namespace bench;
    Options o;
    // Set before the loop because a zeroed address would fail the destination check when --addr is
    // not given.
    o.addr = parseIpv4(kTool, "--addr", "127.0.0.1");
    const char *addrText = "127.0.0.1";
    // Zero is a valid count and a valid rate, so the values themselves cannot show whether the
    // option was present.
    bool havePort = false, haveCount = false, haveRate = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            printHelp();
            std::exit(0);
        } else if (a == "--port") {
            o.port = static_cast<std::uint16_t>(
                parseU64(kTool, "bad --port", optionValue(kTool, argc, argv, i), 1, 65535));
            havePort = true;
        } else if (a == "--count") {
            o.count =
                parseU64(kTool, "bad --count", optionValue(kTool, argc, argv, i), 0, UINT64_MAX);
            haveCount = true;
        } else if (a == "--rate") {
            o.rate =
                parseU64(kTool, "bad --rate", optionValue(kTool, argc, argv, i), 0, 100'000'000);
            haveRate = true;
        } else if (a == "--size") {
            // This range holds for every kind of payload. Whether the size fits the chosen kind is
            // checked after the loop.
            o.size = parseU64(kTool, "bad --size", optionValue(kTool, argc, argv, i), kSeqBytes,
                              kMaxDatagram);
        } else if (a == "--addr") {
            addrText = optionValue(kTool, argc, argv, i);
            // Assigned for each --addr, so a later IPv4 address replaces an earlier ::1.
            o.ipv6Loopback = std::string_view(addrText) == "::1";
            if (!o.ipv6Loopback)
                o.addr = parseIpv4(kTool, "bad --addr", addrText);
        } else if (a == "--max-seconds") {
            o.maxSeconds =
                parseSeconds(kTool, "bad --max-seconds", optionValue(kTool, argc, argv, i));
        } else if (a == "--batch") {
            o.batch = static_cast<unsigned>(
                parseU64(kTool, "bad --batch", optionValue(kTool, argc, argv, i), 1, 1024));
        } else if (a == "--ttl") {
            o.ttl = static_cast<int>(
                parseU64(kTool, "bad --ttl", optionValue(kTool, argc, argv, i), 0, 255));
        } else if (a == "--payload") {
            const char *name = optionValue(kTool, argc, argv, i);
            const auto kind = payloadKindFromName(name);
            if (!kind)
                usageError(kTool, "bad --payload", name);
            o.payload = *kind;
        } else {
            usageError(kTool, "unknown option", a);
        }
    }
    if (!havePort || !haveCount || !haveRate)
        usageError(kTool, "--port, --count and --rate are required", "");
    if (!sizeFits(o.payload, o.size))
        usageError(kTool, "--size does not fit --payload (12 + 188 n for rtp-ts, 188 n for ts)",
                   "");
    // With ::1 chosen, o.addr still holds the default or an earlier --addr and is not used, so it
    // is left out of the check.
    if (!o.ipv6Loopback && !isLoopback(o.addr) && !isMulticast(o.addr))
        usageError(kTool, "refusing destination outside 127.0.0.0/8 and 224.0.0.0/4", addrText);
    return o;
}

// Multicast must not be able to reach a real network: allow it only when
// every interface that is up is a loopback one, as in a fresh `unshare --net`.
bool onlyLoopbackIsUp(int fd)
{
    // An interface that cannot be listed or queried counts as a refusal, so multicast is allowed
    // only when every interface was read and passed. The answer describes the moment of the call,
    // and main asks once, before sending.
    struct if_nameindex *list = if_nameindex();
    if (!list) {
        std::perror("udpsend: if_nameindex");
        return false;
    }
    bool ok = true;
    // The list ends with an entry whose index is 0.
    for (const struct if_nameindex *it = list; it->if_index != 0; ++it) {
        ifreq req{};
        std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", it->if_name);
        if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
            std::fprintf(stderr, "udpsend: cannot read flags of %s: %s\n", it->if_name,
                         std::strerror(errno));
            ok = false;
            break;
        }
        // Interfaces that are down do not matter, so a namespace may contain others as long as
        // they stay down.
        if ((req.ifr_flags & IFF_UP) && !(req.ifr_flags & IFF_LOOPBACK)) {
            std::fprintf(stderr,
                         "udpsend: refusing multicast: interface %s is up; run inside a "
                         "private network namespace (unshare --net)\n",
                         it->if_name);
            ok = false;
            break;
        }
    }
    // The failing branches break instead of returning, so that the list is freed on every path
    // from here.
    if_freenameindex(list);
    return ok;
}

// The nanosecond difference may be negative and the sum still comes out right: from 5.9 s to 6.1 s
// it is 1 + (-0.8) = 0.2.
double secondsSince(const timespec &t0)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - t0.tv_sec) +
           static_cast<double>(now.tv_nsec - t0.tv_nsec) * 1e-9;
}

// Sleeps to an absolute point counted from t0, so the time spent sending and late wake-ups do not
// add up over the run. A point already past returns at once. offsetSeconds must not be negative.
void sleepUntil(const timespec &t0, double offsetSeconds)
{
    timespec t = t0;
    const auto whole = static_cast<time_t>(offsetSeconds);
    t.tv_sec += whole;
    t.tv_nsec += static_cast<long>((offsetSeconds - static_cast<double>(whole)) * 1e9);
    // One carry is enough, as both parts are below a second. With t0 at 900000000 ns and an offset
    // of 1.25 s, the sum of 1150000000 ns becomes one more second and 150000000 ns.
    if (t.tv_nsec >= 1'000'000'000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1'000'000'000L;
    }
    // EINTR just means: re-check the stop flag and the clock.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parseOptions(argc, argv);

    bench::catchStopSignals();

    // The default 50 us timer slack would make every pacing sleep overshoot.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);

    // The family has to match the destination address that the message headers point to further
    // down.
    const int fd = socket(o.ipv6Loopback ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("udpsend: socket");
        return 1;
    }

    // A large send buffer keeps a burst of a whole batch from blocking. Try the
    // privileged variant first so net.core.wmem_max does not cap it.
    const int sndbuf = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    if (!o.ipv6Loopback && bench::isMulticast(o.addr)) {
        // Has to come before the first send. Other IPv4 destinations need no such check, because
        // parseOptions lets only loopback ones through.
        if (!onlyLoopbackIsUp(fd))
            return 1;
        const unsigned char ttl = static_cast<unsigned char>(o.ttl);
        const unsigned char loop = 1;
        // Failure ends the run, because the kernel's default multicast TTL is 1, not the value
        // asked for. The loop option is what lets receivers on this host get the datagrams.
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
            std::perror("udpsend: multicast options");
            return 1;
        }
    }

    // Both addresses are filled in but only one is used. The headers keep a pointer to it, so it
    // must live as long as the send loop.
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(o.port);
    dst.sin_addr = o.addr;
    sockaddr_in6 dst6{};
    dst6.sin6_family = AF_INET6;
    dst6.sin6_port = htons(o.port);
    dst6.sin6_addr = in6addr_loopback;

    const unsigned batch = o.batch;
    std::vector<unsigned char> buffers(static_cast<std::size_t>(batch) * o.size);
    std::vector<iovec> iovs(batch);
    std::vector<mmsghdr> msgs(batch);
    // The headers are built once and stay valid for the whole run. Later rounds change only the
    // payload bytes in the buffers, and slot i always starts at i * size.
    for (unsigned i = 0; i < batch; ++i) {
        iovs[i].iov_base = buffers.data() + static_cast<std::size_t>(i) * o.size;
        iovs[i].iov_len = o.size;
        if (o.ipv6Loopback) {
            msgs[i].msg_hdr.msg_name = &dst6;
            msgs[i].msg_hdr.msg_namelen = sizeof dst6;
        } else {
            msgs[i].msg_hdr.msg_name = &dst;
            msgs[i].msg_hdr.msg_namelen = sizeof dst;
        }
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }

    // Datagram k is due at k / rate seconds after the start. When nothing is
    // due we sleep until a small burst is due, so that one sendmmsg call
    // carries several datagrams without bunching them by more than ~200 us.
    const std::uint64_t burst =
        o.rate == 0 ? batch : std::clamp<std::uint64_t>(o.rate / 5000, 1, batch);

    // Taken after all the setup, so that allocating the buffers counts neither towards the pacing
    // nor towards the reported seconds.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::uint64_t sent = 0;
    bool stoppedEarly = false;
    int status = 0;

    // Each round works out from the clock how many datagrams should be out by now, then either
    // sleeps or sends one batch. Since nothing but sent carries over, an interrupted sleep, a
    // partial send or a retry needs no special repair.
    while (sent < o.count) {
        if (bench::stopRequested) {
            stoppedEarly = true;
            break;
        }
        const double elapsed = secondsSince(start);
        if (elapsed >= o.maxSeconds) {
            std::fprintf(stderr, "udpsend: time limit of %g s reached\n", o.maxSeconds);
            stoppedEarly = true;
            break;
        }
        // With a rate, the + 1 accounts for datagram 0 being due at time zero: at 1000 per second
        // and 0.0025 s, 2 + 1 = 3 are due, numbers 0 to 2. With rate 0 everything is due at once,
        // so the sleeping branch, which divides by the rate, is not entered.
        std::uint64_t due = o.count;
        if (o.rate != 0)
            due = std::min<std::uint64_t>(
                o.count, static_cast<std::uint64_t>(elapsed * static_cast<double>(o.rate)) + 1);
        if (due <= sent) {
            // Waits for the last datagram of the next burst. At 20000 per second the burst is
            // 20000 / 5000 = 4, so with 100 sent the target is 104 and the sleep ends at 103 /
            // 20000 s = 5.15 ms. Rates below 10000 give a burst of 1, and the batch size is the
            // upper limit.
            const std::uint64_t target = std::min(o.count, sent + burst);
            const double at = static_cast<double>(target - 1) / static_cast<double>(o.rate);
            // The cap keeps a very low rate from sleeping past the time limit.
            sleepUntil(start, std::min(at, o.maxSeconds));
            continue;
        }

        // After a delay, due runs ahead of sent and the loop sends batch after batch without
        // sleeping until it has caught up.
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(due - sent, batch));
        // The contents depend only on the sequence number, so datagrams that were not sent last
        // time are rebuilt with the same bytes and the numbering has no gaps.
        for (unsigned i = 0; i < n; ++i)
            bench::fillStream(o.payload, static_cast<unsigned char *>(iovs[i].iov_base), o.size,
                              sent + i);
        // May accept fewer than n. It returns an error only if the very first datagram fails, so a
        // negative result means that none of this batch went out.
        const int r = sendmmsg(fd, msgs.data(), n, 0);
        if (r < 0) {
            // Transient: a full queue, or a port-unreachable error left over
            // from before the receiver was listening. Retry the same datagrams.
            if (errno == EINTR || errno == ECONNREFUSED)
                continue;
            // The short pause lets the queue drain instead of spinning. Going back to the top also
            // rechecks the stop flag and the time limit, so a queue that stays full cannot hold
            // the program beyond it.
            if (errno == ENOBUFS || errno == EAGAIN) {
                const timespec pause{0, 20'000};
                nanosleep(&pause, nullptr);
                continue;
            }
            std::perror("udpsend: sendmmsg");
            status = 1;
            break;
        }
        sent += static_cast<std::uint64_t>(r);
    }

    const double seconds = secondsSince(start);
    close(fd);
    std::printf("sent=%llu seconds=%.6f\n", static_cast<unsigned long long>(sent), seconds);
    // An error takes precedence over an early stop. A count of 0 skips the loop and ends here with
    // status 0.
    if (status != 0)
        return status;
    return stoppedEarly ? 3 : 0;
}
