// Recordings with each datagram's arrival time, and their replay, through the real program: pcap
// recordings read back by tcpdump and tshark, replays caught by a plain socket or by a second
// recording. Traffic goes to 127.0.0.1 only.

#include "app/exitstatus.h"
#include "net/ipaddress.h"
#include "processtools.h"
#include "record/pcapformat.h"
#include "streamgen.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

using namespace halvorn;

namespace {

constexpr std::int64_t Ms = 1000000; // nanoseconds
// How much later than the others a replayed datagram may arrive on a loaded machine; the test's
// spacings keep "on time" and "at another speed" apart by more than that.
constexpr std::int64_t LateLimitNs = 100 * Ms;

// Link types as pcap files number them.
constexpr std::uint32_t LinkEthernet = 1, LinkNull = 0, LinkSll = 113, LinkSll2 = 276,
                        LinkIeee80211 = 105;

QByteArray Bytes(const auto &array)
{
    return QByteArray(reinterpret_cast<const char *>(array.data()),
                      static_cast<qsizetype>(array.size()));
}

QByteArray FileHeader(std::uint32_t linkType = PcapLinkTypeRaw)
{
    auto header = PcapFileHeader();
    std::memcpy(header.data() + 20, &linkType, sizeof linkType);
    return Bytes(header);
}

// The IPv4 and UDP headers and the payload of a datagram from 127.0.0.1:4000 to port 5000.
QByteArray IpPacket(const QByteArray &payload)
{
    DatagramRecord record;
    record.sourceAddress = inet_addr("127.0.0.1");
    record.destinationAddress = inet_addr("127.0.0.1");
    record.sourcePort = 4000;
    record.destinationPort = 5000;
    record.length = static_cast<std::uint32_t>(payload.size());
    return Bytes(PcapRecordPrefix(record)).mid(PcapRecordHeaderSize) + payload;
}

// A record holding frame, of which only captured bytes were kept (all when negative).
QByteArray Record(std::int64_t ns, const QByteArray &frame, qsizetype captured = -1)
{
    const auto kept = static_cast<std::uint32_t>(captured < 0 ? frame.size() : captured);
    const auto onWire = static_cast<std::uint32_t>(frame.size());
    const std::uint32_t fields[] = {static_cast<std::uint32_t>(ns / 1000000000),
                                    static_cast<std::uint32_t>(ns % 1000000000), kept, onWire};
    return QByteArray(reinterpret_cast<const char *>(fields), sizeof fields) + frame.left(kept);
}

// Raw IP records of the payloads at the offsets (ns) from a start in 2023.
QByteArray RawIpFile(const QList<QByteArray> &payloads, const QList<std::int64_t> &offsets)
{
    QByteArray file = FileHeader();
    for (qsizetype i = 0; i < payloads.size(); ++i)
        file += Record(1700000000LL * 1000 * Ms + offsets[i], IpPacket(payloads[i]));
    return file;
}

// Four quick datagrams, a pause, six more: 500 ms in all.
const QList<std::int64_t> Offsets = {0,        20 * Ms,  40 * Ms,  60 * Ms,  400 * Ms,
                                     420 * Ms, 440 * Ms, 460 * Ms, 480 * Ms, 500 * Ms};

struct Arrival
{
    QByteArray payload;
    std::int64_t ns = 0; // the kernel's receive time
    int hopLimit = -1;   // as it arrived, on an IPv6 catcher
};

// A plain socket on 127.0.0.1 that notes when each datagram arrives.
class Catcher
{
public:
    // On 127.0.0.1, or with ipv6 on ::1, where each arrival also tells its hop limit.
    explicit Catcher(bool ipv6 = false)
        : fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        if (ipv6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
        const int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        const SocketAddress bound =
            MakeSocketAddress(*AddressFromText(ipv6 ? "::1" : "127.0.0.1"), 0);
        bind(fd, bound.get(), bound.length);
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = FromSocketAddress(reinterpret_cast<sockaddr *>(&address), length)->port;
    }
    ~Catcher() { close(fd); }

    // Takes datagrams until count have come, or nothing came for quietMs.
    QList<Arrival> take(qsizetype count, int quietMs = 3000)
    {
        QList<Arrival> arrivals;
        char buffer[65536];
        char control[256];
        while (arrivals.size() < count) {
            pollfd watched{fd, POLLIN, 0};
            if (poll(&watched, 1, quietMs) <= 0)
                break;
            iovec part{buffer, sizeof buffer};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(fd, &message, 0);
            if (got < 0)
                break;
            Arrival arrival;
            arrival.payload = QByteArray(buffer, got);
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                    timespec stamp;
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    arrival.ns = stamp.tv_sec * 1000 * Ms + stamp.tv_nsec;
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
                    std::memcpy(&arrival.hopLimit, CMSG_DATA(c), sizeof arrival.hopLimit);
                }
            }
            arrivals.append(arrival);
        }
        return arrivals;
    }

    std::uint16_t port = 0;

private:
    int fd;
};

QProcessEnvironment Environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

// One run of the real program.
class Program : public RecordingProcess
{
public:
    explicit Program(const QStringList &arguments)
        : RecordingProcess(QStringLiteral(HALVORN_PROGRAM), arguments, Environment())
    {
    }
};

QStringList PlayArguments(const QString &file, std::uint16_t port)
{
    return {QStringLiteral("--play"), file, QStringLiteral("--to"),
            QStringLiteral("127.0.0.1:%1").arg(port)};
}

// Each arrival at its offset (scaled) from a common start, give or take what a loaded machine
// delays. The start is the earliest that every arrival allows: the first datagram may itself be
// late (the receiving socket's first time stamps can be taken when it is read), so how late each
// one is counts from there.
void VerifyPace(const QList<Arrival> &arrivals, const QList<std::int64_t> &offsets, double speed)
{
    QCOMPARE(arrivals.size(), offsets.size());
    QList<std::int64_t> lateness;
    for (qsizetype i = 0; i < arrivals.size(); ++i)
        lateness.append(arrivals[i].ns - arrivals[0].ns -
                        std::llround(static_cast<double>(offsets[i]) / speed));
    const std::int64_t start = *std::min_element(lateness.begin(), lateness.end());
    for (qsizetype i = 1; i < arrivals.size(); ++i) {
        const std::int64_t expected = std::llround(static_cast<double>(offsets[i]) / speed);
        const std::int64_t actual = arrivals[i].ns - arrivals[0].ns;
        QVERIFY2(lateness[i] - start <= LateLimitNs,
                 qPrintable(QStringLiteral("datagram %1 at %2 ms, due at %3 ms")
                                .arg(i)
                                .arg(actual / 1e6)
                                .arg(expected / 1e6)));
    }
}

QList<QByteArray> PayloadsOf(const QList<Arrival> &arrivals)
{
    QList<QByteArray> payloads;
    for (const Arrival &arrival : arrivals)
        payloads.append(arrival.payload);
    return payloads;
}

struct TsharkRow
{
    std::int64_t ns = 0;
    QString source, destination;
    quint16 sourcePort = 0, destinationPort = 0;
    QByteArray payload;
};

// What tshark reads in a capture file; nothing when it cannot.
std::optional<QList<TsharkRow>> ReadWithTshark(const QString &path)
{
    QProcess tshark;
    tshark.start(QStringLiteral("tshark"),
                 {QStringLiteral("-r"), path, QStringLiteral("-T"), QStringLiteral("fields"),
                  QStringLiteral("-e"), QStringLiteral("frame.time_epoch"), QStringLiteral("-e"),
                  QStringLiteral("ip.src"), QStringLiteral("-e"), QStringLiteral("ip.dst"),
                  QStringLiteral("-e"), QStringLiteral("udp.srcport"), QStringLiteral("-e"),
                  QStringLiteral("udp.dstport"), QStringLiteral("-e"),
                  QStringLiteral("udp.payload")});
    if (!tshark.waitForFinished(60000) || tshark.exitCode() != 0)
        return std::nullopt;
    QList<TsharkRow> rows;
    for (const QByteArray &line : tshark.readAllStandardOutput().split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 6)
            return std::nullopt;
        TsharkRow row;
        const QList<QByteArray> time = fields[0].split('.');
        row.ns =
            time[0].toLongLong() * 1000 * Ms + time.value(1).leftJustified(9, '0').toLongLong();
        row.source = QString::fromLatin1(fields[1]);
        row.destination = QString::fromLatin1(fields[2]);
        row.sourcePort = static_cast<quint16>(fields[3].toUInt());
        row.destinationPort = static_cast<quint16>(fields[4].toUInt());
        row.payload = QByteArray::fromHex(fields[5]);
        rows.append(row);
    }
    return rows;
}

bool Installed(const char *program)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

} // namespace

class PlayTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void pcapRecording();
    void pcapRecordingToStandardOutput();
    void replayKeepsPace_data();
    void replayKeepsPace();
    void loops();
    void linkTypes_data();
    void linkTypes();
    void rawAtRate();
    void stoppedBySignal();
    void refused_data();
    void refused();
    void fromPipe_data();
    void fromPipe();
    void damagedRecordsSkipped_data();
    void damagedRecordsSkipped();
    void replayIntoRecording();
    void ipv6Records();
    void damageCountedAsTsharkCountsIt();
    void tooLongForIpv4();

private:
    QTemporaryDir folder;
};

void PlayTest::init()
{
    QVERIFY(folder.isValid());
}

// A headless pcap recording holds exactly what was sent, from whom, to where, and when: a pause
// in the stream shows in the time stamps. A datagram over 1880 bytes is left out, as in a raw
// dump, and makes the recording incomplete.
void PlayTest::pcapRecording()
{
    if (!Installed("tcpdump"))
        QSKIP("tcpdump is not installed (scripts/deps.sh --tests)");
    const QString path = folder.filePath(QStringLiteral("rec.pcap"));
    const std::uint16_t port = FreeUdpPort();
    Program recording({QStringLiteral("--headless"), QStringLiteral("--unicast"),
                       QStringLiteral("--port"), QString::number(port), QStringLiteral("--file"),
                       path, QStringLiteral("--format"), QStringLiteral("pcap")});
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));

    // One sending socket, so every datagram has the same known sender.
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from = LoopbackAddress(0);
    QCOMPARE(bind(sender, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    socklen_t length = sizeof from;
    getsockname(sender, reinterpret_cast<sockaddr *>(&from), &length);
    const QList<QByteArray> before = Payloads({1316, 1, 1880});
    const QList<QByteArray> after = Payloads({1881, 500, 1316});
    QCOMPARE(SendOn(sender, LoopbackAddress(port), before), before.size());
    WaitUntilTaken(port);
    QThread::msleep(300);
    QCOMPARE(SendOn(sender, LoopbackAddress(port), after), after.size());
    WaitUntilTaken(port);
    close(sender);
    recording.signal(SIGINT);
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitIncomplete));

    QProcess tcpdump;
    tcpdump.start(QStringLiteral("tcpdump"),
                  {QStringLiteral("-nn"), QStringLiteral("-tt"), QStringLiteral("--nano"),
                   QStringLiteral("-r"), path});
    QVERIFY(tcpdump.waitForFinished(60000));
    QCOMPARE(tcpdump.exitCode(), 0);
    const QStringList lines =
        QString::fromUtf8(tcpdump.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    const QList<QByteArray> kept = {before[0], before[1], before[2], after[1], after[2]};
    QCOMPARE(lines.size(), kept.size());
    QList<double> times;
    for (qsizetype i = 0; i < kept.size(); ++i) {
        const QString expected = QStringLiteral(" IP 127.0.0.1.%1 > 127.0.0.1.%2: UDP, length %3")
                                     .arg(ntohs(from.sin_port))
                                     .arg(port)
                                     .arg(kept[i].size());
        QVERIFY2(lines[i].endsWith(expected), qPrintable(lines[i]));
        times.append(lines[i].section(' ', 0, 0).toDouble());
    }
    // The pause is where it was made, and no other gap comes near it.
    for (qsizetype i = 1; i < times.size(); ++i) {
        if (i == before.size())
            QVERIFY2(times[i] - times[i - 1] >= 0.29, qPrintable(QString::number(times[i])));
        else
            QVERIFY(times[i] - times[i - 1] < times[before.size()] - times[before.size() - 1]);
    }

    if (!Installed("tshark"))
        return;
    const std::optional<QList<TsharkRow>> rows = ReadWithTshark(path);
    QVERIFY(rows);
    QCOMPARE(rows->size(), kept.size());
    for (qsizetype i = 0; i < kept.size(); ++i)
        QCOMPARE((*rows)[i].payload, kept[i]);
}

// On standard output the capture is a whole pcap file too, its header first.
void PlayTest::pcapRecordingToStandardOutput()
{
    if (!Installed("tcpdump"))
        QSKIP("tcpdump is not installed (scripts/deps.sh --tests)");
    const std::uint16_t port = FreeUdpPort();
    Program recording({QStringLiteral("--headless"), QStringLiteral("--unicast"),
                       QStringLiteral("--port"), QString::number(port), QStringLiteral("--file"),
                       QStringLiteral("-"), QStringLiteral("--format"), QStringLiteral("pcap")});
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    const QList<QByteArray> payloads = Payloads({100, 200, 300});
    QCOMPARE(SendTaken(port, payloads), payloads.size());
    recording.signal(SIGINT);
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitComplete));
    const QString path = folder.filePath(QStringLiteral("out.pcap"));
    WriteFile(path, recording.standardOutput());

    QProcess tcpdump;
    tcpdump.start(QStringLiteral("tcpdump"), {QStringLiteral("-nn"), QStringLiteral("-r"), path});
    QVERIFY(tcpdump.waitForFinished(60000));
    QCOMPARE(tcpdump.exitCode(), 0);
    const QStringList lines =
        QString::fromUtf8(tcpdump.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), payloads.size());
    for (qsizetype i = 0; i < payloads.size(); ++i)
        QVERIFY2(lines[i].endsWith(QStringLiteral("UDP, length %1").arg(payloads[i].size())),
                 qPrintable(lines[i]));
}

void PlayTest::replayKeepsPace_data()
{
    QTest::addColumn<QString>("speed");
    QTest::newRow("as recorded") << QString();
    QTest::newRow("twice as fast") << QStringLiteral("2");
    QTest::newRow("half as fast") << QStringLiteral("0.5");
}

// The bytes exact, each datagram at its recorded time from the start divided by the speed.
void PlayTest::replayKeepsPace()
{
    QFETCH(QString, speed);
    const QList<QByteArray> payloads = Payloads({1316, 1, 0, 1880, 9000, 1316, 7, 1316, 65507, 2});
    const QString path = folder.filePath(QStringLiteral("paced.pcap"));
    WriteFile(path, RawIpFile(payloads, Offsets));

    Catcher catcher;
    QStringList arguments = PlayArguments(path, catcher.port);
    if (!speed.isEmpty())
        arguments << QStringLiteral("--speed") << speed;
    Program player(arguments);
    QVERIFY(player.start());
    const QList<Arrival> arrivals = catcher.take(payloads.size());
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), int(ExitComplete));
    QCOMPARE(PayloadsOf(arrivals), payloads);
    VerifyPace(arrivals, Offsets, speed.isEmpty() ? 1 : speed.toDouble());
    QVERIFY2(player.standardError().contains(QStringLiteral("sent 10 datagrams")),
             qPrintable(player.standardError()));
}

// Each pass follows the last one at the file's mean spacing, on the same clock: no drift.
void PlayTest::loops()
{
    const QList<QByteArray> payloads = Payloads({10, 20, 30, 40, 50, 60, 70, 80, 90, 100});
    const QString path = folder.filePath(QStringLiteral("loop.pcap"));
    WriteFile(path, RawIpFile(payloads, Offsets));

    Catcher catcher;
    Program player(PlayArguments(path, catcher.port) << QStringLiteral("--loop=3"));
    QVERIFY(player.start());
    const QList<Arrival> arrivals = catcher.take(3 * payloads.size());
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), int(ExitComplete));
    QCOMPARE(PayloadsOf(arrivals), payloads + payloads + payloads);
    const std::int64_t pass = Offsets.last() + Offsets.last() / (Offsets.size() - 1);
    QList<std::int64_t> offsets;
    for (int i = 0; i < 3; ++i)
        for (const std::int64_t offset : Offsets)
            offsets.append(i * pass + offset);
    VerifyPace(arrivals, offsets, 1);
    // Nothing more comes.
    QCOMPARE(catcher.take(1, 300).size(), 0);
}

void PlayTest::linkTypes_data()
{
    QTest::addColumn<quint32>("linkType");
    QTest::addColumn<QByteArray>("linkHeader");

    const QByteArray macs = QByteArray::fromHex("01005e010101"
                                                "020000000001");
    QTest::newRow("Ethernet") << LinkEthernet << macs + QByteArray::fromHex("0800");
    QTest::newRow("Ethernet, two VLAN tags") << LinkEthernet
                                             << macs + QByteArray::fromHex("88a80064"
                                                                           "810000c8"
                                                                           "0800");
    QTest::newRow("Linux cooked") << LinkSll
                                  << QByteArray::fromHex("0000"
                                                         "0001"
                                                         "0006"
                                                         "020000000001"
                                                         "0000"
                                                         "0800");
    QTest::newRow("Linux cooked v2") << LinkSll2
                                     << QByteArray::fromHex("0800"
                                                            "0000"
                                                            "00000001"
                                                            "0001"
                                                            "00"
                                                            "06"
                                                            "020000000001"
                                                            "0000");
    const quint32 family = AF_INET; // in the capturing machine's order
    QTest::newRow("BSD loopback") << LinkNull
                                  << QByteArray(reinterpret_cast<const char *>(&family), 4);
}

// Captures the usual tools write, not just our own: the datagrams sent whole, other packets left
// out, one captured only in part refused.
void PlayTest::linkTypes()
{
    QFETCH(quint32, linkType);
    QFETCH(QByteArray, linkHeader);
    const QList<QByteArray> payloads = Payloads({1316, 40, 1316});
    const QByteArray arp = QByteArray::fromHex("0001080006040001") + QByteArray(20, '\0');
    QByteArray file = FileHeader(linkType);
    file += Record(1 * Ms, linkHeader + IpPacket(payloads[0]));
    if (linkType == LinkEthernet) // something that is not IPv4
        file += Record(2 * Ms,
                       linkHeader.left(linkHeader.size() - 2) + QByteArray::fromHex("0806") + arp);
    file += Record(3 * Ms, linkHeader + IpPacket(payloads[1]));
    // Cut by a short snapshot length: its payload is not all there.
    file += Record(4 * Ms, linkHeader + IpPacket(Payload(1000, 9)), linkHeader.size() + 28 + 96);
    file += Record(5 * Ms, linkHeader + IpPacket(payloads[2]));
    const QString path = folder.filePath(QStringLiteral("link.pcap"));
    WriteFile(path, file);

    Catcher catcher;
    Program player(PlayArguments(path, catcher.port));
    QVERIFY(player.start());
    const QList<Arrival> arrivals = catcher.take(payloads.size());
    QVERIFY(player.finish());
    QCOMPARE(PayloadsOf(arrivals), payloads);
    QCOMPARE(catcher.take(1, 200).size(), 0);
    QCOMPARE(player.exitCode(), int(ExitIncomplete));
    const QString errors = player.standardError();
    QVERIFY2(errors.contains(QStringLiteral("1 datagrams of the file were captured only in part")),
             qPrintable(errors));
    QCOMPARE(errors.contains(QStringLiteral("1 packets of the file are not IPv4 UDP datagrams")),
             linkType == LinkEthernet);
}

// A raw dump is cut into datagrams of the size asked for and paced by the rate.
void PlayTest::rawAtRate()
{
    const QByteArray dump = Payload(10 * 1316 + 100, 5);
    const QString path = folder.filePath(QStringLiteral("dump.ts"));
    WriteFile(path, dump);
    // 106,080 bits at 353,600 bit/s: 300 ms.
    Catcher catcher;
    Program player(PlayArguments(path, catcher.port)
                   << QStringLiteral("--rate") << QStringLiteral("353.6k"));
    QVERIFY(player.start());
    const QList<Arrival> arrivals = catcher.take(11);
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), int(ExitComplete));
    QCOMPARE(arrivals.size(), 11);
    QCOMPARE(arrivals.last().payload.size(), 100);
    QCOMPARE(Joined(PayloadsOf(arrivals)), dump);
    QList<std::int64_t> offsets;
    for (std::int64_t i = 0; i < 11; ++i)
        offsets.append(i * 1316 * 8 * 1000 * Ms / 353600);
    VerifyPace(arrivals, offsets, 1);
}

// SIGINT ends an endless replay at once, as a success.
void PlayTest::stoppedBySignal()
{
    const QString path = folder.filePath(QStringLiteral("endless.pcap"));
    WriteFile(path,
              RawIpFile(Payloads({100, 100, 100, 100, 100, 100, 100, 100, 100, 100}), Offsets));
    Catcher catcher;
    Program player(PlayArguments(path, catcher.port) << QStringLiteral("--loop=0"));
    QVERIFY(player.start());
    QCOMPARE(catcher.take(5).size(), 5);
    player.signal(SIGINT);
    QVERIFY(player.finishesWithin(5000));
    QCOMPARE(player.exitCode(), int(ExitComplete));
    QVERIFY2(player.standardError().contains(QStringLiteral("; stopped")),
             qPrintable(player.standardError()));
}

void PlayTest::refused_data()
{
    QTest::addColumn<QByteArray>("content"); // of the file; "(none)" for no file, "(dir)" a folder
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    const QByteArray header = FileHeader();
    QTest::newRow("no such file") << QByteArray("(none)") << QStringList() << int(ExitFileFault)
                                  << QStringLiteral("cannot read '%1': No such file or directory");
    QTest::newRow("a folder") << QByteArray("(dir)") << QStringList() << int(ExitFileFault)
                              << QStringLiteral("cannot read '%1': Is a directory");
    QTest::newRow("raw without a rate")
        << QByteArray("\x47\x40\x00\x10") << QStringList() << int(ExitUsage)
        << QStringLiteral("'%1' is not a pcap file; to send it as "
                          "a raw recording, give its --rate");
    QTest::newRow("pcap with a rate") << header << QStringList{"--rate", "1M"} << int(ExitUsage)
                                      << QStringLiteral("'%1' is a pcap file and is sent at its "
                                                        "recorded pace; --rate is for raw "
                                                        "recordings");
    QTest::newRow("pcap header cut short") << header.left(12) << QStringList() << int(ExitFileFault)
                                           << QStringLiteral("cannot read '%1': ");
    QTest::newRow("last record cut short")
        << header + Record(0, IpPacket(Payload(50, 1))) +
               Record(Ms, IpPacket(Payload(50, 2))).left(30)
        << QStringList() << int(ExitFileFault) << QStringLiteral("cannot read '%1': ");
    QTest::newRow("wireless frames")
        << FileHeader(LinkIeee80211) << QStringList() << int(ExitFileFault)
        << QStringLiteral("'%1' holds frames of link type "
                          "IEEE802_11, which cannot be replayed");
    QTest::newRow("nothing in it") << header << QStringList() << int(ExitNoData)
                                   << QStringLiteral("'%1' holds nothing to send");
    QTest::newRow("empty raw file")
        << QByteArray() << QStringList{"--rate", "1M"} << int(ExitNoData)
        << QStringLiteral("'%1' holds nothing to send");
}

// A file that cannot be replayed is refused with a message that says why, and nothing is sent
// that should not be.
void PlayTest::refused()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, extra);
    QFETCH(int, status);
    QFETCH(QString, message);
    QString path = folder.filePath(QStringLiteral("bad"));
    if (content == "(dir)")
        path = folder.path();
    else if (content != "(none)")
        WriteFile(path, content);

    Catcher catcher;
    Program player(PlayArguments(path, catcher.port) + extra);
    QVERIFY(player.start());
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), status);
    const QString errors = player.standardError();
    QVERIFY2(errors.contains(QStringLiteral("halvorn: ") + message.arg(path)), qPrintable(errors));
    // The one good record before a damaged one still goes out; nothing else does.
    const qsizetype sent = qstrcmp(QTest::currentDataTag(), "last record cut short") == 0 ? 1 : 0;
    QCOMPARE(catcher.take(2, 200).size(), sent);
}

void PlayTest::fromPipe_data()
{
    QTest::addColumn<QString>("format"); // raw, pcap, pcapng
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("status");

    QTest::newRow("raw") << "raw" << QStringList{"--rate", "10M"} << int(ExitComplete);
    QTest::newRow("pcap") << "pcap" << QStringList() << int(ExitComplete);
    QTest::newRow("pcapng") << "pcapng" << QStringList() << int(ExitComplete);
    QTest::newRow("--loop needs a file") << "pcap" << QStringList{"--loop=2"} << int(ExitUsage);
}

// A pipe is read once, from its first byte: nothing is lost to telling its format.
void PlayTest::fromPipe()
{
    QFETCH(QString, format);
    QFETCH(QStringList, extra);
    QFETCH(int, status);
    const QList<QByteArray> payloads = Payloads({1316, 1316, 1316, 1316, 1316, 100});
    const QString file = folder.filePath(QStringLiteral("source"));
    if (format == "raw") {
        WriteFile(file, Joined(payloads));
    } else {
        WriteFile(file, RawIpFile(payloads, Offsets.mid(0, payloads.size())));
        if (format == "pcapng") {
            if (!Installed("editcap"))
                QSKIP("editcap is not installed (scripts/deps.sh --tests)");
            QVERIFY(QProcess::execute(QStringLiteral("editcap"),
                                      {QStringLiteral("-F"), QStringLiteral("pcapng"), file,
                                       file + QStringLiteral(".ng")}) == 0);
            QVERIFY(QFile::rename(file + QStringLiteral(".ng"), file + QStringLiteral(".2")));
            QVERIFY(QFile::remove(file));
            QVERIFY(QFile::rename(file + QStringLiteral(".2"), file));
        }
    }
    const QString pipe = folder.filePath(QStringLiteral("pipe"));
    QFile::remove(pipe);
    QCOMPARE(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // The writer waits for the player to open the pipe; killed with the test if it never does.
    QProcess writer;
    writer.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("exec cat \"$0\" > \"$1\""), file, pipe});
    QVERIFY(writer.waitForStarted());

    Catcher catcher;
    Program player(PlayArguments(pipe, catcher.port) + extra);
    QVERIFY(player.start());
    const QList<Arrival> arrivals =
        status == int(ExitComplete) ? catcher.take(payloads.size()) : QList<Arrival>();
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), status);
    if (status != int(ExitComplete)) {
        QVERIFY2(player.standardError().contains(QStringLiteral("can be read only once")),
                 qPrintable(player.standardError()));
        writer.kill();
        writer.waitForFinished();
        return;
    }
    QVERIFY(writer.waitForFinished());
    QCOMPARE(PayloadsOf(arrivals), payloads);
    QCOMPARE(catcher.take(1, 200).size(), 0);
}

void PlayTest::damagedRecordsSkipped_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // %1: the file

    QTest::newRow("UDP length past its IPv4 packet")
        << "udp length" << int(ExitIncomplete)
        << "record 2 of '%1' is damaged (its UDP length, 158, does not fit its IP packet's 58 "
           "bytes) and was skipped\n";
    QTest::newRow("IPv4 packet longer than the record")
        << "ip length" << int(ExitIncomplete)
        << "record 2 of '%1' is damaged (its IPv4 packet is 178 bytes long, of which 78 are "
           "there) and was skipped\n";
    QTest::newRow("captured length over the length on the wire")
        << "caplen" << int(ExitIncomplete)
        << "record 2 of '%1' is damaged (its captured length, 78, is more than its length on the "
           "wire, 70) and was skipped\n";
    QTest::newRow("a datagram in three fragments, counted once")
        << "fragments" << int(ExitIncomplete)
        << "1 datagrams of the file were split into IP fragments, which are not put together "
           "again, and could not be sent\n";
    QTest::newRow("a snapshot shorter than the IPv4 header")
        << "snapshot" << int(ExitIncomplete)
        << "1 datagrams of the file were captured only in part and could not be sent\n";
}

// A record whose lengths disagree is skipped, named by its number, and the replay goes on: the
// sound records after it are sent.
void PlayTest::damagedRecordsSkipped()
{
    QFETCH(QString, damage);
    QFETCH(int, status);
    QFETCH(QString, message);
    const QList<QByteArray> payloads = Payloads({50, 60, 70});
    QByteArray file = FileHeader();
    file += Record(0, IpPacket(payloads[0]));
    QByteArray bad = IpPacket(Payload(50, 9));
    const auto setBe16 = [&bad](int at, int value) {
        bad[at] = static_cast<char>(value >> 8);
        bad[at + 1] = static_cast<char>(value & 0xFF);
    };
    if (damage == "udp length") {
        setBe16(24, 158);
        file += Record(Ms, bad);
    } else if (damage == "ip length") {
        setBe16(2, 178);
        file += Record(Ms, bad);
    } else if (damage == "caplen") {
        QByteArray record = Record(Ms, bad);
        const std::uint32_t onWire = 70;
        std::memcpy(record.data() + 12, &onWire, sizeof onWire);
        file += record;
    } else if (damage == "fragments") {
        // One datagram's three fragments, at offsets of 0, 24 and 48 bytes.
        setBe16(4, 0x1234);
        for (const int offset : {0, 3, 6}) {
            QByteArray piece = bad;
            piece[6] = static_cast<char>(offset < 6 ? 0x20 : 0);
            piece[7] = static_cast<char>(offset);
            file += Record(Ms, piece);
        }
    } else if (damage == "snapshot") {
        file += Record(Ms, bad, 10);
    }
    file += Record(2 * Ms, IpPacket(payloads[1]));
    file += Record(3 * Ms, IpPacket(payloads[2]));
    const QString path = folder.filePath(QStringLiteral("damaged.pcap"));
    WriteFile(path, file);

    Catcher catcher;
    Program player(PlayArguments(path, catcher.port));
    QVERIFY(player.start());
    const QList<Arrival> arrivals = catcher.take(payloads.size());
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), status);
    QCOMPARE(PayloadsOf(arrivals), payloads);
    QCOMPARE(catcher.take(1, 200).size(), 0);
    const QString errors = player.standardError();
    QVERIFY2(errors.contains(QStringLiteral("halvorn: ") + message.arg(path)), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("sent 3 datagrams")), qPrintable(errors));
}

// Recorded as pcap, replayed, recorded again: the second recording holds the same bytes with the
// same spacing.
void PlayTest::replayIntoRecording()
{
    if (!Installed("tshark"))
        QSKIP("tshark is not installed (scripts/deps.sh --tests)");
    // No empty datagram: a recording keeps only datagrams with a payload, in either format.
    const QList<QByteArray> payloads =
        Payloads({1316, 1316, 1, 1880, 1316, 2, 1316, 1316, 5, 1316});
    const QString original = folder.filePath(QStringLiteral("original.pcap"));
    WriteFile(original, RawIpFile(payloads, Offsets));

    const QString copy = folder.filePath(QStringLiteral("copy.pcap"));
    const std::uint16_t port = FreeUdpPort();
    Program recording({QStringLiteral("--headless"), QStringLiteral("--unicast"),
                       QStringLiteral("--port"), QString::number(port), QStringLiteral("--file"),
                       copy, QStringLiteral("--format"), QStringLiteral("pcap")});
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    Program player(PlayArguments(original, port));
    QVERIFY(player.start());
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), int(ExitComplete));
    WaitUntilTaken(port);
    recording.signal(SIGINT);
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitComplete));

    const std::optional<QList<TsharkRow>> rows = ReadWithTshark(copy);
    QVERIFY(rows);
    QList<Arrival> arrivals;
    for (const TsharkRow &row : *rows) {
        QCOMPARE(row.destination, QStringLiteral("127.0.0.1"));
        QCOMPARE(row.destinationPort, port);
        arrivals.append({row.payload, row.ns});
    }
    QCOMPARE(PayloadsOf(arrivals), payloads);
    VerifyPace(arrivals, Offsets, 1);
}

// The IPv6 and UDP headers and the payload of a datagram from [2001:db8::7]:4000 to
// [ff3e::8000:1]:5000, its checksum computed.
QByteArray Ipv6Packet(const QByteArray &payload)
{
    DatagramRecord record;
    record.sourceAddress = *AddressFromText("2001:db8::7");
    record.destinationAddress = *AddressFromText("ff3e::8000:1");
    record.sourcePort = 4000;
    record.destinationPort = 5000;
    record.length = static_cast<std::uint32_t>(payload.size());
    const std::span<const char> bytes(payload.constData(), std::size_t(payload.size()));
    return Bytes(PcapRecordPrefix(record, bytes)).mid(PcapRecordHeaderSize) + payload;
}

// Records of both families in one file go to one IPv6 destination, with the hop limit asked
// for; an extension header before the UDP header is stepped over.
void PlayTest::ipv6Records()
{
    const QList<QByteArray> payloads = Payloads({1316, 40, 1316, 7});
    QByteArray withOptions = Ipv6Packet(payloads[2]);
    // A hop-by-hop header of 8 bytes (next header UDP, a PadN option) after the fixed header.
    withOptions.insert(Ipv6HeaderSize, QByteArray::fromHex("1100010400000000"));
    withOptions[6] = 0;
    const int length = (quint8(withOptions[4]) << 8 | quint8(withOptions[5])) + 8;
    withOptions[4] = char(length >> 8);
    withOptions[5] = char(length & 0xFF);
    QByteArray file = FileHeader();
    file += Record(1 * Ms, IpPacket(payloads[0]));
    file += Record(2 * Ms, Ipv6Packet(payloads[1]));
    file += Record(3 * Ms, withOptions);
    file += Record(4 * Ms, Ipv6Packet(payloads[3]));
    const QString path = folder.filePath(QStringLiteral("both.pcap"));
    WriteFile(path, file);

    Catcher catcher(true);
    Program player({QStringLiteral("--play"), path, QStringLiteral("--to"),
                    QStringLiteral("[::1]:%1").arg(catcher.port), QStringLiteral("--ttl=3")});
    QVERIFY(player.start());
    const QList<Arrival> arrivals = catcher.take(payloads.size());
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), int(ExitComplete));
    QCOMPARE(PayloadsOf(arrivals), payloads);
    for (const Arrival &arrival : arrivals)
        QCOMPARE(arrival.hopLimit, 3);
    QVERIFY2(player.standardError().contains(QStringLiteral("to [::1]:%1").arg(catcher.port)),
             qPrintable(player.standardError()));
}

// A damaged RTP stream recorded in pcap format: the continuity errors Halvorn tells are the ones
// tshark's MPEG-TS dissector flags, and the datagrams it says were missing are the ones tshark's
// RTP stream analysis finds lost.
void PlayTest::damageCountedAsTsharkCountsIt()
{
    if (!Installed("tshark"))
        QSKIP("tshark is not installed (scripts/deps.sh --tests)");
    streamgen::EncoderRun run;
    run.datagrams = 600;
    run.rtp = true;
    // Not across the wrap: tshark 4.0 counts 65,536 fewer lost there.
    run.firstSequence = 1000;
    run.dropped = streamgen::EncoderRun::Every(41, 7, 14);
    run.packetLost = streamgen::EncoderRun::Every(53, 20, 10);
    QList<QByteArray> payloads;
    for (const std::string &datagram : run.arriving())
        payloads.append(QByteArray(datagram.data(), static_cast<qsizetype>(datagram.size())));

    const QString path = folder.filePath(QStringLiteral("recorded-damage.pcap"));
    const std::uint16_t port = FreeUdpPort();
    Program recording({QStringLiteral("--headless"), QStringLiteral("--unicast"),
                       QStringLiteral("--port"), QString::number(port), QStringLiteral("--file"),
                       path, QStringLiteral("--format"), QStringLiteral("pcap")});
    QVERIFY(recording.start());
    QVERIFY(recording.waitUntilBound(port));
    // One sending socket: one encoder.
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from = LoopbackAddress(0);
    QCOMPARE(bind(sender, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    const sockaddr_in to = LoopbackAddress(port);
    QCOMPARE(SendTaken(port, payloads,
                       [&](const QList<QByteArray> &group) { return SendOn(sender, to, group); }),
             payloads.size());
    close(sender);
    recording.signal(SIGINT);
    QVERIFY(recording.finish());
    QCOMPARE(recording.exitCode(), int(ExitStreamDamaged));
    const QString errors = recording.standardError();
    // Each lost datagram breaks the counters once, and so does each lost packet.
    QVERIFY2(errors.contains(QStringLiteral(" 14 datagrams were missing from the stream")),
             qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral(" 24 continuity errors on the only PID")),
             qPrintable(errors));

    const QStringList decodeAsRtp = {QStringLiteral("-r"), path, QStringLiteral("-d"),
                                     QStringLiteral("udp.port==%1,rtp").arg(port)};
    QProcess drops;
    drops.start(QStringLiteral("tshark"),
                decodeAsRtp + QStringList{QStringLiteral("-Y"), QStringLiteral("mp2t.cc.drop"),
                                          QStringLiteral("-T"), QStringLiteral("fields"),
                                          QStringLiteral("-e"), QStringLiteral("mp2t.cc.drop")});
    QVERIFY(drops.waitForFinished(60000));
    QCOMPARE(drops.exitCode(), 0);
    int flagged = 0;
    for (const QByteArray &line : drops.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            flagged += static_cast<int>(line.split(',').size());
    QCOMPARE(flagged, 24);

    QProcess streams;
    streams.start(QStringLiteral("tshark"),
                  decodeAsRtp + QStringList{QStringLiteral("-q"), QStringLiteral("-z"),
                                            QStringLiteral("rtp,streams")});
    QVERIFY(streams.waitForFinished(60000));
    QCOMPARE(streams.exitCode(), 0);
    const QString table = QString::fromUtf8(streams.readAllStandardOutput());
    // One stream: "... 0x1234ABCD MPEG-II streams 586 14 (2.3%) ..."
    const QStringList rows = table.split(u'\n').filter(QStringLiteral("0x1234ABCD"));
    QCOMPARE(rows.size(), 1);
    const QStringList columns = rows[0].split(u' ', Qt::SkipEmptyParts);
    const qsizetype lost = columns.indexOf(QStringLiteral("streams")) + 2;
    QVERIFY2(lost > 1 && lost < columns.size(), qPrintable(rows[0]));
    QCOMPARE(columns[lost - 1].toInt(), payloads.size());
    QCOMPARE(columns[lost].toInt(), 14);
}

// A datagram that IPv6 carries but IPv4 cannot is left out and told; the replay goes on.
void PlayTest::tooLongForIpv4()
{
    const QList<QByteArray> payloads = Payloads({1316, 40});
    QByteArray file = FileHeader();
    // Room in each record for the whole of the long datagram.
    const std::uint32_t snapshot = 262144;
    std::memcpy(file.data() + 16, &snapshot, sizeof snapshot);
    file += Record(1 * Ms, IpPacket(payloads[0]));
    file += Record(2 * Ms, Ipv6Packet(Payload(65508, 3)));
    file += Record(3 * Ms, IpPacket(payloads[1]));
    const QString path = folder.filePath(QStringLiteral("long.pcap"));
    WriteFile(path, file);

    Catcher catcher;
    Program player(PlayArguments(path, catcher.port));
    QVERIFY(player.start());
    const QList<Arrival> arrivals = catcher.take(payloads.size());
    QVERIFY(player.finish());
    QCOMPARE(player.exitCode(), int(ExitIncomplete));
    QCOMPARE(PayloadsOf(arrivals), payloads);
    const QString errors = player.standardError();
    QVERIFY2(errors.contains(QStringLiteral("halvorn: 1 datagrams of the file are too long to send "
                                            "to 127.0.0.1:%1 and were left out")
                                 .arg(catcher.port)),
             qPrintable(errors));
}

QTEST_GUILESS_MAIN(PlayTest)
#include "tst_play.moc"
