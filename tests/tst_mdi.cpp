// The Media Delivery Index worked out from receive times given by the test, so that every
// interval's figures are known exactly: a stream paced evenly, in bursts, and with losses.

#include "stream/mdi.h"
#include "stream/streamcheck.h"
#include "streamgen.h"

#include <QTest>

#include <atomic>
#include <thread>

using namespace halvorn;

namespace {

// 10 Mbit/s of datagrams of seven packets: one every 1,052,800 ns.
constexpr std::uint64_t StreamBytesPerSecond = 1'250'000;
constexpr int PacketsPerDatagram = 7;
constexpr std::int64_t DatagramBytes = PacketsPerDatagram * 188;
constexpr std::int64_t DatagramSpacingNs = DatagramBytes * 1'000'000'000 / StreamBytesPerSecond;
constexpr std::int64_t StartNs = 1'700'000'000'000'000'000;

// How the test's stream is made and sent.
struct StreamShape
{
    bool rtp = false;
    // A PCR in the first packet of every 38th datagram (about every 40 ms), true to the rate.
    bool pcr = false;
    // 0: each datagram when its bytes are due; else the bytes of each stretch of this many
    // milliseconds arrive at once at its start, 10 microseconds apart.
    int burstMs = 0;
};

struct SentDatagram
{
    DatagramRecord record;
    std::string payload;
};

// The datagrams of a stream of count datagrams, numbered from 0; those in lost are left out.
std::vector<SentDatagram> Stream(const StreamShape &shape, int count, const QList<int> &lost = {})
{
    std::vector<SentDatagram> datagrams;
    for (int i = 0; i < count; ++i) {
        std::string ts;
        for (int p = 0; p < PacketsPerDatagram; ++p) {
            streamgen::TsPacket packet;
            packet.counter = static_cast<std::uint8_t>((i * PacketsPerDatagram + p) & 0x0F);
            if (shape.pcr && p == 0 && i % 38 == 0)
                packet.pcr = static_cast<std::uint64_t>(i) * DatagramBytes * 27'000'000 /
                             StreamBytesPerSecond;
            ts += streamgen::TsBytes(packet);
        }
        if (lost.contains(i))
            continue;
        SentDatagram datagram;
        const std::int64_t due = i * DatagramSpacingNs;
        if (shape.burstMs == 0) {
            datagram.record.receivedNs = StartNs + due;
        } else {
            const std::int64_t burstNs = std::int64_t{shape.burstMs} * 1'000'000;
            const std::int64_t burstStart = due / burstNs * burstNs;
            const std::int64_t inBurst = (due - burstStart) / DatagramSpacingNs;
            datagram.record.receivedNs = StartNs + burstStart + inBurst * 10'000;
        }
        datagram.record.sourceAddress = 0x0100007F;
        datagram.record.sourcePort = 4000;
        datagram.payload =
            shape.rtp ? streamgen::RtpDatagram({static_cast<std::uint16_t>(i)}, ts) : ts;
        datagrams.push_back(datagram);
    }
    return datagrams;
}

// Every interval the datagrams end, and the last one if a second has passed by endNs.
std::vector<MdiFigures> Intervals(const std::vector<SentDatagram> &datagrams,
                                  std::int64_t endNs = 0)
{
    MediaDeliveryIndex index;
    std::vector<MdiFigures> intervals;
    for (const SentDatagram &datagram : datagrams)
        if (const auto ended = index.add(datagram.record, datagram.payload))
            intervals.push_back(*ended);
    if (const auto ended = index.finish(endNs))
        intervals.push_back(*ended);
    return intervals;
}

// Datagrams in about three and a half seconds.
constexpr int ThreeAndAHalfSeconds = 3325;

} // namespace

class MdiTest : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void delayFactor_data();
    void delayFactor();
    void lossRate_data();
    void lossRate();
    void damagedPacketsArrived_data();
    void damagedPacketsArrived();
    void silence();
    void lastIntervalAtTheEnd();
    void publishedToOtherThreads();
};

void MdiTest::text_data()
{
    QTest::addColumn<qint64>("delayFactorNs");
    QTest::addColumn<quint64>("lost");
    QTest::addColumn<QString>("text");

    QTest::newRow("small") << qint64(3'249'999) << quint64(0) << "MDI 3.2:0";
    QTest::newRow("rounded up") << qint64(3'250'000) << quint64(0) << "MDI 3.3:0";
    QTest::newRow("whole") << qint64(48'000'000) << quint64(7) << "MDI 48.0:7";
    QTest::newRow("none") << qint64(0) << quint64(0) << "MDI 0.0:0";
    QTest::newRow("long") << qint64(1'234'560'000) << quint64(123456) << "MDI 1234.6:123456";
}

void MdiTest::text()
{
    QFETCH(qint64, delayFactorNs);
    QFETCH(quint64, lost);
    QFETCH(QString, text);
    MdiFigures figures;
    figures.delayFactorNs = delayFactorNs;
    figures.lostPackets = lost;
    QCOMPARE(QString::fromStdString(MdiText(figures)), text);
}

void MdiTest::delayFactor_data()
{
    QTest::addColumn<bool>("rtp");
    QTest::addColumn<bool>("pcr");
    QTest::addColumn<int>("burstMs");
    QTest::addColumn<double>("lowestMs");
    QTest::addColumn<double>("highestMs");

    // Paced evenly, the buffer holds one datagram at most: 1.05 ms of the stream.
    QTest::newRow("even") << false << false << 0 << 1.0 << 1.1;
    QTest::newRow("even, PCR") << false << true << 0 << 1.0 << 1.1;
    QTest::newRow("even, RTP") << true << false << 0 << 1.0 << 1.1;
    QTest::newRow("even, RTP and PCR") << true << true << 0 << 1.0 << 1.1;
    // In bursts, a burst's worth: the buffer fills at once and drains until the next.
    QTest::newRow("100 ms bursts") << false << false << 100 << 95.0 << 105.0;
    QTest::newRow("100 ms bursts, PCR") << false << true << 100 << 95.0 << 105.0;
    QTest::newRow("100 ms bursts, RTP and PCR") << true << true << 100 << 95.0 << 105.0;
    QTest::newRow("20 ms bursts") << false << true << 20 << 19.0 << 21.0;
}

void MdiTest::delayFactor()
{
    QFETCH(bool, rtp);
    QFETCH(bool, pcr);
    QFETCH(int, burstMs);
    QFETCH(double, lowestMs);
    QFETCH(double, highestMs);

    const std::vector<MdiFigures> intervals =
        Intervals(Stream({rtp, pcr, burstMs}, ThreeAndAHalfSeconds));
    QCOMPARE(intervals.size(), std::size_t(3));
    for (const MdiFigures &interval : intervals) {
        QVERIFY2(interval.delayFactorMs() >= lowestMs && interval.delayFactorMs() <= highestMs,
                 qPrintable(QString::number(interval.delayFactorMs())));
        QCOMPARE(interval.lostPackets, std::uint64_t(0));
        QCOMPARE(interval.rateFromPcr, std::uint64_t(pcr ? 1 : 0));
        // The media rate is the stream's, whichever way it was found.
        QVERIFY2(std::abs(double(interval.mediaRate) - 10e6) < 0.02e6,
                 qPrintable(QString::number(interval.mediaRate)));
        QVERIFY(interval.hasIndex());
    }
    QCOMPARE(intervals[0].startNs, StartNs);
    QCOMPARE(intervals[1].intervals, std::uint64_t(2));
}

void MdiTest::lossRate_data()
{
    QTest::addColumn<bool>("rtp");
    QTest::addColumn<QList<int>>("lost");
    QTest::addColumn<QList<quint64>>("perInterval");

    // Datagram 1000 arrives in the second interval, 2000 in the third.
    QTest::newRow("RTP: three in a row")
        << true << QList<int>{1000, 1001, 1002} << QList<quint64>{0, 21, 0};
    QTest::newRow("RTP: far more than 16 packets")
        << true << QList<int>{1000, 1001, 1002, 1003, 1004, 1005, 2000} << QList<quint64>{0, 42, 7};
    QTest::newRow("continuity: two datagrams")
        << false << QList<int>{1000, 1001} << QList<quint64>{0, 14, 0};
    QTest::newRow("continuity: one here, one there")
        << false << QList<int>{10, 2000} << QList<quint64>{7, 0, 7};
    QTest::newRow("none") << false << QList<int>{} << QList<quint64>{0, 0, 0};
}

void MdiTest::lossRate()
{
    QFETCH(bool, rtp);
    QFETCH(QList<int>, lost);
    QFETCH(QList<quint64>, perInterval);

    const std::vector<MdiFigures> intervals =
        Intervals(Stream({rtp, false, 0}, ThreeAndAHalfSeconds, lost));
    QList<quint64> counted;
    for (const MdiFigures &interval : intervals)
        counted.append(interval.lostPackets);
    QCOMPARE(counted, perInterval);
}

void MdiTest::damagedPacketsArrived_data()
{
    QTest::addColumn<bool>("rtp");
    QTest::addColumn<quint64>("lost");

    // RTP tells that the datagram arrived; without it the damaged packet's counter is not read,
    // so the next one shows that packet alone missing.
    QTest::newRow("RTP") << true << quint64(0);
    QTest::newRow("continuity") << false << quint64(1);
}

void MdiTest::damagedPacketsArrived()
{
    // A datagram whose first packet has a wrong sync byte arrived all the same: its packets are
    // not lost, and its bytes are in the buffer.
    QFETCH(bool, rtp);
    QFETCH(quint64, lost);
    const std::vector<MdiFigures> whole = Intervals(Stream({rtp, false, 0}, ThreeAndAHalfSeconds));
    std::vector<SentDatagram> datagrams = Stream({rtp, false, 0}, ThreeAndAHalfSeconds);
    datagrams[1000].payload[rtp ? RtpFixedHeaderSize : 0] = 0x48;
    const std::vector<MdiFigures> intervals = Intervals(datagrams);
    QCOMPARE(intervals.size(), std::size_t(3));
    QCOMPARE(intervals[1].lostPackets, lost);
    QCOMPARE(intervals[1].tsPackets, whole[1].tsPackets);
    QVERIFY2(intervals[1].delayFactorMs() < 1.1, MdiText(intervals[1]).c_str());
}

void MdiTest::silence()
{
    // Datagrams that follow a loss on this machine, or come from a new sender, lose nothing of
    // the stream; a repeated packet neither.
    std::vector<SentDatagram> datagrams = Stream({}, ThreeAndAHalfSeconds, {500, 1500});
    datagrams[500].record.afterLocalLoss = true; // the one after 500, which was left out
    for (std::size_t i = 1499; i < datagrams.size(); ++i)
        datagrams[i].record.sourcePort = 4001;
    // A pause of 300 ms in the third interval: the stream's datagrams then arrive late.
    for (std::size_t i = 2200; i < datagrams.size(); ++i)
        datagrams[i].record.receivedNs += 300'000'000;
    const std::vector<MdiFigures> intervals = Intervals(datagrams);
    QCOMPARE(intervals.size(), std::size_t(3));
    for (const MdiFigures &interval : intervals)
        QCOMPARE(interval.lostPackets, std::uint64_t(0));
    // Where datagram 500 is missing.
    QCOMPARE(intervals[0].interarrivalMaxNs, 2 * DatagramSpacingNs);
    QCOMPARE(intervals[2].interarrivalMaxNs, DatagramSpacingNs + 300'000'000);
    // Without a PCR the rate is the interval's average, so the pause shows as delay.
    QVERIFY2(intervals[2].delayFactorMs() > 200, MdiText(intervals[2]).c_str());

    // A silence of more than an interval: the next interval starts with the next datagram.
    std::vector<SentDatagram> resumed = Stream({}, 2000);
    for (std::size_t i = 1000; i < resumed.size(); ++i)
        resumed[i].record.receivedNs += 5'000'000'000;
    const std::vector<MdiFigures> around = Intervals(resumed, StartNs + 10'000'000'000);
    QCOMPARE(around.size(), std::size_t(4));
    QCOMPARE(around[1].startNs, resumed[950].record.receivedNs);
    QCOMPARE(around[2].startNs, resumed[1000].record.receivedNs);
    QVERIFY2(around[2].delayFactorMs() < 5, MdiText(around[2]).c_str());

    // Not a transport stream: no index, but the time between datagrams still.
    MediaDeliveryIndex index;
    std::optional<MdiFigures> ended;
    for (int i = 0; i < 20 && !ended; ++i) {
        DatagramRecord record;
        record.receivedNs = StartNs + i * 100'000'000LL;
        ended = index.add(record, std::string(100, 'x'));
    }
    QVERIFY(ended);
    QVERIFY(!ended->hasIndex());
    QCOMPARE(ended->interarrivalMaxNs, std::int64_t(100'000'000));
}

void MdiTest::lastIntervalAtTheEnd()
{
    const std::vector<SentDatagram> datagrams = Stream({}, 1500);
    const std::int64_t last = datagrams.back().record.receivedNs;
    // Ended before the second interval has lasted a second: it is left out.
    QCOMPARE(Intervals(datagrams, last).size(), std::size_t(1));
    QCOMPARE(Intervals(datagrams, StartNs + 2'000'000'000).size(), std::size_t(2));
}

void MdiTest::publishedToOtherThreads()
{
    // The writing thread ends intervals while another thread reads them: every reading is one
    // interval's figures, never a mix of two.
    const std::vector<SentDatagram> datagrams = Stream({true, true, 100}, 20000, {5000, 12000});
    std::vector<Datagram> batch;
    for (const SentDatagram &datagram : datagrams)
        batch.push_back({datagram.record, datagram.payload});
    MdiMeter meter;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::size_t at = 0; at < batch.size(); at += 64)
            meter.observe(
                std::span(batch).subspan(at, std::min<std::size_t>(64, batch.size() - at)));
        done = true;
    });
    bool mixed = false;
    while (!done) {
        const MdiFigures last = meter.last();
        if (last.intervals > 0 &&
            last.startNs != datagrams[0].record.receivedNs +
                                static_cast<std::int64_t>(last.intervals - 1) * 1'000'000'000)
            mixed = true;
    }
    writer.join();
    QVERIFY(!mixed);
    QCOMPARE(meter.last().intervals, std::uint64_t(21));
    // The worst: one of the two intervals with a loss.
    QCOMPARE(meter.worst().lostPackets, std::uint64_t(7));
    QVERIFY(meter.worst().delayFactorMs() > 95);
}

QTEST_GUILESS_MAIN(MdiTest)
#include "tst_mdi.moc"
