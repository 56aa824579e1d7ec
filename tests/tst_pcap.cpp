// The pcap format a recording writes, read back by readers that are not ours: tcpdump and tshark.

#include "filetools.h"
#include "record/pcapformat.h"
#include "udptools.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>

#include <cstring>
#include <span>

using namespace halvorn;

namespace {

// The record's length and the payload's size must agree. MakeSample sets both from one number, and
// later changes to a payload replace bytes without resizing it.
struct Sample
{
    DatagramRecord packet;
    QByteArray payload;
};

// Only for literals known to be valid addresses, since the result is dereferenced without a test.
IpAddress Address(const char *text)
{
    return *AddressFromText(text);
}

// The one size gives both the payload and the record's length, so that a sample cannot contradict
// itself.
Sample MakeSample(std::int64_t receivedNs, const char *from, std::uint16_t fromPort, const char *to,
                  std::uint16_t toPort, int size, int seed)
{
    Sample sample;
    sample.payload = Payload(size, seed);
    sample.packet.receivedNs = receivedNs;
    sample.packet.sourceAddress = Address(from);
    sample.packet.sourcePort = fromPort;
    sample.packet.destinationAddress = Address(to);
    sample.packet.destinationPort = toPort;
    sample.packet.length = static_cast<std::uint32_t>(size);
    return sample;
}

// The edges of every field: empty and largest payloads, the first and last nanosecond of a
// second, the lowest and highest ports, a group and a unicast destination.
QList<Sample> Samples()
{
    // The second and third times are 2 ns apart across a second's boundary. Cut to microseconds
    // they would end in .999999 and .000000, so any loss of precision shows in the readers'
    // output.
    return {
        MakeSample(1700000000123456789, "192.0.2.7", 1234, "239.1.2.3", 5000, 1316, 1),
        MakeSample(1700000000999999999, "192.0.2.7", 1234, "239.1.2.3", 5000, 1880, 2),
        MakeSample(1700000001000000001, "127.0.0.1", 65535, "127.0.0.1", 1, 0, 3),
        MakeSample(1700000002000000000, "198.51.100.200", 1, "255.255.255.255", 65535, 1, 4),
    };
}

// Takes anything with data() and size(). The size is used as a count of bytes, so the elements
// must be one byte wide.
QByteArray Bytes(const auto &array)
{
    return QByteArray(reinterpret_cast<const char *>(array.data()),
                      static_cast<qsizetype>(array.size()));
}

// Both families in one file, with the edges of IPv6's UDP checksum: an odd length, an empty
// payload, and a payload whose checksum comes out as 0 and must be written as 0xFFFF.
QList<Sample> BothFamilies()
{
    // The sample to be adjusted must stay last: it is fetched with last() below, and
    // bothFamiliesByTshark expects 0xffff at the last index.
    QList<Sample> samples = {
        MakeSample(1700000000123456789, "192.0.2.7", 1234, "239.1.2.3", 5000, 1316, 1),
        MakeSample(1700000000223456789, "2001:db8::7", 1234, "ff3e::8000:1", 5000, 1316, 2),
        MakeSample(1700000000323456789, "2001:db8::7", 1234, "ff3e::8000:1", 5000, 1881, 3),
        MakeSample(1700000000423456789, "::1", 65535, "::1", 1, 0, 4),
        MakeSample(1700000000523456789, "198.51.100.200", 1, "127.0.0.1", 65535, 1, 5),
        MakeSample(1700000000623456789, "fe80::1", 40000, "ff02::1234", 5000, 2, 6),
    };
    // Two zero bytes sum to nothing; putting the checksum they give in their place makes the
    // sum all ones, whose complement is 0.
    Sample &zeroSum = samples.last();
    // The payload has to be zero before the checksum is taken, or its old bytes would be counted
    // in the sum.
    zeroSum.payload.fill('\0');
    // With these addresses and ports, a length of 10 counted twice and protocol 17, the words add
    // up to 0x2bfa4, which folds to 0xbfa6. The checksum is its complement, 0x4059. With that as
    // the payload the sum is 0xbfa6 + 0x4059 = 0xffff, whose complement is 0. Changing an address
    // or port needs no new constant, because the value is computed here.
    const std::uint16_t checksum = Udp6Checksum(
        zeroSum.packet.sourceAddress, zeroSum.packet.destinationAddress, zeroSum.packet.sourcePort,
        zeroSum.packet.destinationPort, {zeroSum.payload.constData(), 2});
    // Copied as it lies in memory, without a byte swap, so the value must already be in network
    // order. The payload keeps its two bytes, which keeps the length used in the sum true.
    std::memcpy(zeroSum.payload.data(), &checksum, sizeof checksum);
    return samples;
}

// Builds the capture in memory: the file header once, then for each sample its prefix directly
// followed by its payload. No samples gives the header alone.
QByteArray PcapFile(const QList<Sample> &samples)
{
    QByteArray file = Bytes(PcapFileHeader());
    for (const Sample &sample : samples) {
        // A view of the sample's bytes, not a copy. The prefix needs them because the UDP checksum
        // of IPv6 covers the payload.
        const std::span<const char> payload(sample.payload.constData(),
                                            static_cast<std::size_t>(sample.payload.size()));
        file += Bytes(PcapRecordPrefix(sample.packet, payload)) + sample.payload;
    }
    return file;
}

// The fraction is padded with zeros to nine digits: 1700000001000000001 gives
// "1700000001.000000001", where unpadded digits would read as a tenth of a second. Meant for times
// that are not negative.
QString TimeText(std::int64_t ns)
{
    return QStringLiteral("%1.%2").arg(ns / 1000000000).arg(ns % 1000000000, 9, 10, QChar('0'));
}

// The readers' spelling of an address is compared with this text, so AddressText has to shorten
// IPv6 as they do, for example "2001:db8::7".
QString Text(const IpAddress &address)
{
    return QString::fromStdString(AddressText(address));
}

struct Run
{
    int exitCode = -1;
    QString output, errors;
};

// Runs a reader; an empty result's exitCode stays -1 when it could not be started.
Run RunReader(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    Run run;
    // A reader that takes over a minute also leaves through here with -1, which fails the
    // comparison with 0. The child is killed when the QProcess is destroyed.
    if (!process.waitForFinished(60000))
        return run;
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Searches the PATH. The tests use it to skip when a reader is absent, which RunReader's -1 would
// turn into a failure.
bool Installed(const char *program)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

} // namespace

// The reader tests share one course: build samples, write them as a file at path, run the reader
// on it, then compare its output line by line with the same samples. The checksum test needs
// neither file nor reader.
class PcapTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void readByTcpdump();
    void readByTshark();
    void bothFamiliesByTcpdump();
    void bothFamiliesByTshark();
    void emptyCaptureIsValid();
    void checksum_data();
    void checksum();

private:
    // One folder serves all tests and is removed with the object.
    QTemporaryDir folder;
    QString path;
};

// Qt Test calls this before every test function and every data row. The path is the same each
// time, so each reader test writes its own capture before reading.
void PcapTest::init()
{
    QVERIFY(folder.isValid());
    path = folder.filePath(QStringLiteral("capture.pcap"));
}

void PcapTest::readByTcpdump()
{
    if (!Installed("tcpdump"))
        QSKIP("tcpdump is not installed (scripts/deps.sh --tests)");
    const QList<Sample> samples = Samples();
    WriteFile(path, PcapFile(samples));

    // The expected text depends on these options: -nn leaves addresses and ports as numbers, -tt
    // prints seconds since the epoch, and --nano shows all nine digits of the fraction instead of
    // six.
    const Run run = RunReader(QStringLiteral("tcpdump"),
                              {QStringLiteral("-nn"), QStringLiteral("-tt"),
                               QStringLiteral("--nano"), QStringLiteral("-r"), path});
    QCOMPARE(run.exitCode, 0);
    // tcpdump names the link type on standard error. RAW means that each packet begins with its IP
    // header, with no Ethernet header before it.
    QVERIFY2(run.errors.contains(QStringLiteral("link-type RAW")), qPrintable(run.errors));
    QVERIFY2(!run.errors.contains(QStringLiteral("truncated")), qPrintable(run.errors));
    const QStringList lines = run.output.split('\n', Qt::SkipEmptyParts);
    // Checked before the loop, which indexes the lines by sample.
    QCOMPARE(lines.size(), samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i) {
        const DatagramRecord &packet = samples[i].packet;
        // The first sample should read "1700000000.123456789 IP 192.0.2.7.1234 > 239.1.2.3.5000:
        // UDP, length 1316".
        QCOMPARE(lines[i], QStringLiteral("%1 IP %2.%3 > %4.%5: UDP, length %6")
                               .arg(TimeText(packet.receivedNs), Text(packet.sourceAddress))
                               .arg(packet.sourcePort)
                               .arg(Text(packet.destinationAddress))
                               .arg(packet.destinationPort)
                               .arg(packet.length));
    }
}

// tshark checks the IPv4 checksum and shows the payload's bytes, which tcpdump's summary does not.
void PcapTest::readByTshark()
{
    if (!Installed("tshark"))
        QSKIP("tshark is not installed (scripts/deps.sh --tests)");
    const QList<Sample> samples = Samples();
    WriteFile(path, PcapFile(samples));

    // The order here is the order of the columns, and the checks below use it by index.
    const QStringList fields = {
        QStringLiteral("frame.time_epoch"), QStringLiteral("ip.src"),
        QStringLiteral("ip.dst"),           QStringLiteral("udp.srcport"),
        QStringLiteral("udp.dstport"),      QStringLiteral("ip.checksum.status"),
        QStringLiteral("udp.payload"),      QStringLiteral("_ws.malformed")};
    // tshark does not verify the IPv4 header checksum by default; without this preference the
    // status would not say "Good".
    QStringList arguments = {QStringLiteral("-r"), path,
                             QStringLiteral("-o"), QStringLiteral("ip.check_checksum:TRUE"),
                             QStringLiteral("-T"), QStringLiteral("fields")};
    for (const QString &field : fields)
        arguments << QStringLiteral("-e") << field;
    const Run run = RunReader(QStringLiteral("tshark"), arguments);
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = run.output.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i) {
        const DatagramRecord &packet = samples[i].packet;
        // Empty parts are kept on purpose: the sample without payload has an empty column, and
        // dropping it would shift the ones after it.
        const QStringList values = lines[i].split('\t');
        QCOMPARE(values.size(), fields.size());
        QCOMPARE(values[0], TimeText(packet.receivedNs));
        QCOMPARE(values[1], Text(packet.sourceAddress));
        QCOMPARE(values[2], Text(packet.destinationAddress));
        QCOMPARE(values[3].toUInt(), packet.sourcePort);
        QCOMPARE(values[4].toUInt(), packet.destinationPort);
        QCOMPARE(values[5], QStringLiteral("1")); // "Good"
        QCOMPARE(values[6].toLatin1(), samples[i].payload.toHex());
        QCOMPARE(values[7], QString()); // nothing malformed
    }
}

void PcapTest::bothFamiliesByTcpdump()
{
    if (!Installed("tcpdump"))
        QSKIP("tcpdump is not installed (scripts/deps.sh --tests)");
    const QList<Sample> samples = BothFamilies();
    WriteFile(path, PcapFile(samples));

    const Run run = RunReader(QStringLiteral("tcpdump"),
                              {QStringLiteral("-nn"), QStringLiteral("-tt"),
                               QStringLiteral("--nano"), QStringLiteral("-r"), path});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(!run.errors.contains(QStringLiteral("truncated")), qPrintable(run.errors));
    const QStringList lines = run.output.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i) {
        const DatagramRecord &packet = samples[i].packet;
        // The family changes only the word before the addresses: the fourth sample should read
        // "1700000000.423456789 IP6 ::1.65535 > ::1.1: UDP, length 0".
        QCOMPARE(lines[i],
                 QStringLiteral("%1 %2 %3.%4 > %5.%6: UDP, length %7")
                     .arg(TimeText(packet.receivedNs), packet.sourceAddress.isIpv4() ? "IP" : "IP6",
                          Text(packet.sourceAddress))
                     .arg(packet.sourcePort)
                     .arg(Text(packet.destinationAddress))
                     .arg(packet.destinationPort)
                     .arg(samples[i].payload.size()));
    }
}

// tshark checks every IPv6 datagram's UDP checksum (and the IPv4 header checksums) when told to.
void PcapTest::bothFamiliesByTshark()
{
    if (!Installed("tshark"))
        QSKIP("tshark is not installed (scripts/deps.sh --tests)");
    const QList<Sample> samples = BothFamilies();
    WriteFile(path, PcapFile(samples));

    // Each family has its own address fields, and tshark leaves the other family's empty. Both are
    // asked for, so that every line has the same columns.
    const QStringList fields = {QStringLiteral("ip.version"),
                                QStringLiteral("ip.src"),
                                QStringLiteral("ipv6.src"),
                                QStringLiteral("ipv6.dst"),
                                QStringLiteral("udp.srcport"),
                                QStringLiteral("udp.dstport"),
                                QStringLiteral("ip.checksum.status"),
                                QStringLiteral("udp.checksum"),
                                QStringLiteral("udp.checksum.status"),
                                QStringLiteral("udp.payload"),
                                QStringLiteral("_ws.malformed")};
    // Verifying UDP checksums is off by default too, so it has to be turned on beside the IPv4
    // one.
    QStringList arguments = {QStringLiteral("-r"), path,
                             QStringLiteral("-o"), QStringLiteral("ip.check_checksum:TRUE"),
                             QStringLiteral("-o"), QStringLiteral("udp.check_checksum:TRUE"),
                             QStringLiteral("-T"), QStringLiteral("fields")};
    for (const QString &field : fields)
        arguments << QStringLiteral("-e") << field;
    const Run run = RunReader(QStringLiteral("tshark"), arguments);
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = run.output.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i) {
        const DatagramRecord &packet = samples[i].packet;
        // The source address decides for the whole packet, as no sample mixes families.
        const bool ipv4 = packet.sourceAddress.isIpv4();
        const QStringList values = lines[i].split('\t');
        QCOMPARE(values.size(), fields.size());
        QCOMPARE(values[0], ipv4 ? QStringLiteral("4") : QStringLiteral("6"));
        QCOMPARE(values[1], ipv4 ? Text(packet.sourceAddress) : QString());
        QCOMPARE(values[2], ipv4 ? QString() : Text(packet.sourceAddress));
        QCOMPARE(values[3], ipv4 ? QString() : Text(packet.destinationAddress));
        QCOMPARE(values[4].toUInt(), packet.sourcePort);
        QCOMPARE(values[5].toUInt(), packet.destinationPort);
        // IPv6 has no header checksum, so its column must be empty.
        QCOMPARE(values[6], ipv4 ? QStringLiteral("1") : QString()); // "Good"
        // IPv4 leaves it uncomputed; IPv6 computes it, all ones where the sum gives 0.
        if (ipv4)
            QCOMPARE(values[7], QStringLiteral("0x0000"));
        else if (i == samples.size() - 1)
            QCOMPARE(values[7], QStringLiteral("0xffff"));
        // Over IPv4 a UDP checksum of zero means that none was sent, so there is nothing to call
        // good. Over IPv6 this status is what verifies the samples whose checksum is not spelled
        // out above.
        if (!ipv4)
            QCOMPARE(values[8], QStringLiteral("1")); // "Good"
        QCOMPARE(values[9].toLatin1(), samples[i].payload.toHex());
        QCOMPARE(values[10], QString()); // nothing malformed
    }
}

// A capture that is stopped before any datagram still leaves a file every reader opens.
void PcapTest::emptyCaptureIsValid()
{
    if (!Installed("tcpdump"))
        QSKIP("tcpdump is not installed (scripts/deps.sh --tests)");
    // The empty list leaves only the file header, which already carries the link type checked
    // below.
    WriteFile(path, PcapFile({}));
    const Run run = RunReader(QStringLiteral("tcpdump"), {QStringLiteral("-r"), path});
    QCOMPARE(run.exitCode, 0);
    // No packets means no lines on standard output.
    QCOMPARE(run.output, QString());
    QVERIFY2(run.errors.contains(QStringLiteral("link-type RAW")), qPrintable(run.errors));
}

// The expected value is the complement of the folded sum. For the odd length, 0xddf2 + 0xff00 =
// 0x1dcf2 folds to 0xdcf3, whose complement is 0x230c.
void PcapTest::checksum_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint16>("expected"); // as a number, network order read big-endian

    // The worked example of RFC 1071: the sum is 0xddf2.
    QTest::newRow("RFC 1071") << QByteArray::fromHex("0001f203f4f5f6f7") << quint16(0x220d);
    // An odd length counts the last byte as the high half of a word.
    QTest::newRow("odd length") << QByteArray::fromHex("0001f203f4f5f6f7ff") << quint16(0x230c);
    // Carries that need more than one fold.
    QTest::newRow("all ones") << QByteArray(64, '\xff') << quint16(0x0000);
    // The sum of nothing is 0, and its complement is all ones.
    QTest::newRow("empty") << QByteArray() << quint16(0xffff);
}

void PcapTest::checksum()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint16, expected);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    // The result comes in network order, ready to be copied into a header. ntohs turns it into the
    // number in the table, whatever the byte order of the machine.
    QCOMPARE(ntohs(InternetChecksum({data, static_cast<std::size_t>(bytes.size())})), expected);
}

// A QCoreApplication is enough: the tests use files and processes, but no window.
QTEST_GUILESS_MAIN(PcapTest)
#include "tst_pcap.moc"
