// Joins on a chosen interface and for a chosen sender, inside a private network namespace that this
// test creates: two veth pairs whose far ends stand in for senders on two networks, with the
// routing table sending every group to the first pair. Nothing leaves the namespace.
//
//   pair A: a0 192.0.2.1/24     <-> a1 192.0.2.2/24, 192.0.2.3/24         (the routed one)
//   pair B: b0 198.51.100.1/24  <-> b1 198.51.100.2/24, 198.51.100.3/24
//
// The capture joins on a0 or b0; the senders send out through a1 or b1, so a stream arrives on
// their peer exactly as if it came from another machine on that network. The real program records
// there too, headless: its process inherits the namespace.

#include "app/exitstatus.h"
#include "logtools.h"
#include "net/udpreceiver.h"
#include "processtools.h"
#include "streamgen.h"
#include "udptools.h"

#include <QFile>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <net/if.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace halvorn;

namespace {

constexpr const char *Group = "239.1.1.1";

// Per-namespace settings. The far ends' addresses belong to this namespace too, so a datagram from
// them arriving on a0 or b0 has a local source address: the kernel drops it as a martian unless
// accept_local is set, and reverse-path filtering could drop it as well.
bool AcceptLocalSources()
{
    const char *const settings[][2] = {{"/proc/sys/net/ipv4/conf/all/rp_filter", "0"},
                                       {"/proc/sys/net/ipv4/conf/default/rp_filter", "0"},
                                       {"/proc/sys/net/ipv4/conf/all/accept_local", "1"}};
    for (const auto &setting : settings) {
        std::FILE *file = std::fopen(setting[0], "w");
        if (file == nullptr)
            return false;
        const bool written = std::fputs(setting[1], file) >= 0;
        if (std::fclose(file) != 0 || !written)
            return false;
    }
    return true;
}

constexpr const char *BuildNetworks = "set -e\n"
                                      "ip link set lo up\n"
                                      "ip link add a0 type veth peer name a1\n"
                                      "ip link add b0 type veth peer name b1\n"
                                      "ip addr add 192.0.2.1/24 dev a0\n"
                                      "ip addr add 192.0.2.2/24 dev a1\n"
                                      "ip addr add 192.0.2.3/24 dev a1\n"
                                      "ip addr add 198.51.100.1/24 dev b0\n"
                                      "ip addr add 198.51.100.2/24 dev b1\n"
                                      "ip addr add 198.51.100.3/24 dev b1\n"
                                      "for link in a0 a1 b0 b1; do ip link set $link up; done\n"
                                      "ip route add 224.0.0.0/4 dev a0\n";

// Moves this process (it has one thread yet) into a new network namespace and builds the two
// networks there. Returns why that is impossible, or an empty text.
QString EnterPrivateNetworks()
{
    if (geteuid() != 0)
        return QStringLiteral("creating a private network namespace needs root");
    if (unshare(CLONE_NEWNET) != 0)
        return QStringLiteral("unshare(CLONE_NEWNET) failed: %1").arg(qt_error_string(errno));
    if (!AcceptLocalSources())
        return QStringLiteral("could not set rp_filter and accept_local in the new namespace");
    if (std::system(BuildNetworks) != 0)
        return QStringLiteral("could not build the veth pairs with ip(8)");
    return QString();
}

QString SkipReason;

// Sends each payload as one datagram to the group from a far end's address, out through that far
// end, so it arrives on its peer. Not looped back: only the peer may deliver it here. Returns how
// many were sent whole.
int SendFrom(const QString &source, const QString &farEnd, std::uint16_t port,
             const QList<QByteArray> &payloads, const char *group = Group,
             std::uint16_t sourcePort = 0)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in from = LoopbackAddress(sourcePort, qPrintable(source));
    ip_mreqn out;
    std::memset(&out, 0, sizeof out);
    out.imr_address = from.sin_addr;
    out.imr_ifindex = static_cast<int>(if_nametoindex(qPrintable(farEnd)));
    const unsigned char noLoop = 0;
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &noLoop, sizeof noLoop) != 0) {
        close(fd);
        return 0;
    }
    const int sent = SendOn(fd, LoopbackAddress(port, group), payloads);
    close(fd);
    return sent;
}

// Every datagram the capture socket takes until one receive times out (200 ms), at most 64.
QList<QByteArray> ReceiveAll(int socket)
{
    QList<QByteArray> received;
    char buffer[2048];
    for (int i = 0; i < 64; ++i) {
        const ssize_t length = recv(socket, buffer, sizeof buffer, 0);
        if (length < 0)
            break;
        received.append(QByteArray(buffer, static_cast<qsizetype>(length)));
    }
    return received;
}

// Another program on this machine that joined the group on an interface, any source.
struct Bystander
{
    int fd = -1;

    bool join(const QString &interfaceName)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        ip_mreqn membership;
        std::memset(&membership, 0, sizeof membership);
        membership.imr_multiaddr.s_addr = inet_addr(Group);
        membership.imr_ifindex = static_cast<int>(if_nametoindex(qPrintable(interfaceName)));
        return fd >= 0 &&
               setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
    }
    ~Bystander()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Each sender's stream, told apart by its bytes.
QList<QByteArray> Stream(int seed)
{
    QList<QByteArray> payloads;
    for (int i = 0; i < 5; ++i)
        payloads.append(Payload(200 + i * 100, seed * 10 + i));
    return payloads;
}

} // namespace

class MulticastInterfaceTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!SkipReason.isEmpty())
            QSKIP(qPrintable(SkipReason));
    }
    void init()
    {
        messages.clear();
        settings = ReceiverSettings{};
        settings.multicast = true;
        settings.port = port;
        settings.addressText = Group;
    }
    void cleanup() { receiver.close(); }

    void receivesOnTheJoinedInterfaceOnly_data();
    void receivesOnTheJoinedInterfaceOnly();
    void recordsOnlyTheChosenSender_data();
    void recordsOnlyTheChosenSender();
    void failedJoin_data();
    void failedJoin();
    void headlessRecordsTheChosenStream_data();
    void headlessRecordsTheChosenStream();
    void headlessJoinFaultNamesTheInterfaceAsGiven_data();
    void headlessJoinFaultNamesTheInterfaceAsGiven();
    void headlessMergesTwoPaths_data();
    void headlessMergesTwoPaths();
    void headlessWaitsForALateInterface_data();
    void headlessWaitsForALateInterface();

private:
    bool open()
    {
        const ShowMessage show = [this](const std::string &text) {
            messages.append(QString::fromStdString(text));
        };
        return receiver.open(settings, FaultTextOnly(show));
    }
    // The index of a named interface; an empty name is 0, the routed interface.
    static unsigned IndexOf(const QString &name)
    {
        return name.isEmpty() ? 0 : if_nametoindex(qPrintable(name));
    }

    const std::uint16_t port = FreeUdpPort();
    ReceiverSettings settings;
    UdpReceiver receiver;
    QStringList messages;
};

void MulticastInterfaceTest::receivesOnTheJoinedInterfaceOnly_data()
{
    QTest::addColumn<QString>("joinOn"); // empty: where the routing table sends the group (a0)
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("farEnd");
    QTest::addColumn<QString>("bystanderOn"); // empty: no other socket joined the group
    QTest::addColumn<bool>("received");

    QTest::newRow("joined on b0, stream on b0") << "b0"
                                                << "198.51.100.2"
                                                << "b1"
                                                << "" << true;
    QTest::newRow("routed join, stream on b0") << ""
                                               << "198.51.100.2"
                                               << "b1"
                                               << "" << false;
    QTest::newRow("routed join, stream on a0") << ""
                                               << "192.0.2.2"
                                               << "a1"
                                               << "" << true;
    QTest::newRow("joined on b0, stream on a0 that another socket joined") << "b0"
                                                                           << "192.0.2.2"
                                                                           << "a1"
                                                                           << "a0" << false;
}

void MulticastInterfaceTest::receivesOnTheJoinedInterfaceOnly()
{
    QFETCH(QString, joinOn);
    QFETCH(QString, source);
    QFETCH(QString, farEnd);
    QFETCH(QString, bystanderOn);
    QFETCH(bool, received);

    Bystander bystander;
    if (!bystanderOn.isEmpty())
        QVERIFY(bystander.join(bystanderOn));
    settings.interfaceIndex = IndexOf(joinOn);
    QVERIFY(joinOn.isEmpty() || settings.interfaceIndex != 0);
    settings.joinFailureIsError = true;
    QVERIFY(open());
    QCOMPARE(messages, QStringList());

    const QList<QByteArray> stream = Stream(1);
    QCOMPARE(SendFrom(source, farEnd, port, stream), stream.size());
    QCOMPARE(ReceiveAll(receiver.descriptor()), received ? stream : QList<QByteArray>());
}

void MulticastInterfaceTest::recordsOnlyTheChosenSender_data()
{
    QTest::addColumn<QString>("joinOn");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("other");
    QTest::addColumn<QString>("farEnd");

    QTest::newRow("on b0") << "b0"
                           << "198.51.100.2"
                           << "198.51.100.3"
                           << "b1";
    QTest::newRow("on b0, the far end's second address") << "b0"
                                                         << "198.51.100.3"
                                                         << "198.51.100.2"
                                                         << "b1";
    QTest::newRow("routed (a0)") << ""
                                 << "192.0.2.2"
                                 << "192.0.2.3"
                                 << "a1";
}

void MulticastInterfaceTest::recordsOnlyTheChosenSender()
{
    QFETCH(QString, joinOn);
    QFETCH(QString, chosen);
    QFETCH(QString, other);
    QFETCH(QString, farEnd);

    settings.interfaceIndex = IndexOf(joinOn);
    settings.sourceAddress = chosen.toStdString();
    settings.joinFailureIsError = true;
    QVERIFY(open());
    QCOMPARE(messages, QStringList());

    // The two senders take turns, so the one to drop is always around the one to keep.
    const QList<QByteArray> mine = Stream(1);
    const QList<QByteArray> others = Stream(2);
    for (qsizetype i = 0; i < mine.size(); ++i) {
        QCOMPARE(SendFrom(other, farEnd, port, {others[i]}), 1);
        QCOMPARE(SendFrom(chosen, farEnd, port, {mine[i]}), 1);
    }
    QCOMPARE(SendFrom(other, farEnd, port, {others.last()}), 1);
    QCOMPARE(ReceiveAll(receiver.descriptor()), mine);
}

void MulticastInterfaceTest::failedJoin_data()
{
    QTest::addColumn<unsigned>("interfaceIndex");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("joinFailureIsError");
    QTest::addColumn<bool>("bound");
    QTest::addColumn<QStringList>("expected");

    constexpr unsigned NoSuchInterface = 9999;
    const QString group = QString::fromLatin1(Group);

    QTest::newRow("no such interface, reported")
        << NoSuchInterface << group << "" << true << false
        << QStringList{"cannot join group 239.1.1.1 on interface 9999: No such device"};
    QTest::newRow("no such interface, silent")
        << NoSuchInterface << group << "" << false << true << QStringList();
    QTest::newRow("source-specific, no such interface, reported")
        << NoSuchInterface << group << "198.51.100.2" << true << false
        << QStringList{"cannot join group 239.1.1.1 from source 198.51.100.2 on interface 9999: "
                       "No such device"};
    QTest::newRow("source-specific, no such interface, silent")
        << NoSuchInterface << group << "198.51.100.2" << false << true << QStringList();
    // Three parts: inet_addr would take it as 198.51.0.100, a host nobody meant.
    QTest::newRow("source not an address, reported")
        << 0u << group << "198.51.100" << true << false
        << QStringList{"cannot join group 239.1.1.1 from source 198.51.100 on the routed "
                       "interface: not an IPv4 address"};
    QTest::newRow("source not an address, silent")
        << 0u << group << "198.51.100" << false << true << QStringList();
    QTest::newRow("not a group, reported")
        << 0u << "203.0.113.1"
        << "" << true << false
        << QStringList{"cannot join group 203.0.113.1 on the routed interface: Invalid argument"};
    // As the window has always done: silent at the join, the bind fails.
    QTest::newRow("not a group, silent")
        << 0u << "203.0.113.1"
        << "" << false << false
        << QStringList{"socket bind fault (winxp sp2 has bug for multicast)"};
}

void MulticastInterfaceTest::failedJoin()
{
    QFETCH(unsigned, interfaceIndex);
    QFETCH(QString, group);
    QFETCH(QString, source);
    QFETCH(bool, joinFailureIsError);
    QFETCH(bool, bound);
    QFETCH(QStringList, expected);

    settings.interfaceIndex = interfaceIndex;
    settings.addressText = group.toStdString();
    settings.sourceAddress = source.toStdString();
    settings.joinFailureIsError = joinFailureIsError;
    QCOMPARE(open(), bound);
    QCOMPARE(messages, expected);
}

void MulticastInterfaceTest::headlessRecordsTheChosenStream_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("kept"); // sender's address, far end it leaves through
    QTest::addColumn<QStringList>("dropped");
    QTest::addColumn<int>("stopSignal"); // 0: --duration ends the recording

    const QStringList onB0{"198.51.100.2", "b1"};
    const QStringList onB0Second{"198.51.100.3", "b1"};
    const QStringList onA0{"192.0.2.2", "a1"};
    const QStringList onA0Second{"192.0.2.3", "a1"};

    // The routes send the group to a0, where a stream arrives too: joined on b0, it is not taken.
    QTest::newRow("--interface b0") << QStringList{"--interface", "b0"} << onB0 << onA0 << SIGINT;
    QTest::newRow("--interface by b0's address")
        << QStringList{"--interface", "198.51.100.1", "--duration", "2"} << onB0 << onA0 << 0;
    QTest::newRow("--source, routed interface")
        << QStringList{"--source", "192.0.2.3"} << onA0Second << onA0 << SIGINT;
    QTest::newRow("--source on b0") << QStringList{"--interface", "b0", "--source", "198.51.100.3"}
                                    << onB0Second << onB0 << SIGTERM;
}

void MulticastInterfaceTest::headlessRecordsTheChosenStream()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, dropped);
    QFETCH(int, stopSignal);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("a.ts"));
    RecordingProcess recording(QStringLiteral(HALVORN_PROGRAM),
                               QStringList{"--headless", "--group", Group, "--port",
                                           QString::number(port), "--file", path} +
                                   options,
                               QProcessEnvironment::systemEnvironment());
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));

    // The two streams take turns; the dropped one has its own size, so any of it in the file shows.
    const QList<QByteArray> stream = Payloads(QList<int>(100, 1316));
    const QByteArray other = Payload(1000, 7);
    const auto sendBoth = [&](const QList<QByteArray> &group) {
        int sent = 0;
        for (const QByteArray &payload : group) {
            if (SendFrom(dropped[0], dropped[1], port, {other}) == 1)
                sent += SendFrom(kept[0], kept[1], port, {payload});
        }
        return sent;
    };
    QCOMPARE(SendTaken(port, stream, sendBoth), stream.size());
    if (stopSignal != 0)
        recording.signal(stopSignal);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    QCOMPARE(ReadFile(path), Joined(stream));
    QVERIFY2(errors.endsWith(QStringLiteral("\nDump is finished\n")), qPrintable(errors));
}

// Sets how many groups one socket may join, in this namespace only; false when it cannot.
bool SetMaxMemberships(int count)
{
    std::FILE *file = std::fopen("/proc/sys/net/ipv4/igmp_max_memberships", "w");
    if (file == nullptr)
        return false;
    const bool written = std::fprintf(file, "%d", count) > 0;
    return std::fclose(file) == 0 && written;
}

void MulticastInterfaceTest::headlessJoinFaultNamesTheInterfaceAsGiven_data()
{
    QTest::addColumn<QString>("interface");
    QTest::newRow("by name") << "b0";
    QTest::newRow("by address") << "198.51.100.1";
}

// A join refused by the system (no membership allowed per socket) on an interface that exists:
// the message names it the way the user did, not by its index.
void MulticastInterfaceTest::headlessJoinFaultNamesTheInterfaceAsGiven()
{
    QFETCH(QString, interface);

    QVERIFY(SetMaxMemberships(0));
    const auto restore = qScopeGuard([] { SetMaxMemberships(20); });
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("a.ts"));
    RecordingProcess recording(QStringLiteral(HALVORN_PROGRAM),
                               QStringList{"--headless", "--group", Group, "--port",
                                           QString::number(port), "--interface", interface,
                                           "--file", path},
                               QProcessEnvironment::systemEnvironment());
    QVERIFY(recording.start());
    QVERIFY(recording.finish());

    QCOMPARE(recording.exitCode(), int(ExitSocketFault));
    QCOMPARE(Unstamped(recording.standardError()),
             QStringLiteral("halvorn: cannot join group %1 on interface %2: No buffer space "
                            "available\n")
                 .arg(QLatin1String(Group), interface));
    QVERIFY(!QFile::exists(path));
}

void MulticastInterfaceTest::headlessMergesTwoPaths_data()
{
    QTest::addColumn<QList<int>>("leftOutA"); // datagrams of the stream path 1 never gets
    QTest::addColumn<QList<int>>("leftOutB");
    QTest::addColumn<int>("skewMs");      // path 2's copies come this much later
    QTest::addColumn<QList<int>>("offB"); // path 2 off from one datagram to before another
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<int>>("missing"); // datagrams the file lacks
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("told"); // lines of the log, %1 and %2 the two ports

    const QString first = "Path 1 (239.1.1.1:%1 on a0) ";
    const QString second = "Path 2 (239.1.1.2:%2 on b0) ";
    const QString whole = "The merged recording is whole: every sequence number came on at "
                          "least one path.";
    QTest::newRow("each path misses others, the second 50 ms behind")
        << QList<int>{3, 50, 99, 100, 101, 250} << QList<int>{4, 51, 102, 200} << 50 << QList<int>{}
        << QStringList{} << QList<int>{} << int(ExitComplete)
        << QStringList{first + "delivered 294 datagrams and missed 6 sequence numbers.",
                       second + "delivered 296 datagrams and missed 4 sequence numbers.", whole,
                       "Dump is finished"};
    QTest::newRow("one left out on both, counted exactly")
        << QList<int>{10, 20, 120} << QList<int>{20, 30, 120, 121} << 20 << QList<int>{}
        << QStringList{} << QList<int>{20, 120} << int(ExitStreamDamaged)
        << QStringList{"The merged recording misses 2 sequence numbers that came on no path "
                       "within 150 ms.",
                       "2 datagrams were missing from the stream before it arrived (gaps in "
                       "its RTP sequence numbers)."};
    QTest::newRow("the second path off for 2 s and back")
        << QList<int>{40, 250} << QList<int>{} << 0 << QList<int>{100, 200} << QStringList{}
        << QList<int>{} << int(ExitComplete)
        << QStringList{"path 2: no datagrams for 1 s",
                       second + "delivered 200 datagrams and missed 100 sequence numbers.", whole};
    QTest::newRow("skew beyond the window, counted late")
        << QList<int>{5, 60, 150} << QList<int>{} << 250 << QList<int>{}
        << QStringList{"--merge-window", "100"} << QList<int>{5, 60, 150} << int(ExitStreamDamaged)
        << QStringList{second + "delivered 300 datagrams and missed none; 3 came after the "
                                "100 ms wait, too late to be written.",
                       "The merged recording misses 3 sequence numbers that came on no path "
                       "within 100 ms."};
    QTest::newRow("pcap: each record the copy written")
        << QList<int>{7, 8, 190} << QList<int>{100} << 20 << QList<int>{}
        << QStringList{"--format", "pcap"} << QList<int>{} << int(ExitComplete)
        << QStringList{whole};
}

// One RTP transport stream sent to two groups over the two networks, the second copy of each
// group of datagrams after the first; the real program records both, merged.
void MulticastInterfaceTest::headlessMergesTwoPaths()
{
    QFETCH(QList<int>, leftOutA);
    QFETCH(QList<int>, leftOutB);
    QFETCH(int, skewMs);
    QFETCH(QList<int>, offB);
    QFETCH(QStringList, options);
    QFETCH(QList<int>, missing);
    QFETCH(int, status);
    QFETCH(QStringList, told);

    constexpr int Count = 300;
    constexpr int GroupSize = 20;
    // Numbers that wrap from 65535 to 0 a third of the way in.
    QList<QByteArray> stream;
    for (int i = 0; i < Count; ++i) {
        const std::string bytes = streamgen::RtpTsDatagram(static_cast<std::uint16_t>(65436 + i));
        stream.append(QByteArray(bytes.data(), qsizetype(bytes.size())));
    }
    const std::uint16_t secondPort = FreeUdpPort();
    QVERIFY(secondPort != port);
    const bool pcap = options.contains("pcap");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("a.ts"));
    RecordingProcess recording(QStringLiteral(HALVORN_PROGRAM),
                               QStringList{"--headless", "--group", Group, "--interface", "a0",
                                           "--port", QString::number(port), "--also",
                                           QStringLiteral("239.1.1.2:%1").arg(secondPort),
                                           "--also-interface", "b0", "--file", path} +
                                   options,
                               QProcessEnvironment::systemEnvironment());
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    QVERIFY(recording.waitUntilBound(secondPort));

    const bool off = offB.size() == 2;
    const int offGroups = off ? (offB[1] - offB[0]) / GroupSize : 0;
    for (int at = 0; at < Count; at += GroupSize) {
        QList<QByteArray> a, b;
        for (int i = at; i < at + GroupSize; ++i) {
            if (!leftOutA.contains(i))
                a.append(stream[i]);
            if (!leftOutB.contains(i) && !(off && i >= offB[0] && i < offB[1]))
                b.append(stream[i]);
        }
        // From one port each, as an encoder sends.
        QCOMPARE(SendFrom("192.0.2.2", "a1", port, a, Group, 6000), a.size());
        if (skewMs > 0)
            QThread::msleep(static_cast<unsigned long>(skewMs));
        QCOMPARE(SendFrom("198.51.100.2", "b1", secondPort, b, "239.1.1.2", 6000), b.size());
        WaitUntilTaken(port);
        WaitUntilTaken(secondPort);
        if (off && at >= offB[0] && at < offB[1])
            QThread::msleep(static_cast<unsigned long>(2000 / offGroups));
    }
    // Whatever waits for a gap is given up within the window; then the end.
    QThread::msleep(300);
    recording.signal(SIGINT);
    QVERIFY(recording.finish());

    const QString errors = Unstamped(recording.standardError());
    QCOMPARE(recording.exitCode(), status);
    QList<QByteArray> expected;
    for (int i = 0; i < Count; ++i)
        if (!missing.contains(i))
            expected.append(stream[i]);
    for (QString line : told)
        QVERIFY2(errors.contains(line.replace("%1", QString::number(port))
                                     .replace("%2", QString::number(secondPort))),
                 qPrintable(errors));
    if (off)
        QVERIFY2(errors.contains(QRegularExpression("path 2: datagrams again after [23] s")),
                 qPrintable(errors));
    if (!pcap) {
        QCOMPARE(ReadFile(path), Joined(expected));
        return;
    }
    // Read back by tshark: every datagram once, in order, each from the path whose copy came
    // first (the second only where the first left it out).
    QProcess tshark;
    tshark.start("tshark", {"-r", path, "-T", "fields", "-e", "ip.src", "-e", "udp.payload"});
    QVERIFY(tshark.waitForFinished(60000));
    QCOMPARE(tshark.exitCode(), 0);
    const QStringList records =
        QString::fromLatin1(tshark.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(records.size(), expected.size());
    for (int i = 0; i < Count; ++i) {
        const QStringList fields = records[i].split('\t');
        QCOMPARE(fields.value(0), QString(leftOutA.contains(i) ? "198.51.100.2" : "192.0.2.2"));
        QCOMPARE(fields.value(1).toLatin1(), stream[i].toHex());
    }
}

void MulticastInterfaceTest::headlessWaitsForALateInterface_data()
{
    QTest::addColumn<QStringList>("receive");
    QTest::addColumn<QString>("faultPrefix");
    QTest::addColumn<QString>("lateGroup"); // the group joined on the late interface

    QTest::newRow("--interface") << QStringList{"--group", Group, "--interface", "c0"} << ""
                                 << Group;
    // The second path's interface is late, the first path's is there: the same for path 2.
    QTest::newRow("--also-interface")
        << QStringList{"--group", Group,       "--interface",      "a0",
                       "--also",  "239.1.1.2", "--also-interface", "c0"}
        << "path 2: "
        << "239.1.1.2";
}

// A service started before its interface is there, as a VLAN or an adapter that comes late at
// boot: each attempt is a socket fault naming the interface (which the service's restart rule
// retries), not a usage error, until the interface exists and holds an address; then it records.
void MulticastInterfaceTest::headlessWaitsForALateInterface()
{
    QFETCH(QStringList, receive);
    QFETCH(QString, faultPrefix);
    QFETCH(QString, lateGroup);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("a.ts"));
    // A second path gets a port of its own, so that the test can tell when its socket is bound
    // (joined) and when it has taken what was sent, as it can for the first.
    const bool twoPaths = lateGroup != QLatin1String(Group);
    const std::uint16_t latePort = twoPaths ? FreeUdpPort() : port;
    QVERIFY(latePort != 0 && (!twoPaths || latePort != port));
    if (twoPaths)
        receive[receive.indexOf(QStringLiteral("--also")) + 1] +=
            QStringLiteral(":%1").arg(latePort);
    const auto record = [&] {
        return std::make_unique<RecordingProcess>(
            QStringLiteral(HALVORN_PROGRAM),
            QStringList{"--headless", "--port", QString::number(port), "--file", path} + receive,
            QProcessEnvironment::systemEnvironment());
    };
    const auto refused = [&](const QString &reason) {
        const auto recording = record();
        QVERIFY(recording->start());
        QVERIFY(recording->finish());
        QCOMPARE(recording->exitCode(), int(ExitSocketFault));
        QCOMPARE(Unstamped(recording->standardError()),
                 QStringLiteral("halvorn: %1cannot join group %2 on interface c0: %3\n")
                     .arg(faultPrefix, lateGroup, reason));
        QVERIFY(!QFile::exists(path));
    };
    const auto cleanupLink = qScopeGuard([] { (void)std::system("ip link del c0 2>/dev/null"); });

    refused(QStringLiteral("no such interface"));
    QCOMPARE(std::system("ip link add c0 type veth peer name c1 && ip link set c0 up && "
                         "ip link set c1 up"),
             0);
    refused(QStringLiteral("it has no IPv4 address yet"));
    QCOMPARE(std::system("ip addr add 192.0.2.129/32 dev c0 && ip addr add 192.0.2.130/32 dev c1"),
             0);

    const auto recording = record();
    QVERIFY(recording->start());
    QVERIFY(recording->waitUntilBound(port));
    QVERIFY(recording->waitUntilBound(latePort));
    // An RTP stream, so that two paths merge it. With two, the first path misses every fourth
    // datagram: the file is whole only if the late interface's path delivered them. The late
    // path sends first, so that however long this process is held up between the two sends, the
    // first path's copies can only come late, never the ones it misses.
    QList<QByteArray> stream;
    for (int i = 0; i < 20; ++i)
        stream.append(QByteArray::fromStdString(streamgen::RtpTsDatagram(std::uint16_t(i))));
    const auto sendOnC1 = [&](const QList<QByteArray> &payloads) {
        const int sent = SendFrom(QStringLiteral("192.0.2.130"), QStringLiteral("c1"), latePort,
                                  payloads, qPrintable(lateGroup));
        QList<QByteArray> first;
        for (qsizetype i = 0; i < payloads.size(); ++i)
            if (i % 4 != 1)
                first.append(payloads[i]);
        if (twoPaths && SendFrom(QStringLiteral("192.0.2.2"), QStringLiteral("a1"), port, first) !=
                            first.size())
            return 0;
        return sent;
    };
    QCOMPARE(SendTaken(port, stream, sendOnC1), stream.size());
    WaitUntilTaken(latePort);
    recording->signal(SIGINT);
    QVERIFY(recording->finish());
    const QString errors = recording->standardError();
    QVERIFY2(recording->exitCode() == int(ExitComplete), qPrintable(errors));
    QCOMPARE(ReadFile(path), Joined(stream));
}

int main(int argc, char *argv[])
{
    // Before any thread exists: a namespace change applies to the calling thread only.
    SkipReason = EnterPrivateNetworks();
    MulticastInterfaceTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_multicastiface.moc"
