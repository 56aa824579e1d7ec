// IPv6 through the real program, inside a private network namespace that this test creates: a
// veth pair whose far end stands in for two senders on one network (IPv6 multicast needs a real
// link: the loopback interface does not deliver it), and ::1 beside 127.0.0.1 for unicast.
// Nothing leaves the namespace.
//
//   a0 2001:db8:a::1/64  <->  a1 2001:db8:a::2/64, 2001:db8:a::3/64
//
// The recordings join on a0; the senders send out through a1, so a stream arrives on a0 exactly
// as if it came from another machine on that link.

#include "app/exitstatus.h"
#include "capture/endtext.h"
#include "filetools.h"
#include "logtools.h"
#include "net/ipaddress.h"
#include "processtools.h"
#include "record/pcapformat.h"
#include "streamgen.h"
#include "udptools.h"

#include <QObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <net/if.h>
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace halvorn;

namespace {

constexpr const char *Group = "ff3e::8000:1";
constexpr const char *LinkLocalGroup = "ff02::1234";
constexpr const char *First = "2001:db8:a::2";
constexpr const char *Second = "2001:db8:a::3";

// IPv6 may be off by default in a new namespace; duplicate address detection would keep the
// addresses unusable for a second or two, so it is off, and the link-local addresses the links
// make themselves are waited for all the same.
constexpr const char *BuildNetwork =
    "set -e\n"
    "echo 0 > /proc/sys/net/ipv6/conf/all/disable_ipv6\n"
    "echo 0 > /proc/sys/net/ipv6/conf/default/disable_ipv6\n"
    "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad\n"
    "ip link set lo up\n"
    "ip link add a0 type veth peer name a1\n"
    "ip addr add 2001:db8:a::1/64 dev a0 nodad\n"
    "ip addr add 2001:db8:a::2/64 dev a1 nodad\n"
    "ip addr add 2001:db8:a::3/64 dev a1 nodad\n"
    "ip link set a0 up\n"
    "ip link set a1 up\n"
    // Groups are looked up in the local table first, where every link has its ff00::/8: the
    // routed join goes to a0 by a longer prefix there.
    "ip -6 route add ff3e::/16 dev a0 table local\n"
    "for i in $(seq 100); do\n"
    "  [ -z \"$(ip -6 addr show tentative)\" ] && exit 0\n"
    "  sleep 0.05\n"
    "done\n"
    "exit 1\n";

QString EnterPrivateNetwork()
{
    if (geteuid() != 0)
        return QStringLiteral("creating a private network namespace needs root");
    if (unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("unshare(CLONE_NEWNET) failed: %1").arg(qt_error_string(errno));
    if (std::system(BuildNetwork) != 0)
        return QStringLiteral("could not build the IPv6 veth pair with ip(8)");
    return QString();
}

QString SkipReason;

// A socket of the address's family bound to it, or -1.
int BoundSocket(const char *address)
{
    const IpAddress from = *AddressFromText(address);
    const int fd = socket(from.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const SocketAddress bound = MakeSocketAddress(from, 0);
    if (fd >= 0 && bind(fd, bound.get(), bound.length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int SendAll(int fd, const SocketAddress &to, const QList<QByteArray> &payloads)
{
    int sent = 0;
    for (const QByteArray &payload : payloads)
        sent += sendto(fd, payload.constData(), std::size_t(payload.size()), 0, to.get(),
                       to.length) == payload.size();
    return sent;
}

// A far end's sender on the group, out through a1 and not looped back: only a0 may deliver its
// datagrams here. One socket for all it sends, so it is one sender (one source port).
class GroupSender
{
public:
    GroupSender(const char *source, const QString &group, std::uint16_t port)
        : fd(BoundSocket(source)),
          to(MakeSocketAddress(*AddressFromText(group.toStdString()), port))
    {
        const int out = static_cast<int>(if_nametoindex("a1"));
        const int noLoop = 0;
        if (fd >= 0 &&
            (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &out, sizeof out) != 0 ||
             setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &noLoop, sizeof noLoop) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    ~GroupSender()
    {
        if (fd >= 0)
            close(fd);
    }
    int send(const QList<QByteArray> &payloads) { return fd < 0 ? 0 : SendAll(fd, to, payloads); }

private:
    int fd;
    SocketAddress to;
};

// Sends to the port on the loopback address of the source's family.
int SendToLoopback(const char *source, std::uint16_t port, const QList<QByteArray> &payloads)
{
    const int fd = BoundSocket(source);
    if (fd < 0)
        return 0;
    const int sent = SendAll(fd, MakeSocketAddress(*AddressFromText(source), port), payloads);
    close(fd);
    return sent;
}

QStringList Recording(const QString &path, std::uint16_t port, const QStringList &options)
{
    return QStringList{"--headless",          "--overwrite", "--port",
                       QString::number(port), "--file",      path} +
           options;
}

bool Installed(const char *program)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

// Each datagram of a pcap file as tshark reads it: the fields asked for, tab-separated.
QStringList TsharkFields(const QString &path, const QStringList &fields)
{
    QStringList arguments = {"-r", path, "-o", "udp.check_checksum:TRUE", "-T", "fields"};
    for (const QString &field : fields)
        arguments << "-e" << field;
    QProcess tshark;
    tshark.start(QStringLiteral("tshark"), arguments);
    if (!tshark.waitForFinished(60000) || tshark.exitCode() != 0)
        return {};
    return QString::fromUtf8(tshark.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// A pcap file of IPv6 datagrams, a millisecond apart, sent elsewhere than they will be replayed.
QByteArray Ipv6Capture(const QList<QByteArray> &payloads)
{
    QByteArray file = QByteArray(reinterpret_cast<const char *>(PcapFileHeader().data()),
                                 qsizetype(PcapFileHeaderSize));
    for (qsizetype i = 0; i < payloads.size(); ++i) {
        DatagramRecord record;
        record.receivedNs = 1700000000000000000 + i * 1000000;
        record.sourceAddress = *AddressFromText("2001:db8:b::9");
        record.destinationAddress = *AddressFromText("ff3e::1");
        record.sourcePort = 4000;
        record.destinationPort = 4001;
        record.length = std::uint32_t(payloads[i].size());
        const PcapPrefix prefix =
            PcapRecordPrefix(record, {payloads[i].constData(), std::size_t(payloads[i].size())});
        file +=
            QByteArray(reinterpret_cast<const char *>(prefix.data()), qsizetype(prefix.size())) +
            payloads[i];
    }
    return file;
}

} // namespace

class Ipv6Test : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!SkipReason.isEmpty())
            QSKIP(qPrintable(SkipReason));
    }
    void init() { QVERIFY(folder.isValid()); }

    void recordsTheGroup_data();
    void recordsTheGroup();
    void unicastBothFamilies();
    void replayToTheGroup();
    void replayHopLimitOnTheGroup();
    void mergesTwoGroups();

private:
    QTemporaryDir folder;
    const std::uint16_t port = FreeUdpPort();
};

void Ipv6Test::recordsTheGroup_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("secondRecorded");

    QTest::newRow("any source, routed") << Group << QStringList{} << true;
    QTest::newRow("any source on a0") << Group << QStringList{"--interface", "a0"} << true;
    QTest::newRow("any source on a0 by its address")
        << Group << QStringList{"--interface", "2001:db8:a::1"} << true;
    QTest::newRow("source-specific, routed") << Group << QStringList{"--source", First} << false;
    QTest::newRow("source-specific on a0")
        << Group << QStringList{"--interface", "a0", "--source", First} << false;
    QTest::newRow("link-local, its zone the interface")
        << QStringLiteral("%1%a0").arg(LinkLocalGroup) << QStringList{} << true;
    QTest::newRow("link-local on a0, source-specific")
        << LinkLocalGroup << QStringList{"--interface", "a0", "--source", First} << false;
}

// Two senders take turns on the group: both are recorded, or only the chosen one. Their
// datagrams are transport stream, so the end text names the senders when both are recorded.
void Ipv6Test::recordsTheGroup()
{
    QFETCH(QString, group);
    QFETCH(QStringList, options);
    QFETCH(bool, secondRecorded);

    const QString path = folder.filePath(QStringLiteral("group.ts"));
    RecordingProcess recording(QStringLiteral(HALVORN_PROGRAM),
                               Recording(path, port, QStringList{"--group", group} + options),
                               QProcessEnvironment::systemEnvironment());
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));

    const QString sendTo = group.section('%', 0, 0);
    GroupSender first(First, sendTo, port);
    GroupSender second(Second, sendTo, port);
    QList<QByteArray> mine, others;
    for (int i = 0; i < 100; ++i) {
        mine.append(QByteArray::fromStdString(streamgen::TsRun(0x100, unsigned(i) * 7, 7)));
        others.append(QByteArray::fromStdString(streamgen::TsRun(0x200, unsigned(i) * 7, 7)));
    }
    QList<QByteArray> expected;
    const auto sendBoth = [&](const QList<QByteArray> &part) {
        int sent = 0;
        for (const QByteArray &payload : part) {
            const QByteArray &other = others[expected.size() % others.size()];
            if (second.send({other}) != 1)
                continue;
            if (secondRecorded)
                expected.append(other);
            sent += first.send({payload});
            expected.append(payload);
        }
        return sent;
    };
    QCOMPARE(SendTaken(port, mine, sendBoth), mine.size());
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(ReadFile(path), Joined(expected));
    if (secondRecorded) {
        // Two senders feed one stream: told, with both addresses in brackets.
        QCOMPARE(recording.exitCode(), int(ExitStreamDamaged));
        QVERIFY2(errors.contains(QStringLiteral("received from 2 senders ([%1]:").arg(Second)) &&
                     errors.contains(QStringLiteral(", [%1]:").arg(First)),
                 qPrintable(errors));
    } else {
        QCOMPARE(recording.exitCode(), int(ExitComplete));
        QVERIFY2(errors.endsWith(QStringLiteral("\nDump is finished\n")), qPrintable(errors));
    }
}

// One socket receives both families on the port; the pcap recording holds each datagram with the
// header of its family, read back by tshark with every IPv6 UDP checksum good.
void Ipv6Test::unicastBothFamilies()
{
    if (!Installed("tshark"))
        QSKIP("tshark is not installed (scripts/deps.sh --tests)");
    const QString path = folder.filePath(QStringLiteral("both.pcap"));
    RecordingProcess recording(QStringLiteral(HALVORN_PROGRAM),
                               Recording(path, port, QStringList{"--unicast", "--format", "pcap"}),
                               QProcessEnvironment::systemEnvironment());
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));

    // Odd and even lengths, and the longest recorded.
    const QList<QByteArray> payloads = Payloads({1316, 1, 4, 1880, 777, 2, 1316, 3});
    const auto alternate = [&](const QList<QByteArray> &part) {
        int sent = 0;
        for (qsizetype i = 0; i < part.size(); ++i)
            sent += SendToLoopback(i % 2 ? "::1" : "127.0.0.1", port, {part[i]});
        return sent;
    };
    QCOMPARE(SendTaken(port, payloads, alternate), payloads.size());
    recording.signal(SIGTERM);
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitComplete));

    const QStringList lines =
        TsharkFields(path, {"ip.version", "ip.src", "ipv6.src", "ipv6.dst", "udp.dstport",
                            "udp.checksum.status", "udp.payload", "_ws.malformed"});
    QCOMPARE(lines.size(), payloads.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringList values = lines[i].split('\t');
        const bool ipv6 = i % 2;
        QCOMPARE(values.size(), 8);
        QCOMPARE(values[0], ipv6 ? QStringLiteral("6") : QStringLiteral("4"));
        QCOMPARE(values[1], ipv6 ? QString() : QStringLiteral("127.0.0.1"));
        QCOMPARE(values[2], ipv6 ? QStringLiteral("::1") : QString());
        QCOMPARE(values[3], ipv6 ? QStringLiteral("::1") : QString());
        QCOMPARE(values[4].toUInt(), port);
        if (ipv6)
            QCOMPARE(values[5], QStringLiteral("1")); // "Good"
        QCOMPARE(values[6].toLatin1(), payloads[i].toHex());
        QCOMPARE(values[7], QString());
    }
}

// A pcap file of IPv6 datagrams sent to the group out of a1 is recorded on a0 byte for byte.
void Ipv6Test::replayToTheGroup()
{
    const QList<QByteArray> payloads = Payloads(QList<int>(200, 1316) + QList<int>{1, 1880, 7});
    const QString source = folder.filePath(QStringLiteral("source.pcap"));
    WriteFile(source, Ipv6Capture(payloads));

    const QString path = folder.filePath(QStringLiteral("replayed.ts"));
    RecordingProcess recording(QStringLiteral(HALVORN_PROGRAM),
                               Recording(path, port, {"--group", Group, "--interface", "a0"}),
                               QProcessEnvironment::systemEnvironment());
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    RecordingProcess player(QStringLiteral(HALVORN_PROGRAM),
                            {"--play", source, "--to",
                             QStringLiteral("[%1]:%2").arg(Group).arg(port), "--interface", "a1",
                             "--ttl", "1"},
                            QProcessEnvironment::systemEnvironment());
    QVERIFY(player.start());
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), int(ExitComplete));
    WaitUntilTaken(port);
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QCOMPARE(ReadFile(path), Joined(payloads));
    QVERIFY2(Unstamped(player.standardError())
                 .contains(QStringLiteral("datagrams, %1 bytes, to [%2]:%3")
                               .arg(QString::fromStdString(
                                        GroupedNumber(std::uint64_t(Joined(payloads).size()), ",")),
                                    Group)
                               .arg(port)),
             qPrintable(player.standardError()));
}

// --ttl is the hop limit of what --play sends to an IPv6 group, as it arrives on a0.
void Ipv6Test::replayHopLimitOnTheGroup()
{
    const int catcher = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto closeCatcher = qScopeGuard([catcher] { close(catcher); });
    const SocketAddress any = MakeSocketAddress(IpAddress(in6addr_any), port);
    ipv6_mreq membership{};
    membership.ipv6mr_multiaddr = AddressFromText(Group)->ipv6();
    membership.ipv6mr_interface = if_nametoindex("a0");
    const int on = 1;
    const timeval wait{2, 0};
    QVERIFY(catcher >= 0 && bind(catcher, any.get(), any.length) == 0);
    QCOMPARE(setsockopt(catcher, IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership), 0);
    QCOMPARE(setsockopt(catcher, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on), 0);
    QCOMPARE(setsockopt(catcher, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);

    const QString source = folder.filePath(QStringLiteral("source.pcap"));
    WriteFile(source, Ipv6Capture(Payloads({100, 200, 300})));
    RecordingProcess player(QStringLiteral(HALVORN_PROGRAM),
                            {"--play", source, "--to",
                             QStringLiteral("[%1]:%2").arg(Group).arg(port), "--interface", "a1",
                             "--ttl", "7"},
                            QProcessEnvironment::systemEnvironment());
    QVERIFY(player.start());
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), int(ExitComplete));

    for (int i = 0; i < 3; ++i) {
        char payload[2048];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec part{payload, sizeof payload};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        QCOMPARE(recvmsg(catcher, &message, 0), ssize_t(100 * (i + 1)));
        const cmsghdr *header = CMSG_FIRSTHDR(&message);
        QVERIFY(header != nullptr && header->cmsg_level == IPPROTO_IPV6 &&
                header->cmsg_type == IPV6_HOPLIMIT);
        int hopLimit = 0;
        std::memcpy(&hopLimit, CMSG_DATA(header), sizeof hopLimit);
        QCOMPARE(hopLimit, 7);
    }
}

// Two paths of one RTP stream, a routed group and a link-local one named by its zone, each
// missing numbers the other delivers: the pcap recording holds every number once, in order, each
// from the sender whose copy came first, read back by tshark.
void Ipv6Test::mergesTwoGroups()
{
    if (!Installed("tshark"))
        QSKIP("tshark is not installed (scripts/deps.sh --tests)");
    const std::uint16_t secondPort = FreeUdpPort();
    QVERIFY(secondPort != port);
    const QString path = folder.filePath(QStringLiteral("merged.pcap"));
    RecordingProcess recording(
        QStringLiteral(HALVORN_PROGRAM),
        Recording(path, port,
                  {"--group", Group, "--also",
                   QStringLiteral("[%1%a0]:%2").arg(LinkLocalGroup).arg(secondPort), "--format",
                   "pcap"}),
        QProcessEnvironment::systemEnvironment());
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    QVERIFY(recording.waitUntilBound(secondPort));

    constexpr int Count = 200;
    const QList<int> leftOutFirst{0, 17, 18, 120}, leftOutSecond{5, 60, 199};
    QList<QByteArray> stream;
    for (int i = 0; i < Count; ++i)
        stream.append(QByteArray::fromStdString(streamgen::RtpTsDatagram(std::uint16_t(i))));
    GroupSender first(First, Group, port);
    GroupSender second(Second, LinkLocalGroup, secondPort);
    for (int at = 0; at < Count; at += 25) {
        QList<QByteArray> a, b;
        for (int i = at; i < at + 25; ++i) {
            if (!leftOutFirst.contains(i))
                a.append(stream[i]);
            if (!leftOutSecond.contains(i))
                b.append(stream[i]);
        }
        QCOMPARE(first.send(a), a.size());
        WaitUntilTaken(port);
        QCOMPARE(second.send(b), b.size());
        WaitUntilTaken(secondPort);
    }
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QVERIFY2(errors.contains(QStringLiteral("Path 2 ([%1%a0]:%2) delivered 197 datagrams")
                                 .arg(LinkLocalGroup)
                                 .arg(secondPort)),
             qPrintable(errors));
    const QStringList lines = TsharkFields(path, {"ipv6.src", "ipv6.dst", "udp.payload"});
    QCOMPARE(lines.size(), Count);
    for (qsizetype i = 0; i < Count; ++i) {
        const bool fromSecond = leftOutFirst.contains(int(i));
        QCOMPARE(lines[i], QStringLiteral("%1\t%2\t%3")
                               .arg(fromSecond ? Second : First)
                               .arg(fromSecond ? LinkLocalGroup : Group)
                               .arg(QString::fromLatin1(stream[i].toHex())));
    }
}

int main(int argc, char *argv[])
{
    // Before any thread exists: a namespace change applies to the calling thread only.
    SkipReason = EnterPrivateNetwork();
    Ipv6Test test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ipv6.moc"
