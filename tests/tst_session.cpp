// The capture core on its own: a real socket on 127.0.0.1, real files, the session's threads.

#include "capture/capturesession.h"
#include "capture/endtext.h"
#include "capture/mergeddrain.h"
#include "filetools.h"
#include "gate.h"
#include "net/udpreceiver.h"
#include "stream/streamcheck.h"
#include "streamgen.h"
#include "udptools.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace halvorn;

namespace {

// Keeps copies of what the writing thread was handed.
class Collector : public DatagramObserver
{
public:
    void observe(std::span<const Datagram> batch) override
    {
        for (const Datagram &datagram : batch) {
            records.push_back(datagram.record);
            payloads.append(QByteArray(datagram.payload.data(),
                                       static_cast<qsizetype>(datagram.payload.size())));
        }
    }
    std::vector<DatagramRecord> records;
    QList<QByteArray> payloads;
};

std::int64_t WallClockNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The capture's socket in each test, closed after it.
UdpReceiver Receiver;

// A unicast socket on a free port, as a capture opens it.
std::uint16_t OpenCaptureSocket(UdpReceiver &receiver = Receiver)
{
    ReceiverSettings settings;
    settings.multicast = false;
    const std::uint16_t port = FreeUdpPort();
    settings.port = port;
    return receiver.open(settings, [](const std::string &, int) {}) ? port : 0;
}

// Room for everything a test queues while the receiver is held, where the process may take it.
bool ForceReceiveQueue(int bytes)
{
    return setsockopt(Receiver.descriptor(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
}

} // namespace

class SessionTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { Receiver.close(); }

    void bufferKeepsDatagramsWhole_data();
    void bufferKeepsDatagramsWhole();
    void recordsTellSenderDestinationAndTime();
    void stopKeepsEverythingReceivedBeforeIt();
    void stopTimeEndsCaptureByItself();
    void writesWhatArrivedWhileRunning();
    void queueLossSaysHowToRaiseTheLimit_data();
    void queueLossSaysHowToRaiseTheLimit();
    void mergedDrainTakesOldestFirst();
    void mergedDrainKeepsTheFirstCopyAcrossPieces();
    void mergedDrainWaitsForThePathBehind();
    void mergedCaptureWritesEveryNumberOnce();
};

void SessionTest::bufferKeepsDatagramsWhole_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("takeLimit");

    // Entries that end exactly at the end of the ring, that leave a tail too short for a record,
    // and that leave a tail with room for the wrap mark only.
    QTest::newRow("exact fit") << 4096 << QList<int>{992, 992, 992, 992, 992, 992} << 1;
    QTest::newRow("short tail") << 4000 << QList<int>{1000, 1000, 1000, 7, 1000, 1} << 4000;
    QTest::newRow("mixed sizes") << 5000 << QList<int>{1, 1880, 17, 1316, 188, 1880, 3} << 2000;
}

void SessionTest::bufferKeepsDatagramsWhole()
{
    QFETCH(int, capacity);
    QFETCH(QList<int>, sizes);
    QFETCH(int, takeLimit);

    RecordBuffer buffer(static_cast<std::size_t>(capacity));
    const QList<QByteArray> payloads = Payloads(sizes);
    QList<QByteArray> taken;
    // Three rounds, so the entries land at every offset of the ring and wrap around it.
    for (int round = 0; round < 3; ++round) {
        int pushed = 0;
        for (int i = 0; i < payloads.size(); ++i) {
            DatagramRecord record;
            record.sourcePort = static_cast<std::uint16_t>(i);
            while (
                !buffer.push(record, {payloads[i].constData(), std::size_t(payloads[i].size())})) {
                std::vector<Datagram> out;
                const std::size_t bytes = buffer.take(static_cast<std::size_t>(takeLimit), out);
                QVERIFY2(!out.empty(), "a datagram that fits an empty ring was refused");
                for (const Datagram &datagram : out) {
                    QCOMPARE(datagram.record.length, datagram.payload.size());
                    taken.append(
                        QByteArray(datagram.payload.data(), qsizetype(datagram.payload.size())));
                }
                buffer.consume(bytes);
            }
            ++pushed;
        }
        QCOMPARE(pushed, payloads.size());
    }
    std::vector<Datagram> out;
    buffer.consume(buffer.take(std::size_t(capacity), out));
    for (const Datagram &datagram : out)
        taken.append(QByteArray(datagram.payload.data(), qsizetype(datagram.payload.size())));
    QCOMPARE(buffer.pending(), std::size_t(0));
    QCOMPARE(taken, payloads + payloads + payloads);
}

void SessionTest::recordsTellSenderDestinationAndTime()
{
    QTemporaryDir folder;
    const std::uint16_t port = OpenCaptureSocket();
    QVERIFY(port != 0);
    DumpFile file;
    QVERIFY(file.open(folder.filePath("a.dmp").toStdString(), false));
    Collector seen;
    CaptureSession session(1 << 20);
    session.setObserver(&seen);
    session.start(Receiver.descriptor(), file);

    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from = LoopbackAddress(0, "127.0.0.2");
    QCOMPARE(bind(sender, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    socklen_t length = sizeof from;
    QCOMPARE(getsockname(sender, reinterpret_cast<sockaddr *>(&from), &length), 0);
    const std::int64_t before = WallClockNs();
    const QList<QByteArray> payloads = Payloads({10, 1316, 1});
    QCOMPARE(SendOn(sender, LoopbackAddress(port), payloads), payloads.size());
    const std::int64_t after = WallClockNs();
    close(sender);
    QTRY_COMPARE(session.counts().datagrams, std::uint64_t(3));
    session.requestStop();
    QVERIFY(session.join());

    QCOMPARE(seen.payloads, payloads);
    QCOMPARE(ReadFile(folder.filePath("a.dmp")), Joined(payloads));
    for (const DatagramRecord &record : seen.records) {
        QCOMPARE(record.sourceAddress, inet_addr("127.0.0.2"));
        QCOMPARE(record.sourcePort, ntohs(from.sin_port));
        QCOMPARE(record.destinationAddress, inet_addr("127.0.0.1"));
        QCOMPARE(record.destinationPort, port);
        QVERIFY(record.receivedNs >= before && record.receivedNs <= after);
        QVERIFY(!record.afterLocalLoss);
    }
}

void SessionTest::stopKeepsEverythingReceivedBeforeIt()
{
    // The receiving thread is held, as on a busy machine, while the datagrams arrive; the stop
    // comes before it gets to them. All of them were received before the stop, so all are kept.
    constexpr int Count = 2500;
    QTemporaryDir folder;
    const std::uint16_t port = OpenCaptureSocket();
    QVERIFY(port != 0);
    const bool roomForAll = ForceReceiveQueue(32 << 20);
    DumpFile file;
    QVERIFY(file.open(folder.filePath("a.dmp").toStdString(), false));
    Gate held;
    CaptureHooks hooks;
    hooks.beforeReceiving = [&held] { held.wait(); };
    CaptureSession session(16 << 20, hooks);
    session.start(Receiver.descriptor(), file);

    QList<QByteArray> payloads;
    for (int i = 0; i < Count; ++i)
        payloads.append(Payload(200, i));
    QCOMPARE(SendDatagrams(port, payloads), Count);
    session.requestStop();
    // Sent after the stop: not part of this capture.
    QCOMPARE(SendDatagrams(port, Payloads({300, 300})), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.release();
    QVERIFY(session.join());

    const CaptureCounts counts = session.counts();
    QCOMPARE(counts.datagrams + counts.queueOverflows, std::uint64_t(Count));
    if (roomForAll)
        QCOMPARE(counts.queueOverflows, std::uint64_t(0));
    if (counts.queueOverflows == 0)
        QCOMPARE(ReadFile(folder.filePath("a.dmp")), Joined(payloads));
}

void SessionTest::stopTimeEndsCaptureByItself()
{
    QTemporaryDir folder;
    const std::uint16_t port = OpenCaptureSocket();
    QVERIFY(port != 0);
    DumpFile file;
    QVERIFY(file.open(folder.filePath("a.dmp").toStdString(), false));
    CaptureSession session(1 << 20);
    session.start(Receiver.descriptor(), file);
    session.stopAt(std::chrono::system_clock::now() + std::chrono::milliseconds(300));

    const QList<QByteArray> before = Payloads({100, 200});
    QCOMPARE(SendDatagrams(port, before), before.size());
    QVERIFY(!session.stopping());
    // Nobody asks for the stop: the receiving thread ends the capture at its time.
    QTRY_VERIFY_WITH_TIMEOUT(session.finished(), 5000);
    QVERIFY(session.stopping());
    QCOMPARE(SendDatagrams(port, Payloads({300})), 1);
    QVERIFY(session.join());
    QCOMPARE(ReadFile(folder.filePath("a.dmp")), Joined(before));
}

void SessionTest::writesWhatArrivedWhileRunning()
{
    // A burst of one and a half times what wakes the writer, then the stream pauses: the writer
    // writes it in pieces, and the rest that is too little to wake it still reaches the file
    // while the capture runs, in order.
    constexpr int Count = 1200;
    QTemporaryDir folder;
    const QString path = folder.filePath("a.dmp");
    const std::uint16_t port = OpenCaptureSocket();
    QVERIFY(port != 0);
    ForceReceiveQueue(32 << 20);
    DumpFile file;
    QVERIFY(file.open(path.toStdString(), false));
    CaptureSession session(16 << 20);
    session.start(Receiver.descriptor(), file);

    QList<QByteArray> payloads;
    for (int i = 0; i < Count; ++i)
        payloads.append(Payload(1316, i));
    QCOMPARE(SendDatagrams(port, payloads), Count);
    QTRY_COMPARE(session.counts().datagrams + session.counts().queueOverflows,
                 std::uint64_t(Count));
    const std::int64_t received = session.counts().bytes;
    QTRY_COMPARE(QFileInfo(path).size(), qint64(received));
    QVERIFY(!session.stopping());

    session.requestStop();
    QVERIFY(session.join());
    if (session.counts().queueOverflows == 0)
        QCOMPARE(ReadFile(path), Joined(payloads));
}

void SessionTest::queueLossSaysHowToRaiseTheLimit_data()
{
    QTest::addColumn<std::uint64_t>("lost");
    QTest::addColumn<int>("granted");
    QTest::addColumn<QString>("text");

    const QString lost = QStringLiteral("Dump is finished\n\n1,200 datagrams were lost because the "
                                        "system's receive queue overflowed.");
    QTest::newRow("granted less") << std::uint64_t(1200) << 212992
                                  << lost + " The system granted 208 KiB of the 4096 KiB of "
                                            "receive queue asked for; as root, 'sysctl -w "
                                            "net.core.rmem_max=4194304' raises its limit.";
    QTest::newRow("granted all") << std::uint64_t(1200) << (4 << 20) << lost;
    QTest::newRow("unknown") << std::uint64_t(1200) << 0 << lost;
    // Nothing lost: nothing to remedy, whatever the buffer.
    QTest::newRow("no loss") << std::uint64_t(0) << 212992 << QStringLiteral("Dump is finished");
}

void SessionTest::queueLossSaysHowToRaiseTheLimit()
{
    QFETCH(std::uint64_t, lost);
    QFETCH(int, granted);
    QFETCH(QString, text);

    CaptureCounts counts;
    counts.bytes = 100;
    counts.queueOverflows = lost;
    counts.receiveBuffer = static_cast<std::size_t>(granted);
    QCOMPARE(QString::fromStdString(CaptureEndText(DumpFinishedText, counts)), text);
}

namespace {

constexpr std::int64_t Ms = 1000 * 1000;
constexpr std::int64_t T0 = 1'700'000'000'000 * Ms;

// Puts the RTP datagrams numbered by sequences into a path's queue, as its receiving thread
// would: the first received at firstNs, one a millisecond; the source port names the path.
void Receive(PathQueue &path, std::uint16_t port, QList<int> sequences, std::int64_t firstNs)
{
    for (int sequence : sequences) {
        const std::string bytes = streamgen::RtpTsDatagram(static_cast<std::uint16_t>(sequence));
        DatagramRecord record;
        record.receivedNs = firstNs;
        record.sourcePort = port;
        QVERIFY(path.buffer.push(record, {bytes.data(), bytes.size()}));
        firstNs += Ms;
    }
}

// What the merged stream holds: "number:port" per datagram.
struct Written
{
    QStringList datagrams;
    MergedDrain::Write write()
    {
        return [this](std::span<const Datagram> batch) {
            for (const Datagram &datagram : batch) {
                const auto rtp = ParseRtp(datagram.payload);
                datagrams.append(QStringLiteral("%1:%2")
                                     .arg(rtp ? rtp->sequence : -1)
                                     .arg(datagram.record.sourcePort));
            }
        };
    }
};

} // namespace

void SessionTest::mergedDrainTakesOldestFirst()
{
    // Pieces of at most 4 datagrams per path: the order across paths holds within each round,
    // and whichever path's copy arrived first is the one written.
    PathQueue a(1 << 16), b(1 << 16);
    RtpMerge merge(2, 150 * Ms);
    MergedDrain drain({&a, &b}, merge, 4 * 300);
    Receive(a, 1, {0, 1, 2, 3, 4, 5, 6, 7}, T0 + 3 * Ms / 2);
    Receive(b, 2, {0, 1, 2, 3, 4, 5, 6, 7}, T0 + Ms);
    a.caughtUpNs.store(T0 + 20 * Ms);
    b.caughtUpNs.store(T0 + 20 * Ms);
    Written written;
    drain.drain(written.write());
    QCOMPARE(written.datagrams.join(' '), QStringLiteral("0:2 1:2 2:2 3:2 4:2 5:2 6:2 7:2"));
    QCOMPARE(drain.pending(), std::size_t(0));
}

void SessionTest::mergedDrainKeepsTheFirstCopyAcrossPieces()
{
    // a's copies of 4 to 7 come in its first piece, b's earlier ones only in its second: they
    // wait for it, and b's are written.
    PathQueue a(1 << 16), b(1 << 16);
    RtpMerge merge(2, 150 * Ms);
    MergedDrain drain({&a, &b}, merge, 4 * 300);
    Receive(a, 1, {4, 5, 6, 7}, T0 + 9 * Ms / 2);
    Receive(b, 2, {0, 1, 2, 3, 4, 5, 6, 7}, T0);
    a.caughtUpNs.store(T0 + 20 * Ms);
    b.caughtUpNs.store(T0 + 20 * Ms);
    Written written;
    drain.drain(written.write());
    QCOMPARE(written.datagrams.join(' '), QStringLiteral("0:2 1:2 2:2 3:2 4:2 5:2 6:2 7:2"));
    QCOMPARE(merge.counts().paths[0].written, std::uint64_t(0));
}

void SessionTest::mergedDrainWaitsForThePathBehind()
{
    // b's receiving thread has not caught up yet: what a holds after its gap waits, however long
    // ago a received it, until b has had its chance.
    PathQueue a(1 << 16), b(1 << 16);
    RtpMerge merge(2, 150 * Ms);
    MergedDrain drain({&a, &b}, merge, 1 << 16);
    Receive(a, 1, {0, 1, 2, 4, 5}, T0);
    Receive(b, 2, {0}, T0 + Ms / 2);
    a.caughtUpNs.store(T0 + 1000 * Ms);
    b.caughtUpNs.store(T0 + 2 * Ms);
    Written written;
    drain.drain(written.write());
    QCOMPARE(written.datagrams.join(' '), QStringLiteral("0:1 1:1 2:1"));

    Receive(b, 2, {1, 2, 3}, T0 + 100 * Ms);
    b.caughtUpNs.store(T0 + 400 * Ms);
    drain.drain(written.write());
    QCOMPARE(written.datagrams.join(' '), QStringLiteral("0:1 1:1 2:1 3:2 4:1 5:1"));
    QCOMPARE(merge.counts().lost, std::uint64_t(0));

    // Number 6 comes on neither path: given up once both have caught up past its wait.
    Receive(a, 1, {7}, T0 + 500 * Ms);
    a.caughtUpNs.store(T0 + 700 * Ms);
    b.caughtUpNs.store(T0 + 600 * Ms);
    drain.drain(written.write());
    QCOMPARE(written.datagrams.size(), 6);
    b.caughtUpNs.store(T0 + 650 * Ms);
    drain.drain(written.write());
    QCOMPARE(written.datagrams.last(), QStringLiteral("7:1"));
    QCOMPARE(merge.counts().lost, std::uint64_t(1));
    drain.finish(written.write());
    QCOMPARE(merge.counts().paths[1].lost, std::uint64_t(4));
}

void SessionTest::mergedCaptureWritesEveryNumberOnce()
{
    // Two sockets on 127.0.0.1, each its own path with its own thread: each path misses other
    // numbers, the second lags behind the first; the file holds every number once, in order.
    constexpr int Count = 600;
    QTemporaryDir folder;
    UdpReceiver secondReceiver;
    const std::uint16_t secondPort = OpenCaptureSocket(secondReceiver);
    QVERIFY(secondPort != 0);
    const std::uint16_t firstPort = OpenCaptureSocket();
    QVERIFY(firstPort != 0);
    DumpFile file;
    QVERIFY(file.open(folder.filePath("a.dmp").toStdString(), false));
    RawWriter writer(file);
    Collector seen;
    CaptureSession session(4 << 20, {}, 2);
    session.setObserver(&seen);
    const int sockets[] = {Receiver.descriptor(), secondReceiver.descriptor()};
    session.start(sockets, writer, std::chrono::milliseconds(150));

    QList<QByteArray> stream, first, late;
    for (int i = 0; i < Count; ++i) {
        const std::string bytes = streamgen::RtpTsDatagram(static_cast<std::uint16_t>(65000 + i));
        stream.append(QByteArray(bytes.data(), qsizetype(bytes.size())));
        if (i % 7 != 3)
            first.append(stream.last());
        if (i % 7 != 5)
            late.append(stream.last());
    }
    // In groups the queues take whole, the second path's group 20 ms after the first's.
    int sentFirst = 0, sentSecond = 0;
    for (qsizetype at = 0; at < Count; at += 50) {
        QList<QByteArray> a, b;
        for (qsizetype i = at; i < std::min<qsizetype>(at + 50, Count); ++i) {
            if (i % 7 != 3)
                a.append(stream[i]);
            if (i % 7 != 5)
                b.append(stream[i]);
        }
        sentFirst += SendDatagrams(firstPort, a);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sentSecond += SendDatagrams(secondPort, b);
    }
    QCOMPARE(sentFirst, first.size());
    QCOMPARE(sentSecond, late.size());
    QTRY_COMPARE(session.counts().datagrams, std::uint64_t(Count));
    session.requestStop();
    QVERIFY(session.join());

    const PathCounts a = session.pathCounts(0), b = session.pathCounts(1);
    QCOMPARE(a.received.datagrams, std::uint64_t(first.size()));
    QCOMPARE(b.received.datagrams, std::uint64_t(late.size()));
    if (!a.received.complete() || !b.received.complete())
        QSKIP("the system dropped datagrams on this busy machine");
    QCOMPARE(ReadFile(folder.filePath("a.dmp")), Joined(stream));
    QCOMPARE(seen.payloads, stream);
    QCOMPARE(a.merge.lost, std::uint64_t(Count - first.size()));
    QCOMPARE(b.merge.lost, std::uint64_t(Count - late.size()));
    QCOMPARE(a.merge.late + b.merge.late, std::uint64_t(0));
    QCOMPARE(a.merge.written + b.merge.written, std::uint64_t(Count));
    QCOMPARE(session.mergedCounts().lost, std::uint64_t(0));
    QCOMPARE(session.counts().bytes, qint64(Joined(stream).size()));
    // Each copy written is the one that came first: the second path's only where the first
    // missed it.
    for (qsizetype i = 0; i < Count; ++i)
        QCOMPARE(seen.records[std::size_t(i)].path, std::uint8_t(i % 7 == 3 ? 1 : 0));
}

QTEST_GUILESS_MAIN(SessionTest)
#include "tst_session.moc"
