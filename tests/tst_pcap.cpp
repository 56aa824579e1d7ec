// The pcap format a recording writes, read back by readers that are not ours: tcpdump and tshark.

#include "filetools.h"
#include "record/pcapformat.h"
#include "udptools.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>

using namespace halvorn;

namespace {

struct Sample
{
    DatagramRecord packet;
    QByteArray payload;
};

std::uint32_t Address(const char *text)
{
    return inet_addr(text);
}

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
    return {
        MakeSample(1700000000123456789, "192.0.2.7", 1234, "239.1.2.3", 5000, 1316, 1),
        MakeSample(1700000000999999999, "192.0.2.7", 1234, "239.1.2.3", 5000, 1880, 2),
        MakeSample(1700000001000000001, "127.0.0.1", 65535, "127.0.0.1", 1, 0, 3),
        MakeSample(1700000002000000000, "198.51.100.200", 1, "255.255.255.255", 65535, 1, 4),
    };
}

QByteArray Bytes(const auto &array)
{
    return QByteArray(reinterpret_cast<const char *>(array.data()),
                      static_cast<qsizetype>(array.size()));
}

QByteArray PcapFile(const QList<Sample> &samples)
{
    QByteArray file = Bytes(PcapFileHeader());
    for (const Sample &sample : samples)
        file += Bytes(PcapRecordPrefix(sample.packet)) + sample.payload;
    return file;
}

QString TimeText(std::int64_t ns)
{
    return QStringLiteral("%1.%2").arg(ns / 1000000000).arg(ns % 1000000000, 9, 10, QChar('0'));
}

QString AddressText(std::uint32_t address)
{
    in_addr in{address};
    return QString::fromLatin1(inet_ntoa(in));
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
    if (!process.waitForFinished(60000))
        return run;
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

bool Installed(const char *program)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

} // namespace

class PcapTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void readByTcpdump();
    void readByTshark();
    void emptyCaptureIsValid();
    void checksum_data();
    void checksum();

private:
    QTemporaryDir folder;
    QString path;
};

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

    const Run run = RunReader(QStringLiteral("tcpdump"),
                              {QStringLiteral("-nn"), QStringLiteral("-tt"),
                               QStringLiteral("--nano"), QStringLiteral("-r"), path});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.errors.contains(QStringLiteral("link-type RAW")), qPrintable(run.errors));
    QVERIFY2(!run.errors.contains(QStringLiteral("truncated")), qPrintable(run.errors));
    const QStringList lines = run.output.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i) {
        const DatagramRecord &packet = samples[i].packet;
        QCOMPARE(lines[i], QStringLiteral("%1 IP %2.%3 > %4.%5: UDP, length %6")
                               .arg(TimeText(packet.receivedNs), AddressText(packet.sourceAddress))
                               .arg(packet.sourcePort)
                               .arg(AddressText(packet.destinationAddress))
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

    const QStringList fields = {
        QStringLiteral("frame.time_epoch"), QStringLiteral("ip.src"),
        QStringLiteral("ip.dst"),           QStringLiteral("udp.srcport"),
        QStringLiteral("udp.dstport"),      QStringLiteral("ip.checksum.status"),
        QStringLiteral("udp.payload"),      QStringLiteral("_ws.malformed")};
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
        const QStringList values = lines[i].split('\t');
        QCOMPARE(values.size(), fields.size());
        QCOMPARE(values[0], TimeText(packet.receivedNs));
        QCOMPARE(values[1], AddressText(packet.sourceAddress));
        QCOMPARE(values[2], AddressText(packet.destinationAddress));
        QCOMPARE(values[3].toUInt(), packet.sourcePort);
        QCOMPARE(values[4].toUInt(), packet.destinationPort);
        QCOMPARE(values[5], QStringLiteral("1")); // "Good"
        QCOMPARE(values[6].toLatin1(), samples[i].payload.toHex());
        QCOMPARE(values[7], QString()); // nothing malformed
    }
}

// A capture that is stopped before any datagram still leaves a file every reader opens.
void PcapTest::emptyCaptureIsValid()
{
    if (!Installed("tcpdump"))
        QSKIP("tcpdump is not installed (scripts/deps.sh --tests)");
    WriteFile(path, PcapFile({}));
    const Run run = RunReader(QStringLiteral("tcpdump"), {QStringLiteral("-r"), path});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.output, QString());
    QVERIFY2(run.errors.contains(QStringLiteral("link-type RAW")), qPrintable(run.errors));
}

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
    QTest::newRow("empty") << QByteArray() << quint16(0xffff);
}

void PcapTest::checksum()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint16, expected);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    QCOMPARE(ntohs(InternetChecksum({data, static_cast<std::size_t>(bytes.size())})), expected);
}

QTEST_GUILESS_MAIN(PcapTest)
#include "tst_pcap.moc"
