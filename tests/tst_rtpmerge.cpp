// Merging the copies that two paths deliver of one RTP stream: what is written, in which order,
// and what is counted, for scripted arrivals.

#include "stream/bigendian.h"
#include "stream/rtpmerge.h"
#include "stream/streamcheck.h"
#include "streamgen.h"

#include <QTest>

#include <string>

using namespace halvorn;
using namespace streamgen;

namespace {

constexpr std::int64_t Ms = 1000 * 1000;
constexpr std::int64_t Window = 150 * Ms;
// The start of the scripts' time: any moment will do, as long as it is not 0 (no receive time).
constexpr std::int64_t Start = 1'700'000'000'000 * Ms;

// A datagram that is not RTP (version 0), as a plain transport stream would be.
std::string PlainDatagram()
{
    return TsRun(0x100, 0, 7);
}

// Plays a script against a merge of two paths, the way the writing thread would: each datagram
// is handed in from a buffer that is overwritten as soon as what came out was written, so a
// datagram held without a copy shows as garbage.
//
// "a5" path a delivers sequence number 5 (b: the second path); "a5/2": from synchronisation
// source 2; "a5@-3": received 3 ms before now; "a!" a datagram that is not RTP; "hold" what is
// received from now on waits until time passes (another path may not have delivered yet); "+20" 20
// ms pass and every path has delivered what arrived by then; "~20" 20 ms pass unannounced; "end"
// the capture ends now. At the end of the script nothing more comes. The written stream reads as
// its sequence numbers, "x" for a datagram that is not RTP.
struct Script
{
    RtpMerge merge{2, Window};
    std::int64_t now = Start;
    std::string buffer;
    std::vector<Datagram> out;
    QStringList written;
    bool intact = true;

    void write()
    {
        for (const Datagram &datagram : out) {
            const std::string bytes(datagram.payload.begin(), datagram.payload.end());
            const std::optional<RtpHeader> rtp = ParseRtp(datagram.payload);
            if (!rtp) {
                intact = intact && bytes == PlainDatagram();
                written.append(QStringLiteral("x"));
                continue;
            }
            intact = intact && bytes == RtpTsDatagram(rtp->sequence, rtp->ssrc);
            written.append(QString::number(rtp->sequence));
        }
        out.clear();
        merge.release();
        buffer.assign(buffer.size(), '\xEE');
    }

    void play(const QString &script, bool last = true)
    {
        for (const QString &token : script.split(' ', Qt::SkipEmptyParts)) {
            if (token.startsWith('+')) {
                now += token.mid(1).toLongLong() * Ms;
                merge.advance(now, out);
            } else if (token.startsWith('~')) {
                now += token.mid(1).toLongLong() * Ms;
            } else if (token == QLatin1String("end")) {
                merge.setEnd(now);
            } else if (token == QLatin1String("hold")) {
                merge.holdAfter(now - 1);
            } else {
                const std::size_t path = token[0] == 'a' ? 0 : 1;
                const QStringList timed = token.mid(1).split('@');
                const QString rest = timed[0];
                if (rest == QLatin1String("!")) {
                    buffer = PlainDatagram();
                } else {
                    const QStringList parts = rest.split('/');
                    const auto sequence = static_cast<std::uint16_t>(parts[0].toUInt());
                    const std::uint32_t ssrc = parts.size() > 1 ? parts[1].toUInt() : 1;
                    buffer = RtpTsDatagram(sequence, ssrc);
                }
                DatagramRecord record;
                record.receivedNs = now + (timed.size() > 1 ? timed[1].toLongLong() * Ms : 0);
                record.length = static_cast<std::uint32_t>(buffer.size());
                merge.take(path, {record, {buffer.data(), buffer.size()}}, out);
                // A microsecond between datagrams, so arrivals have an order.
                now += 1000;
            }
            write();
        }
        if (last) {
            merge.finish(out);
            write();
        }
    }
};

// "0 1 2" from a first and last number, leaving out some.
QString Numbers(int first, int last, QList<int> without = {})
{
    QStringList numbers;
    for (int number = first; number <= last; ++number)
        if (!without.contains(number))
            numbers.append(QString::number(number));
    return numbers.join(' ');
}

// The same numbers delivered by one path: "a0 a1 a2".
QString Copies(char path, int first, int last, QList<int> without = {})
{
    QStringList copies;
    for (int number = first; number <= last; ++number)
        if (!without.contains(number))
            copies.append(QString(QLatin1Char(path)) + QString::number(number));
    return copies.join(' ');
}

// A merge fed datagrams that carry their place in the stream in the RTP time stamp, so a copy
// written twice, out of order or in place of another shows in what was written.
struct PlacedRun
{
    RtpMerge merge{2, Window};
    std::vector<std::uint32_t> written;
    std::vector<Datagram> out;
    std::string buffer;

    void deliver(std::size_t path, std::uint32_t place, std::int64_t at)
    {
        buffer = RtpTsDatagram(static_cast<std::uint16_t>(place));
        for (int i = 0; i < 4; ++i)
            buffer[std::size_t(4 + i)] = char(place >> (24 - 8 * i));
        DatagramRecord record;
        record.receivedNs = at;
        record.length = std::uint32_t(buffer.size());
        merge.take(path, {record, {buffer.data(), buffer.size()}}, out);
        collect();
    }
    // Nothing more comes; returns how many datagrams only the end let out.
    std::size_t finish()
    {
        merge.finish(out);
        const std::size_t last = out.size();
        collect();
        return last;
    }
    void collect()
    {
        for (const Datagram &datagram : out)
            written.push_back(LoadBe32(datagram.payload, 4));
        out.clear();
        merge.release();
    }
};

} // namespace

class RtpMergeTest : public QObject
{
    Q_OBJECT

private slots:
    void merges_data();
    void merges();
    void gapHeldUntilItsWindowEnds();
    void pathFarBehindIsNeverAhead();
    void firstCopyWrittenThoughItComesLater();
    void pathStartingFarBehindIsNeverAhead_data();
    void pathStartingFarBehindIsNeverAhead();
};

void RtpMergeTest::merges_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("written");
    QTest::addColumn<int>("lost");         // numbers no path delivered in time
    QTest::addColumn<QList<int>>("paths"); // per path: lost, late
    QTest::addColumn<int>("restarts");
    QTest::addColumn<int>("withoutRtp"); // -1: merged

    QTest::newRow("both whole, b 5 ms behind")
        << Copies('a', 0, 9) + " +5 " + Copies('b', 0, 9) << Numbers(0, 9) << 0
        << QList<int>{0, 0, 0, 0} << 0 << -1;
    QTest::newRow("b ahead") << Copies('b', 0, 9) + " +5 " + Copies('a', 0, 9) << Numbers(0, 9) << 0
                             << QList<int>{0, 0, 0, 0} << 0 << -1;
    QTest::newRow("taking turns") << "a0 b0 a1 b1 b2 a2 a3 b3" << Numbers(0, 3) << 0
                                  << QList<int>{0, 0, 0, 0} << 0 << -1;
    QTest::newRow("lost on a, b later within the window")
        << Copies('a', 0, 9, {3, 4, 7}) + " +100 " + Copies('b', 0, 9) << Numbers(0, 9) << 0
        << QList<int>{3, 0, 0, 0} << 0 << -1;
    QTest::newRow("different numbers lost on each path")
        << Copies('a', 0, 9, {2, 5}) + " +20 " + Copies('b', 0, 9, {3, 6, 8}) << Numbers(0, 9) << 0
        << QList<int>{2, 0, 3, 0} << 0 << -1;
    QTest::newRow("the same number lost on both")
        << Copies('a', 0, 9, {4}) + " +20 " + Copies('b', 0, 9, {4, 6}) + " +200"
        << Numbers(0, 9, {4}) << 1 << QList<int>{1, 0, 2, 0} << 0 << -1;
    QTest::newRow("lost on both, then late on b beyond the window")
        << Copies('a', 0, 9, {5}) + " +200 " + Copies('b', 0, 9) << Numbers(0, 9, {5}) << 1
        << QList<int>{1, 0, 0, 1} << 0 << -1;
    // Its own receive time tells, even before the merge hears that the time has come.
    QTest::newRow("late by its own time") << "a0 b0 a1 b1 a3 a4 ~200 b2 b3 b4 +1"
                                          << "0 1 3 4" << 1 << QList<int>{1, 0, 0, 1} << 0 << -1;
    QTest::newRow("skew just inside the window")
        << Copies('a', 0, 9, {5}) + " +149 " + Copies('b', 0, 9) << Numbers(0, 9) << 0
        << QList<int>{1, 0, 0, 0} << 0 << -1;
    // The wait for a gap starts when the number after it arrives, not at the gap itself.
    QTest::newRow("the wait runs from the number after the gap")
        << "a0 b0 a1 b1 +100 a3 +100 b2" << Numbers(0, 3) << 0 << QList<int>{1, 0, 1, 0} << 0 << -1;
    QTest::newRow("a run of numbers missing on both")
        << "a0 b0 a1 b1 a10 b10 +200"
        << "0 1 10" << 8 << QList<int>{8, 0, 8, 0} << 0 << -1;
    // More than half the sequence space cannot be held: the oldest gap is given up at once.
    QTest::newRow("a jump wider than can be held")
        << "a0 b0 a30000 a33000 +200"
        << "0 30000 33000" << 32998 << QList<int>{32998, 0, 33000, 0} << 0 << -1;
    QTest::newRow("wrap at 65535")
        << "a65533 a65534 a65535 a0 a1 a2 +10 b65533 b65535 b0 b2"
        << "65533 65534 65535 0 1 2" << 0 << QList<int>{0, 0, 2, 0} << 0 << -1;
    QTest::newRow("wrap with a gap across it")
        << "a65534 b65534 a1 b1 +200"
        << "65534 1" << 2 << QList<int>{2, 0, 2, 0} << 0 << -1;
    QTest::newRow("duplicates on one path and across")
        << "a0 a0 b0 a1 b1 b1 a1 a2 b2" << Numbers(0, 2) << 0 << QList<int>{0, 0, 0, 0} << 0 << -1;
    QTest::newRow("reordered on a path")
        << "a0 b0 a2 a1 b1 b2" << Numbers(0, 2) << 0 << QList<int>{0, 0, 0, 0} << 0 << -1;
    QTest::newRow("reordered across the head")
        << "a0 b0 a2 b2 a1 b1 a3 b3" << Numbers(0, 3) << 0 << QList<int>{0, 0, 0, 0} << 0 << -1;
    QTest::newRow("b silent for 2 s and back")
        << Copies('a', 0, 4) + " " + Copies('b', 0, 4) + " " + Copies('a', 5, 9) + " +1000 +1000 " +
               Copies('a', 10, 14) + " " + Copies('b', 10, 14)
        << Numbers(0, 14) << 0 << QList<int>{0, 0, 5, 0} << 0 << -1;
    QTest::newRow("a silent at the end")
        << "a0 b0 a1 b1 b2 b3 b4" << Numbers(0, 4) << 0 << QList<int>{3, 0, 0, 0} << 0 << -1;
    QTest::newRow("b never delivers: the writing starts after the window")
        << Copies('a', 0, 4) + " +200 " + Copies('a', 5, 6) << Numbers(0, 6) << 0
        << QList<int>{0, 0, 7, 0} << 0 << -1;
    // The lower numbers of a path that lags behind are not taken for late ones at the start.
    QTest::newRow("the start waits for the path behind")
        << Copies('a', 5, 9) + " +50 " + Copies('b', 3, 9) << Numbers(3, 9) << 0
        << QList<int>{2, 0, 0, 0} << 0 << -1;
    QTest::newRow("a new synchronisation source on both paths")
        << "a0 b0 a1 a2/2 a3/2 b1 b2/2 b3/2"
        << "0 1 2 3" << 0 << QList<int>{0, 0, 0, 0} << 1 << -1;
    QTest::newRow("the old source still on the path behind")
        << "a0 b0 a1 a2 a100/2 a101/2 b1 b2 b100/2 b101/2"
        << "0 1 2 100 101" << 0 << QList<int>{0, 0, 0, 0} << 1 << -1;
    QTest::newRow("numbers start again on both paths")
        << "a5000 b5000 a5001 a100 a101 b5001 b100 b101"
        << "5000 5001 100 101" << 0 << QList<int>{0, 0, 0, 0} << 1 << -1;
    QTest::newRow("not RTP on the second path: the first alone")
        << "a0 a1 b! a2 b2 a4"
        << "0 1 2 4" << 0 << QList<int>{0, 0, 0, 0} << 0 << 1;
    QTest::newRow("not RTP on the first path: recorded as it comes")
        << "a! b0 a! b1 a!"
        << "x x x" << 0 << QList<int>{0, 0, 0, 0} << 0 << 0;
    // Control packets sharing the port say nothing either way; RTP decided first stays.
    QTest::newRow("RTP first, then a datagram that is not")
        << "a0 b0 a! a1 b! b1"
        << "0 x 1" << 0 << QList<int>{0, 0, 0, 0} << 0 << -1;
    QTest::newRow("past the end only what fills a gap")
        << "a0 b0 a2 end +10 b1 b2 b3 a3" << Numbers(0, 2) << 0 << QList<int>{1, 0, 0, 0} << 0
        << -1;
}

void RtpMergeTest::merges()
{
    QFETCH(QString, script);
    QFETCH(QString, written);
    QFETCH(int, lost);
    QFETCH(QList<int>, paths);
    QFETCH(int, restarts);
    QFETCH(int, withoutRtp);

    Script run;
    run.play(script);
    const MergeCounts &counts = run.merge.counts();
    QCOMPARE(run.written.join(' '), written);
    QVERIFY2(run.intact, "a datagram was written altered");
    QCOMPARE(counts.written, std::uint64_t(run.written.size()));
    QCOMPARE(counts.lost, std::uint64_t(lost));
    QCOMPARE((QList<int>{int(counts.paths[0].lost), int(counts.paths[0].late),
                         int(counts.paths[1].lost), int(counts.paths[1].late)}),
             paths);
    QCOMPARE(counts.restarts, std::uint64_t(restarts));
    QCOMPARE(counts.withoutRtp ? int(*counts.withoutRtp) : -1, withoutRtp);
    QCOMPARE(counts.paths[0].written + counts.paths[1].written, counts.written);
}

void RtpMergeTest::gapHeldUntilItsWindowEnds()
{
    // What follows a gap waits, and is counted only once written.
    Script run;
    run.play("a0 b0 a1 b1 a3 b3 a4", false);
    QCOMPARE(run.written.join(' '), QStringLiteral("0 1"));
    QCOMPARE(run.merge.counts().written, std::uint64_t(2));
    run.play("+149", false);
    QCOMPARE(run.written.join(' '), QStringLiteral("0 1"));
    QCOMPARE(run.merge.counts().lost, std::uint64_t(0));
    run.play("+1", false);
    QCOMPARE(run.written.join(' '), QStringLiteral("0 1 3 4"));
    QCOMPARE(run.merge.counts().lost, std::uint64_t(1));
    // The copy that comes now is late: written without it.
    run.play("b2 b4");
    QCOMPARE(run.written.join(' '), QStringLiteral("0 1 3 4"));
    QCOMPARE(run.merge.counts().paths[1].late, std::uint64_t(1));
    QCOMPARE(run.merge.counts().paths[1].lost, std::uint64_t(0));
}

void RtpMergeTest::pathFarBehindIsNeverAhead()
{
    // The second path starts with the first and, while both keep delivering at 100,000
    // datagrams/s, falls 40,000 numbers behind (a starved sender, a congested network): more than
    // half the sequence space, so its numbers alone would read as far ahead. Each datagram
    // carries its place in the stream in its RTP time stamp, so a copy written twice or out of
    // order shows.
    constexpr std::uint32_t Count = 150000, Behind = 40000;
    constexpr std::int64_t Apart = 10 * 1000; // 10 microseconds
    PlacedRun run;
    // Half the first path's pace until it is Behind numbers behind, then the same pace.
    std::uint32_t second = 0;
    for (std::uint32_t i = 0; second < Count; ++i) {
        const std::int64_t at = Start + std::int64_t(i) * Apart;
        if (i < Count)
            run.deliver(0, i, at);
        if (i >= 2 * Behind || i % 2 == 0)
            run.deliver(1, second++, at + 1);
    }
    QCOMPARE(run.finish(), std::size_t(0));

    QCOMPARE(run.written.size(), std::size_t(Count));
    for (std::uint32_t i = 0; i < Count; ++i)
        QCOMPARE(run.written[i], i);
    const MergeCounts &counts = run.merge.counts();
    QCOMPARE(counts.lost, std::uint64_t(0));
    QCOMPARE(counts.restarts, std::uint64_t(0));
    QCOMPARE(counts.paths[0].written, std::uint64_t(Count));
    QCOMPARE(counts.paths[1].datagrams, std::uint64_t(Count));
    QCOMPARE(counts.paths[1].lost, std::uint64_t(0));
}

void RtpMergeTest::firstCopyWrittenThoughItComesLater()
{
    // b's copies reach the merge first, but a received its own earlier: its thread was slower to
    // hand them over. The copies written are a's, in order, and none twice.
    Script run;
    run.play("a0 b0 hold b1 b2 b3 a1@-1 a2@-1", false);
    QCOMPARE(run.written.join(' '), QStringLiteral("0"));
    run.play("+1 a3");
    QCOMPARE(run.written.join(' '), Numbers(0, 3));
    QVERIFY2(run.intact, "a held copy was written altered");
    const MergeCounts &counts = run.merge.counts();
    QCOMPARE(counts.paths[0].written, std::uint64_t(3));
    QCOMPARE(counts.paths[1].written, std::uint64_t(1));
    QCOMPARE(counts.lost + counts.paths[0].lost + counts.paths[1].lost, std::uint64_t(0));
}

void RtpMergeTest::pathStartingFarBehindIsNeverAhead_data()
{
    QTest::addColumn<int>("pauseFrom"); // the second path's last copy in step; -1: none
    QTest::addColumn<int>("backAt");    // when it delivers again, 40,000 numbers behind

    QTest::newRow("from its first copy") << -1 << 50000;
    QTest::newRow("after a pause") << 20000 << 70000;
}

void RtpMergeTest::pathStartingFarBehindIsNeverAhead()
{
    // The second path delivers (again) while it is 40,000 numbers behind the first, at 100,000
    // datagrams/s: by its sequence number alone its first copy reads as 25,536 ahead. Its RTP
    // time stamp says it was sent earlier. Each datagram carries its place in the stream in the
    // time stamp, so a copy written in place of another shows.
    QFETCH(int, pauseFrom);
    QFETCH(int, backAt);
    constexpr std::uint32_t Count = 120000, Behind = 40000;
    constexpr std::int64_t Apart = 10 * 1000; // 10 microseconds
    PlacedRun run;
    for (std::uint32_t i = 0; i < Count; ++i) {
        const std::int64_t at = Start + std::int64_t(i) * Apart;
        run.deliver(0, i, at);
        if (std::int64_t(i) <= pauseFrom)
            run.deliver(1, i, at + 1);
        else if (i >= std::uint32_t(backAt))
            run.deliver(1, i - Behind, at + 1);
    }
    run.finish();

    QCOMPARE(run.written.size(), std::size_t(Count));
    for (std::uint32_t i = 0; i < Count; ++i)
        QCOMPARE(run.written[i], i);
    QCOMPARE(run.merge.counts().lost, std::uint64_t(0));
    QCOMPARE(run.merge.counts().paths[0].written, std::uint64_t(Count));
}

QTEST_APPLESS_MAIN(RtpMergeTest)
#include "tst_rtpmerge.moc"
