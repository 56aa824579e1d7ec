#include "app/player.h"

#include "app/statusline.h"
#include "app/stopwatch.h"
#include "capture/endtext.h"
#include "net/wallclock.h"
#include "record/pcapformat.h"
#include "stream/bigendian.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_set>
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
    return LoadBe16(bytes, at);
}

// Damaged records named one by one up to this many; the rest are only counted.
constexpr std::uint64_t NamedDamagedRecords = 10;

// The longest a pcap time stamp's distance from the first can be once divided by the speed, in
// ns (about 31 years): due times stay far from the clock's limit.
constexpr double LongestDueNs = 1e18;

// The input of a replay, opened once and read from its start: a pipe or another input that
// cannot be read twice loses nothing to the look at its first bytes.
class PlayInput
{
public:
    ~PlayInput()
    {
        if (fd != -1)
            close(fd);
    }

    // Opens the file and reads its first bytes; errno tells why not.
    bool open(const std::string &path)
    {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1)
            return false;
        struct stat status
        {
        };
        seekable =
            fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && lseek(fd, 0, SEEK_CUR) != -1;
        const ssize_t got = readFully(start.data(), start.size());
        if (got < 0)
            return false;
        startSize = static_cast<std::size_t>(got);
        return true;
    }

    bool startsAsPcap() const { return startSize == start.size() && StartsAsPcap(start.data()); }
    // Whether each pass after the first can read it again.
    bool canRepeat() const { return seekable; }

    // Back to the beginning for another pass; false (errno set) when that fails.
    bool rewind()
    {
        if (lseek(fd, 0, SEEK_SET) == -1)
            return false;
        startSize = 0;
        startTaken = 0;
        return true;
    }

    // Up to size bytes, fewer only at the end: the first bytes already read come first.
    ssize_t read(void *buffer, std::size_t size)
    {
        auto *into = static_cast<unsigned char *>(buffer);
        const std::size_t fromStart = std::min(size, startSize - startTaken);
        std::memcpy(into, start.data() + startTaken, fromStart);
        startTaken += fromStart;
        const ssize_t rest = readFully(into + fromStart, size - fromStart);
        if (rest < 0)
            return -1;
        return static_cast<ssize_t>(fromStart) + rest;
    }

    // The input as a stream for libpcap, from its first byte; the input stays open when it is
    // closed.
    std::FILE *stream()
    {
        const cookie_io_functions_t functions{
            [](void *input, char *buffer, std::size_t size) -> ssize_t {
                return static_cast<PlayInput *>(input)->read(buffer, size);
            },
            nullptr, nullptr, [](void *) { return 0; }};
        return fopencookie(this, "r", functions);
    }

private:
    ssize_t readFully(unsigned char *buffer, std::size_t size)
    {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t now = ::read(fd, buffer + got, size - got);
            if (now == 0)
                break;
            if (now < 0 && errno == EINTR)
                continue;
            if (now < 0)
                return -1;
            got += static_cast<std::size_t>(now);
        }
        return static_cast<ssize_t>(got);
    }

    int fd = -1;
    bool seekable = false;
    std::array<unsigned char, 4> start{};
    std::size_t startSize = 0;
    std::size_t startTaken = 0;
};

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
        Udp,      // a whole UDP datagram: its payload
        Other,    // not a UDP datagram: left out
        InPart,   // a UDP datagram captured only in part: cannot be sent
        Fragment, // a piece of a UDP datagram split into IP fragments: cannot be sent
        Damaged,  // lengths that disagree: the record is skipped
    } kind = Other;
    Bytes payload;
    // Fragment: the datagram it belongs to (by identification, source and destination).
    std::uint64_t datagramKey = 0;
    // Damaged: what disagrees.
    std::string damage;
};

FramePayload FrameOf(FramePayload::Kind kind, Bytes payload = {})
{
    FramePayload frame;
    frame.kind = kind;
    frame.payload = payload;
    return frame;
}

FramePayload DamagedFrame(const std::string &what)
{
    FramePayload frame = FrameOf(FramePayload::Damaged);
    frame.damage = what;
    return frame;
}

// A captured fragment of a datagram, named by its identification and addresses.
FramePayload FragmentOf(std::uint64_t identification, Bytes addresses)
{
    FramePayload piece = FrameOf(FramePayload::Fragment);
    piece.datagramKey = identification;
    for (std::size_t at = 0; at + 4 <= addresses.size(); at += 4)
        piece.datagramKey = piece.datagramKey * 1000003 ^ LoadBe32(addresses, at);
    return piece;
}

// The UDP datagram in the bytes the IP header says follow it (declared), of which udp holds those
// captured.
FramePayload UdpPayload(Bytes udp, std::size_t declared)
{
    if (declared < UdpHeaderSize)
        return DamagedFrame("its IP packet, " + std::to_string(declared) +
                            " bytes after the header, has no room for a UDP header");
    if (udp.size() < UdpHeaderSize)
        return FrameOf(FramePayload::InPart);
    const std::size_t udpLength = Big16(udp, 4);
    if (udpLength < UdpHeaderSize || udpLength > declared)
        return DamagedFrame("its UDP length, " + std::to_string(udpLength) +
                            ", does not fit its IP packet's " + std::to_string(declared) +
                            " bytes");
    if (udp.size() < udpLength)
        return FrameOf(FramePayload::InPart);
    return FrameOf(FramePayload::Udp, udp.subspan(UdpHeaderSize, udpLength - UdpHeaderSize));
}

FramePayload Ipv4Payload(Bytes ip, bool capturedWhole)
{
    // A snapshot too short to show the protocol may still have cut a UDP datagram.
    if (ip.size() < Ipv4HeaderSize)
        return FrameOf(capturedWhole ? FramePayload::Other : FramePayload::InPart);
    const std::size_t headerLength = (ip[0] & 0x0F) * 4u;
    const std::size_t totalLength = Big16(ip, 2);
    if (ip[9] != IPPROTO_UDP)
        return {};
    if (headerLength < Ipv4HeaderSize || totalLength < headerLength)
        return DamagedFrame("its IPv4 header is " + std::to_string(headerLength) +
                            " bytes long and its packet " + std::to_string(totalLength));
    if (capturedWhole && ip.size() < totalLength)
        return DamagedFrame("its IPv4 packet is " + std::to_string(totalLength) +
                            " bytes long, of which " + std::to_string(ip.size()) + " are there");
    // More fragments, or not the first: the datagram is not whole in this packet.
    if ((Big16(ip, 6) & 0x3FFF) != 0)
        return FragmentOf(Big16(ip, 4), ip.subspan(12, 8));
    if (ip.size() < headerLength)
        return FrameOf(FramePayload::InPart);
    const Bytes udp = ip.subspan(headerLength, std::min(ip.size(), totalLength) - headerLength);
    return UdpPayload(udp, totalLength - headerLength);
}

// After the fixed header, extension headers may come before the UDP header (RFC 8200, 4).
FramePayload Ipv6Payload(Bytes ip, bool capturedWhole)
{
    constexpr std::uint8_t HopByHop = 0, Routing = 43, Fragment = 44, DestinationOptions = 60;
    const FramePayload cut = FrameOf(capturedWhole ? FramePayload::Other : FramePayload::InPart);
    if (ip.size() < Ipv6HeaderSize)
        return cut;
    const std::size_t totalLength = Ipv6HeaderSize + Big16(ip, 4);
    if (capturedWhole && ip.size() < totalLength)
        return DamagedFrame("its IPv6 packet is " + std::to_string(totalLength) +
                            " bytes long, of which " + std::to_string(ip.size()) + " are there");
    ip = ip.first(std::min(ip.size(), totalLength));
    std::uint8_t next = ip[6];
    std::size_t at = Ipv6HeaderSize;
    while (next == HopByHop || next == Routing || next == DestinationOptions) {
        if (ip.size() < at + 2)
            return cut;
        next = ip[at];
        at += (ip[at + 1] + 1u) * 8u;
    }
    if (next == Fragment) {
        if (ip.size() < at + 8)
            return cut;
        // An offset or more fragments: not whole here. An atomic fragment (neither) is whole.
        if ((Big16(ip, at + 2) & 0xFFF9) != 0)
            return FragmentOf(LoadBe32(ip, at + 4), ip.subspan(8, 32));
        next = ip[at];
        at += 8;
    }
    if (next != IPPROTO_UDP)
        return {};
    if (ip.size() < at)
        return cut;
    return UdpPayload(ip.subspan(at), totalLength - std::min(totalLength, at));
}

FramePayload PayloadOf(int linkType, Bytes frame, std::uint32_t lengthOnWire)
{
    if (frame.size() > lengthOnWire)
        return DamagedFrame("its captured length, " + std::to_string(frame.size()) +
                            ", is more than its length on the wire, " +
                            std::to_string(lengthOnWire));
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
    int playPcap(PlayInput &input);
    int playRaw(PlayInput &input);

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
    // Counts a frame that is not sent (on the first pass only: every pass finds the same).
    void leaveOut(const FramePayload &frame, std::uint64_t record, bool firstPass);
    Clock::time_point dueAt(double ns) const
    {
        return started + std::chrono::nanoseconds(std::llround(std::min(ns, LongestDueNs)));
    }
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
    std::uint64_t fragmented = 0;
    std::uint64_t damagedRecords = 0;
    std::uint64_t tooLong = 0;
    // The datagrams whose fragments were seen, so each is counted once.
    std::unordered_set<std::uint64_t> fragmentedDatagrams;
    int sendError = 0;
    std::size_t unsentSize = 0;
};

void Player::leaveOut(const FramePayload &frame, std::uint64_t record, bool firstPass)
{
    if (!firstPass)
        return;
    switch (frame.kind) {
    case FramePayload::Udp:
        return;
    case FramePayload::Other:
        ++otherPackets;
        return;
    case FramePayload::InPart:
        ++inPart;
        return;
    case FramePayload::Fragment: {
        if (fragmentedDatagrams.insert(frame.datagramKey).second)
            ++fragmented;
        return;
    }
    case FramePayload::Damaged:
        if (++damagedRecords <= NamedDamagedRecords)
            Complain(statusFd, "record " + GroupedNumber(record, ",") + " of '" + options.file +
                                   "' is damaged (" + frame.damage + ") and was skipped");
        return;
    }
}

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
        if (sent < 0 && errno == EMSGSIZE) {
            // This datagram alone: longer than the destination's family carries (an IPv6
            // datagram of over 65,507 bytes sent to an IPv4 address). The file is sound.
            ++tooLong;
            return true;
        }
        sendError = sent < 0 ? errno : EMSGSIZE;
        unsentSize = payload.size();
        return false;
    }
}

int Player::playPcap(PlayInput &input)
{
    char error[PCAP_ERRBUF_SIZE] = {};
    double passStartNs = 0; // from the start of the replay, on the replay's clock
    double lastDueNs = 0;
    double meanGapNs = -1;
    begin();
    for (unsigned pass = 0; options.loopCount == 0 || pass < options.loopCount; ++pass) {
        if (pass > 0 && !input.rewind()) {
            Complain(statusFd, "cannot read '" + options.file + "' again: " + std::strerror(errno));
            return end(ExitFileFault);
        }
        std::FILE *stream = input.stream();
        const std::unique_ptr<pcap_t, PcapCloser> capture(
            stream ? pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO,
                                                              error)
                   : nullptr);
        if (!capture) {
            if (stream)
                std::fclose(stream);
            Complain(statusFd, "cannot read '" + options.file +
                                   "': " + (stream ? error : std::strerror(errno)));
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
        fragmentedDatagrams.clear();
        std::optional<std::int64_t> firstNs;
        std::int64_t lastNs = 0;
        std::uint64_t inPass = 0;
        for (std::uint64_t record = 1;; ++record) {
            pcap_pkthdr *header = nullptr;
            const unsigned char *data = nullptr;
            const int result = pcap_next_ex(capture.get(), &header, &data);
            if (result == PCAP_ERROR_BREAK)
                break;
            if (result != 1) {
                // Where one record's framing is lost, no later record can be trusted.
                Complain(statusFd, "cannot read '" + options.file +
                                       "': " + pcap_geterr(capture.get()) + " (record " +
                                       GroupedNumber(record, ",") + "); the replay stopped there");
                return end(ExitFileFault);
            }
            const FramePayload frame =
                PayloadOf(linkType, Bytes(data, header->caplen), header->len);
            if (frame.kind != FramePayload::Udp) {
                leaveOut(frame, record, pass == 0);
                continue;
            }
            // With nanosecond precision asked for, the field holds nanoseconds.
            const std::int64_t ns = NsOf(header->ts.tv_sec, header->ts.tv_usec);
            if (!firstNs)
                firstNs = ns;
            lastNs = ns;
            ++inPass;
            // Datagrams stamped earlier than the first (a merged capture) go at once.
            const double dueNs =
                passStartNs + std::max(0.0, static_cast<double>(ns - *firstNs) / options.speed);
            lastDueNs = std::max(lastDueNs, dueNs);
            if (!waitUntil(dueAt(dueNs)))
                return end(0);
            if (!send(frame.payload))
                return end(0);
        }
        if (inPass == 0)
            break;
        if (meanGapNs < 0 && inPass > 1)
            meanGapNs = static_cast<double>(lastNs - *firstNs) / static_cast<double>(inPass - 1) /
                        options.speed;
    }
    return end(0);
}

int Player::playRaw(PlayInput &input)
{
    std::vector<unsigned char> datagram(options.datagramSize);
    const double nsPerByte = 8e9 / (static_cast<double>(options.rateBitsPerSecond) * options.speed);
    // Bytes due before the next datagram, over all passes: the rate holds across the seams.
    double paced = 0;
    begin();
    for (unsigned pass = 0; options.loopCount == 0 || pass < options.loopCount; ++pass) {
        if (pass > 0 && !input.rewind()) {
            Complain(statusFd, "cannot read '" + options.file + "' again: " + std::strerror(errno));
            return end(ExitFileFault);
        }
        std::uint64_t inPass = 0;
        for (;;) {
            const ssize_t length = input.read(datagram.data(), datagram.size());
            if (length < 0) {
                Complain(statusFd, "cannot read '" + options.file + "': " + std::strerror(errno));
                return end(ExitFileFault);
            }
            if (length == 0)
                break;
            ++inPass;
            if (!waitUntil(dueAt(paced * nsPerByte)))
                return end(0);
            if (!send(Bytes(datagram.data(), static_cast<std::size_t>(length))))
                return end(0);
            paced += static_cast<double>(length);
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
    if (fragmented > 0)
        Complain(statusFd, GroupedNumber(fragmented, ",") +
                               " datagrams of the file were split into IP fragments, which are "
                               "not put together again, and could not be sent");
    if (damagedRecords > 0)
        Complain(statusFd, GroupedNumber(damagedRecords, ",") + " records of '" + options.file +
                               "' are damaged and were skipped");
    if (tooLong > 0)
        Complain(statusFd, GroupedNumber(tooLong, ",") +
                               " datagrams of the file are too long to send to " + destination +
                               " and were left out");
    if (sendError != 0) {
        Complain(statusFd, "cannot send a datagram of " + GroupedNumber(unsentSize, ",") +
                               " bytes to " + destination + ": " + std::strerror(sendError) +
                               "; the replay stopped there");
        return ExitSocketFault;
    }
    if (fileFault != 0)
        return fileFault;
    if (inPart > 0 || fragmented > 0 || damagedRecords > 0 || tooLong > 0)
        return ExitIncomplete;
    if (datagrams == 0) {
        Complain(statusFd, "'" + options.file + "' holds nothing to send");
        return ExitNoData;
    }
    return ExitComplete;
}

bool UsageFine(const PlayOptions &options, int statusFd)
{
    std::string problem;
    if (!(options.speed >= MinPlaySpeed) || !(options.speed <= MaxPlaySpeed))
        problem = "the speed must be from 0.001 to 1000";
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
    PlayInput input;
    if (!input.open(options.file)) {
        Complain(statusFd, "cannot read '" + options.file + "': " + std::strerror(errno));
        return ExitFileFault;
    }
    const FileKind kind = input.startsAsPcap() ? FileKind::Pcap : FileKind::Raw;
    if (kind == FileKind::Raw && options.rateBitsPerSecond == 0) {
        Complain(statusFd, "'" + options.file +
                               "' is not a pcap file; to send it as a raw recording, give its "
                               "--rate");
        return ExitUsage;
    }
    if (kind == FileKind::Pcap && options.rateBitsPerSecond != 0) {
        Complain(statusFd, "'" + options.file +
                               "' is a pcap file and is sent at its recorded pace; --rate is for "
                               "raw recordings");
        return ExitUsage;
    }
    if (options.loopCount != 1 && !input.canRepeat()) {
        Complain(statusFd,
                 "'" + options.file + "' can be read only once (a pipe): --loop needs a file");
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
    return kind == FileKind::Pcap ? player.playPcap(input) : player.playRaw(input);
}

} // namespace halvorn
