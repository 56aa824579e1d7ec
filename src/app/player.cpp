#include "app/player.h"

#include "app/statusline.h"
#include "app/stopwatch.h"
#include "capture/endtext.h"
#include "record/pcapformat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace halvorn {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::span<const unsigned char>;

// How many datagrams may go out back to back (all due already) before the stop signals are
// looked at again.
constexpr int StopCheckEvery = 64;
// The pause between the passes of a file that holds a single datagram.
constexpr auto SingleDatagramPassGap = std::chrono::seconds(1);

// The first bytes of a pcap file (either byte order, micro- or nanosecond time stamps) and of a
// pcapng file, which libpcap reads as well.
bool StartsAsPcap(const unsigned char *start)
{
    std::uint32_t magic;
    std::memcpy(&magic, start, sizeof magic);
    for (const std::uint32_t known : {0xA1B2C3D4u, 0xA1B23C4Du, 0x0A0D0D0Au}) {
        if (magic == known || magic == __builtin_bswap32(known))
            return true;
    }
    return false;
}

enum class FileKind
{
    Pcap,
    Raw
};

std::uint16_t Big16(Bytes bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Where a captured frame's IP packet starts, by the file's link type; nothing when the frame
// carries neither IPv4 nor IPv6.
std::optional<std::size_t> IpOffset(int linkType, Bytes frame)
{
    constexpr std::uint16_t EtherIpv4 = 0x0800;
    constexpr std::uint16_t EtherIpv6 = 0x86DD;
    const auto isIp = [](std::uint16_t type) { return type == EtherIpv4 || type == EtherIpv6; };
    switch (linkType) {
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        return 0;
    case DLT_EN10MB: {
        // 802.1Q and 802.1ad tags, any number of them, before the type.
        std::size_t typeAt = 12;
        while (frame.size() >= typeAt + 2 &&
               (Big16(frame, typeAt) == 0x8100 || Big16(frame, typeAt) == 0x88A8))
            typeAt += 4;
        if (frame.size() < typeAt + 2 || !isIp(Big16(frame, typeAt)))
            return std::nullopt;
        return typeAt + 2;
    }
    case DLT_LINUX_SLL:
        if (frame.size() < 16 || !isIp(Big16(frame, 14)))
            return std::nullopt;
        return 16;
    case DLT_LINUX_SLL2:
        if (frame.size() < 20 || !isIp(Big16(frame, 0)))
            return std::nullopt;
        return 20;
    case DLT_NULL:
    case DLT_LOOP: {
        // The address family, in the byte order of the machine that captured (DLT_NULL) or in
        // network order (DLT_LOOP): AF_INET is 2 everywhere; AF_INET6 is 10 on Linux, 24, 28 or
        // 30 on the BSDs and macOS. The version in the packet's first byte tells them apart.
        if (frame.size() < 4)
            return std::nullopt;
        std::uint32_t family;
        std::memcpy(&family, frame.data(), sizeof family);
        for (const std::uint32_t known : {2u, 10u, 24u, 28u, 30u})
            if (family == known || __builtin_bswap32(family) == known)
                return 4;
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

bool LinkTypeRead(int linkType)
{
    for (const int known : {DLT_RAW, DLT_IPV4, DLT_IPV6, DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2,
                            DLT_NULL, DLT_LOOP}) {
        if (linkType == known)
            return true;
    }
    return false;
}

// What a captured frame holds, as far as a replay cares.
struct FramePayload
{
    enum Kind
    {
        Udp,    // a whole UDP datagram: its payload
        Other,  // not an IPv4 UDP datagram: left out
        InPart, // a UDP datagram captured only in part, or one fragment of one: cannot be sent
    } kind = Other;
    Bytes payload;
};

// The UDP datagram that starts the bytes after an IP header.
FramePayload UdpPayload(Bytes udp, bool capturedWhole)
{
    if (udp.size() < UdpHeaderSize)
        return {capturedWhole ? FramePayload::Other : FramePayload::InPart, {}};
    const std::size_t udpLength = Big16(udp, 4);
    if (udpLength < UdpHeaderSize)
        return {};
    if (udp.size() < udpLength)
        return {FramePayload::InPart, {}};
    return {FramePayload::Udp, udp.subspan(UdpHeaderSize, udpLength - UdpHeaderSize)};
}

FramePayload Ipv4Payload(Bytes ip, bool capturedWhole)
{
    if (ip.size() < Ipv4HeaderSize)
        return {};
    const std::size_t headerLength = (ip[0] & 0x0F) * 4u;
    if (headerLength < Ipv4HeaderSize || ip[9] != IPPROTO_UDP)
        return {};
    // More fragments, or not the first: the datagram is not whole in this packet.
    if ((Big16(ip, 6) & 0x3FFF) != 0)
        return {FramePayload::InPart, {}};
    if (ip.size() < headerLength)
        return {capturedWhole ? FramePayload::Other : FramePayload::InPart, {}};
    return UdpPayload(ip.subspan(headerLength), capturedWhole);
}

// After the fixed header, extension headers may come before the UDP header (RFC 8200, 4).
FramePayload Ipv6Payload(Bytes ip, bool capturedWhole)
{
    constexpr std::uint8_t HopByHop = 0, Routing = 43, Fragment = 44, DestinationOptions = 60;
    if (ip.size() < Ipv6HeaderSize)
        return {capturedWhole ? FramePayload::Other : FramePayload::InPart, {}};
    std::uint8_t next = ip[6];
    std::size_t at = Ipv6HeaderSize;
    while (next == HopByHop || next == Routing || next == DestinationOptions) {
        if (ip.size() < at + 2)
            return {capturedWhole ? FramePayload::Other : FramePayload::InPart, {}};
        next = ip[at];
        at += (ip[at + 1] + 1u) * 8u;
    }
    if (next == Fragment) {
        if (ip.size() < at + 8)
            return {capturedWhole ? FramePayload::Other : FramePayload::InPart, {}};
        // An offset or more fragments: not whole here. An atomic fragment (neither) is whole.
        if ((Big16(ip, at + 2) & 0xFFF9) != 0)
            return {FramePayload::InPart, {}};
        next = ip[at];
        at += 8;
    }
    if (next != IPPROTO_UDP)
        return {};
    if (ip.size() < at)
        return {capturedWhole ? FramePayload::Other : FramePayload::InPart, {}};
    return UdpPayload(ip.subspan(at), capturedWhole);
}

FramePayload PayloadOf(int linkType, Bytes frame, std::uint32_t lengthOnWire)
{
    const std::optional<std::size_t> ipAt = IpOffset(linkType, frame);
    if (!ipAt || frame.size() <= *ipAt)
        return {};
    const Bytes ip = frame.subspan(*ipAt);
    const bool capturedWhole = frame.size() == lengthOnWire;
    switch (ip[0] >> 4) {
    case 4:
        return Ipv4Payload(ip, capturedWhole);
    case 6:
        return Ipv6Payload(ip, capturedWhole);
    default:
        return {};
    }
}

struct FileCloser
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};
struct PcapCloser
{
    void operator()(pcap_t *capture) const { pcap_close(capture); }
};

// One replay: the socket, the pace, the counts and the status line.
class Player
{
public:
    Player(const PlayOptions &options, int statusFd, const StopWatch &stop)
        : options(options), statusFd(statusFd), stop(stop), status(statusFd, options.file),
          destination(EndpointText(options.address, options.port))
    {
    }
    ~Player()
    {
        if (socketFd != -1)
            close(socketFd);
    }
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    bool openSocket();
    int playPcap();
    int playRaw();

private:
    // Each socket step in one place: its result checked, its failure said.
    bool socketStep(int result, const char *what)
    {
        if (result == 0)
            return true;
        Complain(statusFd, std::string(what) + ": " + std::strerror(errno));
        return false;
    }
    template <typename Value>
    bool setOption(int level, int name, const Value &value, const char *what)
    {
        return socketStep(setsockopt(socketFd, level, name, &value, sizeof value), what);
    }

    void begin()
    {
        started = Clock::now();
        nextInterval = started + StatusInterval;
        sampledAt = started;
        status.show(0, {}, 0);
    }
    bool waitUntil(Clock::time_point due);
    bool send(Bytes payload);
    int end(int fileFault);

    const PlayOptions &options;
    int statusFd;
    const StopWatch &stop;
    StatusLine status;
    std::string destination;
    int socketFd = -1;
    SocketAddress to;

    Clock::time_point started, nextInterval, sampledAt;
    std::int64_t sampledBytes = 0;
    int sinceStopCheck = 0;
    bool stopped = false;

    std::uint64_t datagrams = 0;
    std::int64_t bytes = 0;
    std::uint64_t otherPackets = 0;
    std::uint64_t inPart = 0;
    int sendError = 0;
};

bool Player::openSocket()
{
    const bool ipv4 = options.address.isIpv4();
    socketFd = socket(options.address.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socketFd == -1) {
        Complain(statusFd, std::string("cannot create the socket: ") + std::strerror(errno));
        return false;
    }
    to = MakeSocketAddress(options.address, options.port, options.scopeId);
    if (!IsMulticast(options.address)) {
        // The hop limit asked for, also for unicast: a test stream stays where it is meant to.
        if (ipv4)
            return setOption(IPPROTO_IP, IP_TTL, options.ttl, "cannot set the time to live");
        return setOption(IPPROTO_IPV6, IPV6_UNICAST_HOPS, options.ttl, "cannot set the hop limit");
    }

    // A group's datagrams would otherwise leave with one hop and on the routed interface only.
    // Delivered to this machine's own members too: a recorder beside the player hears it.
    if (ipv4) {
        if (!setOption(IPPROTO_IP, IP_MULTICAST_TTL, options.ttl, "cannot set the multicast TTL") ||
            !setOption(IPPROTO_IP, IP_MULTICAST_LOOP, 1, "cannot loop the group back"))
            return false;
        if (options.interfaceIndex == 0)
            return true;
        // The interface asked for, whatever the routes say.
        ip_mreqn outgoing{};
        outgoing.imr_ifindex = static_cast<int>(options.interfaceIndex);
        return setOption(IPPROTO_IP, IP_MULTICAST_IF, outgoing,
                         "cannot send on the interface asked for");
    }
    if (!setOption(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, options.ttl,
                   "cannot set the multicast hop limit") ||
        !setOption(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1, "cannot loop the group back"))
        return false;
    if (options.interfaceIndex == 0)
        return true;
    return setOption(IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(options.interfaceIndex),
                     "cannot send on the interface asked for");
}

// Waits until the datagram is due, keeping the status line going; false once a stop signal came.
bool Player::waitUntil(Clock::time_point due)
{
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= nextInterval) {
            status.interval(bytes, now - started,
                            BitsPerSecond(bytes - sampledBytes, now - sampledAt));
            sampledAt = now;
            sampledBytes = bytes;
            nextInterval = std::max(nextInterval + StatusInterval, now + StatusInterval / 2);
        }
        if (now >= due) {
            // Late or on time: sent at once, and the signals looked at now and then only.
            if (++sinceStopCheck < StopCheckEvery)
                return true;
            sinceStopCheck = 0;
            stopped = stop.wait(Clock::duration::zero());
            return !stopped;
        }
        if (stop.wait(std::min(due, nextInterval) - now)) {
            stopped = true;
            return false;
        }
    }
}

bool Player::send(Bytes payload)
{
    for (;;) {
        const ssize_t sent =
            sendto(socketFd, payload.data(), payload.size(), 0, to.get(), to.length);
        if (sent == static_cast<ssize_t>(payload.size())) {
            ++datagrams;
            bytes += sent;
            return true;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        sendError = sent < 0 ? errno : EMSGSIZE;
        return false;
    }
}

int Player::playPcap()
{
    char error[PCAP_ERRBUF_SIZE] = {};
    std::int64_t passStartNs = 0; // from the start of the replay, on the replay's clock
    std::int64_t lastDueNs = 0;
    std::int64_t meanGapNs = -1;
    begin();
    for (unsigned pass = 0; options.loopCount == 0 || pass < options.loopCount; ++pass) {
        const std::unique_ptr<pcap_t, PcapCloser> capture(pcap_open_offline_with_tstamp_precision(
            options.file.c_str(), PCAP_TSTAMP_PRECISION_NANO, error));
        if (!capture) {
            Complain(statusFd, "cannot read '" + options.file + "': " + error);
            return end(ExitFileFault);
        }
        const int linkType = pcap_datalink(capture.get());
        if (!LinkTypeRead(linkType)) {
            const char *name = pcap_datalink_val_to_name(linkType);
            Complain(statusFd, "'" + options.file + "' holds frames of link type " +
                                   (name ? name : std::to_string(linkType)) +
                                   ", which cannot be replayed");
            return end(ExitFileFault);
        }
        if (pass > 0)
            passStartNs =
                lastDueNs + (meanGapNs >= 0
                                 ? meanGapNs
                                 : std::chrono::nanoseconds(SingleDatagramPassGap).count());
        std::optional<std::int64_t> firstNs;
        std::int64_t lastNs = 0;
        std::uint64_t inPass = 0;
        for (;;) {
            pcap_pkthdr *header = nullptr;
            const unsigned char *data = nullptr;
            const int result = pcap_next_ex(capture.get(), &header, &data);
            if (result == PCAP_ERROR_BREAK)
                break;
            if (result != 1) {
                Complain(statusFd,
                         "cannot read '" + options.file + "': " + pcap_geterr(capture.get()));
                return end(ExitFileFault);
            }
            const FramePayload frame =
                PayloadOf(linkType, Bytes(data, header->caplen), header->len);
            if (frame.kind != FramePayload::Udp) {
                // Counted on the first pass only: every pass finds the same.
                if (pass == 0)
                    ++(frame.kind == FramePayload::InPart ? inPart : otherPackets);
                continue;
            }
            // With nanosecond precision asked for, the field holds nanoseconds.
            const std::int64_t ns =
                static_cast<std::int64_t>(header->ts.tv_sec) * 1000000000 + header->ts.tv_usec;
            if (!firstNs)
                firstNs = ns;
            lastNs = ns;
            ++inPass;
            // Datagrams stamped earlier than the first (a merged capture) go at once.
            const std::int64_t dueNs =
                passStartNs +
                std::max<std::int64_t>(
                    0, std::llround(static_cast<double>(ns - *firstNs) / options.speed));
            lastDueNs = std::max(lastDueNs, dueNs);
            if (!waitUntil(started + std::chrono::nanoseconds(dueNs)))
                return end(0);
            if (!send(frame.payload))
                return end(0);
        }
        if (inPass == 0)
            break;
        if (meanGapNs < 0 && inPass > 1)
            meanGapNs = std::llround(static_cast<double>(lastNs - *firstNs) /
                                     static_cast<double>(inPass - 1) / options.speed);
    }
    return end(0);
}

int Player::playRaw()
{
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(options.file.c_str(), "rbe"));
    if (!file) {
        Complain(statusFd, "cannot read '" + options.file + "': " + std::strerror(errno));
        return ExitFileFault;
    }
    std::vector<unsigned char> datagram(options.datagramSize);
    const double nsPerByte = 8e9 / (static_cast<double>(options.rateBitsPerSecond) * options.speed);
    // Bytes due before the next datagram, over all passes: the rate holds across the seams.
    double paced = 0;
    begin();
    for (unsigned pass = 0; options.loopCount == 0 || pass < options.loopCount; ++pass) {
        if (pass > 0)
            std::rewind(file.get());
        std::uint64_t inPass = 0;
        for (;;) {
            const std::size_t length = std::fread(datagram.data(), 1, datagram.size(), file.get());
            if (length == 0)
                break;
            ++inPass;
            if (!waitUntil(started + std::chrono::nanoseconds(std::llround(paced * nsPerByte))))
                return end(0);
            if (!send(Bytes(datagram.data(), length)))
                return end(0);
            paced += static_cast<double>(length);
        }
        if (std::ferror(file.get())) {
            Complain(statusFd, "cannot read '" + options.file + "': " + std::strerror(errno));
            return end(ExitFileFault);
        }
        if (inPass == 0)
            break;
    }
    return end(0);
}

// Reports the end; fileFault is the status of a failed read, 0 when there was none.
int Player::end(int fileFault)
{
    const Clock::duration elapsed = Clock::now() - started;
    status.finish(bytes, elapsed, BitsPerSecond(bytes, elapsed));
    std::string text = "sent " + GroupedNumber(datagrams, ",") + " datagrams, " +
                       GroupedNumber(static_cast<std::uint64_t>(bytes), ",") + " bytes, to " +
                       destination;
    if (stopped)
        text += "; stopped";
    Complain(statusFd, text);
    if (otherPackets > 0)
        Complain(
            statusFd,
            GroupedNumber(otherPackets, ",") +
                " packets of the file are not IPv4 UDP datagrams or IPv6 UDP datagrams and were "
                "left out");
    if (inPart > 0)
        Complain(statusFd,
                 GroupedNumber(inPart, ",") +
                     " datagrams of the file were captured only in part and could not be sent");
    if (sendError != 0) {
        Complain(statusFd, "cannot send to " + destination + ": " + std::strerror(sendError));
        return ExitSocketFault;
    }
    if (fileFault != 0)
        return fileFault;
    if (inPart > 0)
        return ExitIncomplete;
    if (datagrams == 0) {
        Complain(statusFd, "'" + options.file + "' holds nothing to send");
        return ExitNoData;
    }
    return ExitComplete;
}

// Pcap or raw by the file's first bytes; nothing (after saying why) when it cannot be read.
std::optional<FileKind> KindOfFile(const std::string &path, int statusFd)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char start[4];
    ssize_t got = -1;
    if (fd != -1) {
        got = read(fd, start, sizeof start);
        const int readError = errno;
        close(fd);
        errno = readError;
    }
    if (got < 0) {
        Complain(statusFd, "cannot read '" + path + "': " + std::strerror(errno));
        return std::nullopt;
    }
    return got == sizeof start && StartsAsPcap(start) ? FileKind::Pcap : FileKind::Raw;
}

bool UsageFine(const PlayOptions &options, int statusFd)
{
    std::string problem;
    if (!(options.speed > 0) || !std::isfinite(options.speed))
        problem = "the speed must be a number above 0";
    else if (options.datagramSize < 1 || options.datagramSize > MaxUdpPayload)
        problem = "the datagram size must be from 1 to " + std::to_string(MaxUdpPayload);
    else if (options.port == 0)
        problem = "the destination needs a port from 1 to 65535";
    else if (options.ttl < 0 || options.ttl > 255)
        problem = "the TTL must be from 0 to 255";
    else if (NeedsInterface(options.address) && options.scopeId == 0 && options.interfaceIndex == 0)
        problem = "the destination " + AddressText(options.address) +
                  " is valid on one link only and needs its interface";
    if (problem.empty())
        return true;
    Complain(statusFd, problem);
    return false;
}

} // namespace

int RunPlay(const PlayOptions &options, int statusFd)
{
    if (!UsageFine(options, statusFd))
        return ExitUsage;
    const std::optional<FileKind> kind = KindOfFile(options.file, statusFd);
    if (!kind)
        return ExitFileFault;
    if (*kind == FileKind::Raw && options.rateBitsPerSecond == 0) {
        Complain(statusFd, "'" + options.file +
                               "' is not a pcap file; to send it as a raw recording, give its "
                               "--rate");
        return ExitUsage;
    }
    if (*kind == FileKind::Pcap && options.rateBitsPerSecond != 0) {
        Complain(statusFd, "'" + options.file +
                               "' is a pcap file and is sent at its recorded pace; --rate is for "
                               "raw recordings");
        return ExitUsage;
    }

    const StopWatch stop;
    if (!stop.ready()) {
        Complain(statusFd,
                 std::string("cannot watch for stop signals: ") + std::strerror(stop.error()));
        return ExitSocketFault;
    }
    // Waits end within a microsecond or so of their time rather than the default 50: the spacing
    // of the datagrams is what a replay is for.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    Player player(options, statusFd, stop);
    if (!player.openSocket())
        return ExitSocketFault;
    return *kind == FileKind::Pcap ? player.playPcap() : player.playRaw();
}

} // namespace halvorn
