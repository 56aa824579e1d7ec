// What the stream check finds in generated transport streams and RTP datagrams, and the
// sentences that tell it.

#include "capture/endtext.h"
#include "record/striprtpwriter.h"
#include "stream/streamcheck.h"
#include "streamgen.h"

#include <QTest>

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>
#include <random>

using namespace halvorn;
using namespace streamgen;

namespace {

// Returns the address in network byte order, the form inet_addr gives. Text that doesn't parse
// comes back as INADDR_NONE instead of an error, so a typo here shows up as a wrong sender, not as
// a failed call.
std::uint32_t Address(const char *text)
{
    return inet_addr(text);
}

// Feeds datagrams to a check as one sender would.
struct Feed
{
    // The one check of a test; it gathers state over the calls, so a test that needs a fresh start
    // makes a new Feed.
    StreamCheck check;
    // Used again for each datagram. Tests change its source address, source port or receive time
    // between calls to play several senders or a passing clock, and the change stays until they
    // set it again; the length and the loss flag are rewritten on each call.
    DatagramRecord record{0, Address("198.51.100.2"), Address("239.1.1.1"), 5000, 5004};

    void all(const std::vector<std::string> &datagrams)
    {
        for (const std::string &datagram : datagrams)
            (*this)(datagram);
    }

    // Hands over a batch of one. The payload is a view of the caller's string, so a temporary
    // passed in is fine: it lives until the call has returned.
    void operator()(const std::string &datagram, bool afterLocalLoss = false)
    {
        record.length = static_cast<std::uint32_t>(datagram.size());
        // Written on each call and not just when set, so that a loss flagged for one datagram
        // doesn't stick to the next.
        record.afterLocalLoss = afterLocalLoss;
        const Datagram one{record, std::span<const char>(datagram.data(), datagram.size())};
        check.observe(std::span<const Datagram>(&one, 1));
    }
};

// "256:3" a packet with payload of PID 256 and counter 3; suffixes: "-" no payload (adaptation
// field only), "!" the discontinuity indicator set, "a" an adaptation field before the payload,
// "~" a wrong sync byte.
TsPacket PacketFromToken(const QString &token)
{
    // Suffixes are peeled off from the end until a digit is reached, so their order doesn't
    // matter: "256:9-!" first sets the discontinuity indicator, then takes the payload away, and
    // leaves counter 9. An unknown suffix is dropped without notice, and a number that doesn't
    // parse becomes 0.
    const QStringList parts = token.split(':');
    QString counter = parts.value(1);
    TsPacket packet;
    packet.pid = static_cast<std::uint16_t>(parts.value(0).toUInt());
    while (!counter.isEmpty() && !counter.back().isDigit()) {
        const QChar flag = counter.back();
        counter.chop(1);
        if (flag == '-')
            packet.payload = false;
        else if (flag == '!')
            packet.discontinuity = true;
        else if (flag == 'a')
            packet.adaptation = true;
        else if (flag == '~')
            packet.sync = 0x46;
    }
    packet.counter = static_cast<std::uint8_t>(counter.toUInt());
    return packet;
}

// "10 11 13" RTP sequence numbers; "500@2" sequence number 500 from SSRC 2; "7*" a datagram
// right after a loss on this machine.
struct RtpToken
{
    // A token without "@" thus belongs to SSRC 1, so a row can change its source simply by naming
    // another one.
    std::uint16_t sequence = 0;
    std::uint32_t ssrc = 1;
    bool afterLocalLoss = false;
};

// Takes the token by value because the "*" is cut off in place. It has to go before the numbers
// are read: toUInt gives 0 for text with a stray character, so "7*" would turn into sequence
// number 0 and "500@2*" into SSRC 0.
RtpToken RtpFromToken(QString token)
{
    RtpToken rtp;
    if (token.endsWith('*')) {
        rtp.afterLocalLoss = true;
        token.chop(1);
    }
    const QStringList parts = token.split('@');
    rtp.sequence = static_cast<std::uint16_t>(parts.value(0).toUInt());
    if (parts.size() > 1)
        rtp.ssrc = parts.value(1).toUInt();
    return rtp;
}

// Keeps what it is given to write.
struct KeptWriter : DatagramWriter
{
    // Copies, one for each datagram in the order written. A Datagram's payload is only a view, so
    // the bytes are kept here to be compared after the batch is gone.
    std::vector<std::string> written;
    bool write(std::span<const Datagram> batch) override
    {
        for (const Datagram &datagram : batch)
            written.emplace_back(datagram.payload.begin(), datagram.payload.end());
        return true;
    }
    bool finish() override { return true; }
    int error() const override { return 0; }
    void removeIfUnwritten() override {}
};

// 2023-11-14 22:13:20 UTC, in ns.
constexpr std::int64_t StartNs = 1700000000LL * 1000000000;
constexpr std::int64_t SecondNs = 1000000000;

// Masks the raw output of the generator in place of using a distribution: the standard fixes the
// sequence of mt19937 but not what distributions make of it, so a seed gives the same bytes with
// each standard library.
std::string RandomBytes(std::mt19937 &random, std::size_t size)
{
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

} // namespace

// Qt Test runs each private slot as a test, and a slot named like another with "_data" added first
// fills the table for it; the test then runs once for each row. The names given to addColumn must
// match those in QFETCH and QTEST, and the values streamed into a row must have the columns' order
// and types. Each test makes its own Feed, so no counts pass from one to the next.
class StreamCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void continuity_data();
    void continuity();
    void rtpSequence_data();
    void rtpSequence();
    void rtpHeader_data();
    void rtpHeader();
    void notAStream_data();
    void notAStream();
    void kindNeedsSeveralDatagrams();
    void rtpLossShowsInBothCounts();
    void localLossResynchronises_data();
    void localLossResynchronises();
    void sendersAreCheckedApart();
    void sendersOfBothFamilies();
    void liveCountsOnceDecided();
    void sentences_data();
    void sentences();
    void cleanStreamEndsAsToday();
    void damagedStreamsAreChecked_data();
    void damagedStreamsAreChecked();
    void rtpJumps_data();
    void rtpJumps();
    void rtcpOnTheRtpPort();
    void eachSenderOnItsOwn_data();
    void eachSenderOnItsOwn();
    void sendersInTurn_data();
    void sendersInTurn();
};

// Each row is a run of single packets with the totals expected at its end. An error is one break
// in the order, however many packets it stands for, and the packet that showed it becomes the new
// base: in "3 5 6" the 5 is an error since 4 was due, and the 6 is not.
void StreamCheckTest::continuity_data()
{
    QTest::addColumn<QString>("packets");
    QTest::addColumn<int>("errors");
    QTest::addColumn<int>("pids");
    QTest::addColumn<int>("pidsWithErrors");
    QTest::addColumn<int>("syncErrors");

    QTest::newRow("clean") << "256:0 256:1 256:2 256:3" << 0 << 1 << 0 << 0;
    QTest::newRow("wrap 15 to 0") << "256:14 256:15 256:0 256:1" << 0 << 1 << 0 << 0;
    QTest::newRow("one packet lost") << "256:3 256:5 256:6" << 1 << 1 << 1 << 0;
    QTest::newRow("lost across the wrap") << "256:15 256:1" << 1 << 1 << 1 << 0;
    QTest::newRow("counter goes back") << "256:7 256:8 256:2 256:3" << 1 << 1 << 1 << 0;
    // Only packets with payload move the counter, so after 3 and two packets without payload the
    // next one due is still 4.
    QTest::newRow("payload-less packets keep the counter")
        << "256:3 256:3- 256:3- 256:4" << 0 << 1 << 0 << 0;
    QTest::newRow("payload-less packet's counter is not checked")
        << "256:3 256:9- 256:4" << 0 << 1 << 0 << 0;
    QTest::newRow("adaptation field and payload advance")
        << "256:3 256:4a 256:5" << 0 << 1 << 0 << 0;
    QTest::newRow("single repeat allowed") << "256:3 256:3 256:4" << 0 << 1 << 0 << 0;
    // One repeat of a packet is allowed, the second is an error: of three 3s the last counts, and
    // the 4 then follows normally. The next row shows the allowance is there again once the
    // counter has moved on.
    QTest::newRow("double repeat") << "256:3 256:3 256:3 256:4" << 1 << 1 << 1 << 0;
    QTest::newRow("two single repeats") << "256:3 256:3 256:4 256:4 256:5" << 0 << 1 << 0 << 0;
    QTest::newRow("discontinuity indicator resets") << "256:3 256:9! 256:10" << 0 << 1 << 0 << 0;
    QTest::newRow("discontinuity without the indicator")
        << "256:3 256:9 256:10" << 1 << 1 << 1 << 0;
    QTest::newRow("discontinuity indicator without payload")
        << "256:3 256:9-! 256:10" << 0 << 1 << 0 << 0;
    // PID 8191 is the null PID. Its counters jump about here without an error, and it isn't among
    // the PIDs counted, so the row expects 1 and not 2.
    QTest::newRow("null PID unchecked") << "8191:0 8191:7 8191:2 256:0 256:1" << 0 << 1 << 0 << 0;
    QTest::newRow("PID first seen mid-stream")
        << "256:0 256:1 512:9 256:2 512:10 256:3" << 0 << 2 << 0 << 0;
    // PID 256 skips from 0 to 2 for one error, 512 is in order, and 768 goes 5, 7, 9 for two: 3
    // errors on 2 of the 3 PIDs.
    QTest::newRow("errors on 2 of 3 PIDs")
        << "256:0 256:2 512:0 512:1 768:5 768:7 768:9" << 3 << 3 << 2 << 0;
    // A packet with a wrong sync byte isn't read any further, so its counter 1 is never seen. The
    // 2 then comes after the 0, which adds a continuity error to the sync error.
    QTest::newRow("wrong sync byte") << "256:0 256:1~ 256:2" << 1 << 1 << 1 << 1;
    QTest::newRow("lowest and highest PIDs") << "0:0 0:1 8190:4 8190:5" << 0 << 2 << 0 << 0;
    // PID 512 sends no payload, so there is no counter to check on it and it stays out of the PID
    // count. The gap from 0 to 2 on PID 256 is the one error.
    QTest::newRow("a PID of adaptation fields alone is not counted")
        << "256:0 256:2 512:5- 512:9-" << 1 << 1 << 1 << 0;
}

void StreamCheckTest::continuity()
{
    QFETCH(QString, packets);
    Feed feed;
    // Null packets first: they show a transport stream without touching any counter.
    for (int i = 0; i < StreamCheck::KindEvidence; ++i)
        feed(NullPacket());
    // The kind has to be settled before the packets under test arrive. From here on a bad packet
    // is counted as damage; before, it could have spoken against this being a transport stream at
    // all.
    QCOMPARE(feed.check.counts().kind, StreamKind::TransportStream);
    // Each token goes out as a datagram of its own holding one packet, so the counters are
    // followed across datagrams here, not within one.
    for (const QString &token : packets.split(' '))
        feed(TsBytes(PacketFromToken(token)));

    const StreamReport report = feed.check.report();
    QCOMPARE(report.counts.kind, StreamKind::TransportStream);
    QTEST(static_cast<int>(report.counts.continuityErrors), "errors");
    QTEST(static_cast<int>(report.pids), "pids");
    QTEST(static_cast<int>(report.pidsWithErrors), "pidsWithErrors");
    QTEST(static_cast<int>(report.counts.syncErrors), "syncErrors");
    QCOMPARE(report.counts.rtpMissing, 0u);
    // The live counts and the final report must agree once the kind is known.
    QCOMPARE(feed.check.counts().continuityErrors, report.counts.continuityErrors);
}

// Numbers are compared modulo 65536, so 65534 followed by 1 lacks two datagrams, 65535 and 0. A
// late arrival takes its place back out of the missing ones and counts as reordered, while a
// number already seen counts as a duplicate.
void StreamCheckTest::rtpSequence_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<int>("missing");
    QTest::addColumn<int>("duplicates");
    QTest::addColumn<int>("reordered");
    QTest::addColumn<int>("restarts");

    QTest::newRow("clean") << "1 2 3 4 5 6" << 0 << 0 << 0 << 0;
    QTest::newRow("gap of two") << "1 2 5 6" << 2 << 0 << 0 << 0;
    QTest::newRow("wrap 65535 to 0") << "65534 65535 0 1" << 0 << 0 << 0 << 0;
    QTest::newRow("gap across the wrap") << "65534 1 2" << 2 << 0 << 0 << 0;
    // A jump of 1999 is still read as a gap, with 2 to 1999 missing, and not as a restart.
    QTest::newRow("large gap") << "1 2000 2001" << 1998 << 0 << 0 << 0;
    QTest::newRow("duplicate") << "1 2 2 3" << 0 << 1 << 0 << 0;
    QTest::newRow("late duplicate") << "1 2 3 2 4" << 0 << 1 << 0 << 0;
    QTest::newRow("reorder") << "1 3 2 4" << 0 << 0 << 1 << 0;
    QTest::newRow("reorder across the wrap") << "65534 0 65535 1" << 0 << 0 << 1 << 0;
    // The 3 opens a gap of one, the first 2 closes it as a late datagram, and the second 2 is a
    // duplicate as its place is already filled.
    QTest::newRow("reordered, then repeated") << "1 3 2 2 4" << 0 << 1 << 1 << 0;
    // The 4 leaves 2 and 3 missing. The late 2 brings that down to one, and the 3 never comes.
    QTest::newRow("late and still a gap") << "1 4 2 5" << 1 << 0 << 1 << 0;
    // The 4 is older than the first number seen, so no gap was ever counted for it. It is
    // reordered, and the missing count must stay at 0 and not fall below.
    QTest::newRow("earlier than the first") << "5 4 6 7" << 0 << 0 << 1 << 0;
    QTest::newRow("new SSRC is no gap") << "10 11 12 500@2 501@2 502@2" << 0 << 0 << 0 << 1;
    // The change of SSRC is a restart and adds nothing to the missing count; counting goes on
    // within the new source, where 501 is missing.
    QTest::newRow("gap after new SSRC") << "10 11 500@2 502@2" << 1 << 0 << 0 << 1;
    QTest::newRow("sequence restarts far back") << "5000 5001 10 11" << 0 << 0 << 0 << 1;
}

void StreamCheckTest::rtpSequence()
{
    QFETCH(QString, sequence);
    Feed feed;
    // Some rows have only three or four datagrams. The results are therefore read from report(),
    // which settles the kind at the end of a capture even when little has arrived.
    for (const QString &token : sequence.split(' ')) {
        const RtpToken rtp = RtpFromToken(token);
        // Null packets only: the transport stream inside has nothing to say here.
        std::string packets;
        for (int i = 0; i < 7; ++i)
            packets += NullPacket();
        feed(RtpDatagram({rtp.sequence, rtp.ssrc}, packets), rtp.afterLocalLoss);
    }
    const StreamReport report = feed.check.report();
    QCOMPARE(report.counts.kind, StreamKind::RtpTransportStream);
    QCOMPARE(report.rtpHeaderSize, 12u);
    QTEST(static_cast<int>(report.counts.rtpMissing), "missing");
    QTEST(static_cast<int>(report.counts.rtpDuplicates), "duplicates");
    QTEST(static_cast<int>(report.counts.rtpReordered), "reordered");
    QTEST(static_cast<int>(report.counts.rtpRestarts), "restarts");
    QCOMPARE(report.counts.continuityErrors, 0u);
}

// The header is 12 bytes plus 4 for each CSRC, and an extension adds 4 bytes of its own header
// plus 4 for each word. One CSRC and one extension word thus make 12 + 4 + 4 + 4 = 24. The payload
// is seven packets of 188 bytes, 1316, and trailing padding isn't part of it.
void StreamCheckTest::rtpHeader_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("headerSize"); // -1: not RTP
    QTest::addColumn<int>("payloadSize");

    const std::string ts = TsRun(0x100, 0, 7);
    // Passes the size along, because the packets contain zero bytes that would otherwise end the
    // array early. The literals further down give their lengths for the same reason.
    const auto bytes = [](const std::string &s) {
        return QByteArray(s.data(), qsizetype(s.size()));
    };
    QTest::newRow("plain") << bytes(RtpDatagram({}, ts)) << 12 << 1316;
    QTest::newRow("two CSRCs") << bytes(RtpDatagram({.csrcCount = 2}, ts)) << 20 << 1316;
    QTest::newRow("extension") << bytes(RtpDatagram({.extensionWords = 3}, ts)) << 28 << 1316;
    QTest::newRow("empty extension") << bytes(RtpDatagram({.extensionWords = 0}, ts)) << 16 << 1316;
    QTest::newRow("CSRC and extension")
        << bytes(RtpDatagram({.csrcCount = 1, .extensionWords = 1}, ts)) << 24 << 1316;
    QTest::newRow("padding") << bytes(RtpDatagram({.padding = 4}, ts)) << 12 << 1316;
    QTest::newRow("header alone") << bytes(RtpDatagram({}, "")) << 12 << 0;
    // RTP carries version 2 in the top two bits of its first byte. The sync byte 0x47 has 01
    // there, which reads as version 1, so a plain transport stream can't pass for RTP.
    QTest::newRow("plain transport stream") << bytes(ts) << -1 << 0;
    QTest::newRow("version 1") << QByteArray("\x40\x21\x00\x01........", 12) << -1 << 0;
    QTest::newRow("shorter than the header") << QByteArray("\x80\x21\x00\x01", 4) << -1 << 0;
    // The low four bits of 0x8F announce 15 CSRCs, 60 bytes more than the 12 that are there.
    QTest::newRow("CSRCs past the end") << QByteArray("\x8F\x21\x00\x01........", 12) << -1 << 0;
    // The extension claims 9 words, 36 bytes, but the datagram ends right after the extension's
    // own header.
    QTest::newRow("extension past the end")
        << QByteArray("\x90\x21\x00\x01........\xBE\xDE\x00\x09", 16) << -1 << 0;
    // The last byte gives the length of the padding. It says 9 where only 2 bytes follow the
    // header.
    QTest::newRow("padding longer than the payload")
        << QByteArray("\xA0\x21\x00\x01........\x00\x09", 14) << -1 << 0;
    // The second byte, 0xC8, is RTCP packet type 200. Read as RTP it would be a set marker bit and
    // payload type 72, so version and length alone can't tell the two apart.
    QTest::newRow("RTCP sender report on the same port")
        << QByteArray("\x80\xC8\x00\x06........\x00\x00\x00\x00", 16) << -1 << 0;
    QTest::newRow("RTCP BYE") << QByteArray("\x81\xCB\x00\x02........", 12) << -1 << 0;
    // The padding length counts its own byte, so with the padding bit set a 0 is not valid.
    QTest::newRow("padding count 0")
        << QByteArray("\xA0\x21\x00\x01........\x00\x00", 14) << -1 << 0;
}

void StreamCheckTest::rtpHeader()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, headerSize);
    QFETCH(int, payloadSize);
    const std::span<const char> bytes(datagram.constData(), std::size_t(datagram.size()));
    const auto payload = RtpPayload(bytes);
    // Must come before the payload is used: QCOMPARE leaves the test when it fails, so past the
    // next check the payload exists and headerSize isn't -1.
    QCOMPARE(payload.has_value(), headerSize >= 0);
    if (!payload)
        return;
    // Compares addresses, not contents: the payload has to be a view into the datagram itself that
    // starts right behind the header.
    QCOMPARE(payload->data(), datagram.constData() + headerSize);
    QCOMPARE(int(payload->size()), payloadSize);
    QCOMPARE(int(ParseRtp(bytes)->headerSize), headerSize);

    // A stream of such datagrams is taken for what it is, header size included.
    if (payloadSize == 0)
        return;
    // The same datagram is sent again and again, so its sequence number never moves on. The kind
    // must be recognised from the shape of the datagrams all the same.
    Feed feed;
    for (int i = 0; i < StreamCheck::KindEvidence; ++i)
        feed(datagram.toStdString());
    QCOMPARE(feed.check.counts().kind, StreamKind::RtpTransportStream);
    QCOMPARE(int(feed.check.report().rtpHeaderSize), headerSize);
}

void StreamCheckTest::notAStream_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("random payloads") << "random";
    QTest::newRow("1316 bytes starting with 0x47") << "sync by chance";
    QTest::newRow("short datagrams") << "short";
    QTest::newRow("empty datagrams") << "empty";
    QTest::newRow("text") << "text";
    QTest::newRow("RTP audio") << "rtp audio";
    QTest::newRow("RTP dynamic type, not a transport stream") << "rtp dynamic";
    QTest::newRow("transport stream every other datagram") << "alternating";
    QTest::newRow("one TS-shaped datagram among others") << "one";
}

void StreamCheckTest::notAStream()
{
    QFETCH(QString, kind);
    std::mt19937 random(13);
    Feed feed;
    // The three source ports take turns, so each sender delivers 1000 datagrams, far more than it
    // takes to decide on a kind.
    for (int i = 0; i < 3000; ++i) {
        // From three senders, which is no finding either for data that is not a stream.
        feed.record.sourcePort = static_cast<std::uint16_t>(5000 + i % 3);
        // Stays empty for the row "empty", which has no branch below.
        std::string datagram;
        if (kind == "random") {
            datagram = RandomBytes(random, 1316);
        } else if (kind == "sync by chance") {
            datagram = RandomBytes(random, 1316);
            // Fixes the first byte only. The places where the other six packets would start hold
            // random bytes.
            datagram[0] = 0x47;
        } else if (kind == "short") {
            // Gives 1 to 11 bytes, always less than the 12 of the smallest RTP header.
            datagram = RandomBytes(random, 1 + random() % 11);
        } else if (kind == "text") {
            datagram = "GET / HTTP/1.1 " + std::to_string(i);
        } else if (kind == "rtp audio") {
            datagram = RtpDatagram({static_cast<std::uint16_t>(i), 7, 0}, RandomBytes(random, 160));
        } else if (kind == "rtp dynamic") {
            // The numbers go up by 5, and by 15 for each of the three senders, so a check of the
            // sequence would find many missing. The 0 expected below shows that gaps count for
            // nothing while the payload is no transport stream.
            datagram =
                RtpDatagram({static_cast<std::uint16_t>(i * 5), 7, 96}, RandomBytes(random, 1316));
        } else if (kind == "alternating") {
            // Since the number of senders is odd, each one by itself also alternates between a
            // transport stream run and random bytes. With two senders, one would have sent nothing
            // but proper runs.
            datagram = i % 2 ? TsRun(0x100, i, 7) : RandomBytes(random, 1316);
        } else if (kind == "one") {
            datagram = i == 10 ? TsRun(0x100, 0, 7) : RandomBytes(random, 1316);
        }
        feed(datagram);
    }
    const StreamReport report = feed.check.report();
    QCOMPARE(report.counts.kind, StreamKind::Other);
    QVERIFY(!report.counts.damaged());
    QCOMPARE(report.counts.syncErrors, 0u);
    QCOMPARE(report.counts.continuityErrors, 0u);
    QCOMPARE(report.counts.rtpMissing, 0u);
    QVERIFY(StreamSentences({report}).empty());
    QVERIFY(!feed.check.counts().damaged());
    // Senders are counted for data of any kind, but several of them are no damage unless a stream
    // was recognised.
    QCOMPARE(report.counts.senders, 3u);
}

void StreamCheckTest::kindNeedsSeveralDatagrams()
{
    // One transport stream datagram, then one that is not: nothing to say.
    {
        Feed feed;
        // A single datagram is too little for both views, which answer differently: the live
        // counts leave the kind open, while the report has to come to a decision and says Other.
        feed(TsRun(0x100, 0, 7));
        QCOMPARE(feed.check.counts().kind, StreamKind::Undecided);
        QCOMPARE(feed.check.report().counts.kind, StreamKind::Other);
    }
    // Two short ones are enough at the end of a capture; the live counts wait for more.
    {
        Feed feed;
        feed(TsRun(0x100, 0, 7));
        // The first run used counters 0 to 6, so 7 was due and 9 is one continuity error. The live
        // counts don't show it yet because the kind is still undecided, but the report does.
        feed(TsRun(0x100, 9, 7));
        QCOMPARE(feed.check.counts().kind, StreamKind::Undecided);
        QCOMPARE(feed.check.counts().continuityErrors, 0u);
        QCOMPARE(feed.check.report().counts.kind, StreamKind::TransportStream);
        QCOMPARE(feed.check.report().counts.continuityErrors, 1u);
    }
    // Junk at the start is forgotten once the stream shows itself.
    {
        Feed feed;
        std::mt19937 random(1);
        feed(RandomBytes(random, 1316));
        feed(RandomBytes(random, 100));
        // Each run has seven packets, so a start of i * 7 carries on where the run before it
        // stopped.
        for (unsigned i = 0; i < StreamCheck::KindEvidence; ++i)
            feed(TsRun(0x100, i * 7, 7));
        QCOMPARE(feed.check.counts().kind, StreamKind::TransportStream);
        QCOMPARE(feed.check.report().counts.syncErrors, 0u);
    }
    // Once decided, a datagram that is not a transport stream is damage.
    {
        Feed feed;
        for (unsigned i = 0; i < StreamCheck::KindEvidence; ++i)
            feed(TsRun(0x100, i * 7, 7));
        // 1316 zero bytes are seven packets without a sync byte, hence the 7 in the sum below. The
        // 200 bytes after them make one packet of 188 with a proper sync byte and a rest of 12,
        // which adds the 1.
        feed(std::string(1316, '\0'));
        // One packet that looks whole, and 12 bytes of one cut short.
        feed(std::string(200, '\x47'));
        QCOMPARE(feed.check.counts().syncErrors, 7u + 1u);
    }
}

void StreamCheckTest::rtpLossShowsInBothCounts()
{
    Feed feed;
    // Relies on the 16-bit number wrapping from 65535 to 0. The loop covers 36 numbers before the
    // wrap and 100 after it, and a wider type would never come round to 100 this way.
    for (std::uint16_t sequence = 65500; sequence != 100; ++sequence) {
        if (sequence == 65530 || sequence == 3 || sequence == 4)
            continue;
        feed(RtpTsDatagram(sequence));
    }
    const StreamReport report = feed.check.report();
    // 65530 is one gap and 3 with 4 the other. They take 7 and 14 packets out of the stream;
    // neither is a multiple of 16, so the 4-bit counters show both breaks.
    QCOMPARE(report.counts.rtpMissing, 3u);
    // Two gaps of whole datagrams, each one break in the counters of the one PID.
    QCOMPARE(report.counts.continuityErrors, 2u);
    QCOMPARE(report.pids, 1u);
    QCOMPARE(report.pidsWithErrors, 1u);
    QCOMPARE(report.counts.senders, 1u);
    QVERIFY(report.counts.damaged());
}

void StreamCheckTest::localLossResynchronises_data()
{
    QTest::addColumn<bool>("rtp");
    QTest::addColumn<bool>("flagged");
    QTest::newRow("RTP, lost here") << true << true;
    QTest::newRow("RTP, lost upstream") << true << false;
    QTest::newRow("transport stream, lost here") << false << true;
    QTest::newRow("transport stream, lost upstream") << false << false;
}

void StreamCheckTest::localLossResynchronises()
{
    QFETCH(bool, rtp);
    QFETCH(bool, flagged);
    Feed feed;
    // Datagrams 20 to 24 are left out, 35 packets in all. Since 35 mod 16 is 3, the counter
    // visibly jumps at 25, and the check has something to forgive or to report.
    for (std::uint16_t sequence = 0; sequence < 40; ++sequence) {
        if (sequence >= 20 && sequence < 25)
            continue;
        const std::string datagram = rtp ? RtpTsDatagram(sequence) : TsRun(0x100, sequence * 7u, 7);
        // The flag belongs on the first datagram after the gap, number 25. It makes the check take
        // both the sequence number and the counters from there afresh, so what this machine lost
        // isn't blamed on the stream.
        feed(datagram, flagged && sequence == 25);
    }
    const StreamReport report = feed.check.report();
    QCOMPARE(report.counts.rtpMissing, rtp && !flagged ? 5u : 0u);
    QCOMPARE(report.counts.continuityErrors, flagged ? 0u : 1u);
    QCOMPARE(report.counts.damaged(), !flagged);
}

void StreamCheckTest::sendersAreCheckedApart()
{
    // Two encoders on one group, each clean on its own, their datagrams interleaved.
    Feed feed;
    // The two senders use different SSRCs and number ranges but the same port. Were they checked
    // as one stream, each change from one to the other would look like a restart or a jump, which
    // the zeros below rule out.
    for (std::uint16_t sequence = 0; sequence < 30; ++sequence) {
        feed.record.sourceAddress = Address("198.51.100.2");
        feed(RtpTsDatagram(sequence, 1));
        feed.record.sourceAddress = Address("198.51.100.3");
        feed(RtpTsDatagram(sequence + 1000, 2));
    }
    feed.record.sourceAddress = Address("198.51.100.2");
    // Address and port together make a sender: a known address with a new port is a third one.
    feed.record.sourcePort = 5001;
    feed(RtpTsDatagram(0, 3));

    const StreamReport report = feed.check.report();
    QCOMPARE(report.counts.senders, 3u);
    QCOMPARE(report.counts.rtpMissing, 0u);
    QCOMPARE(report.counts.rtpRestarts, 0u);
    QCOMPARE(report.counts.continuityErrors, 0u);
    // All the error counts are 0, so it is the interleaving of several senders alone that makes
    // this damaged.
    QVERIFY(report.counts.damaged());
    // Comes before the entries are read, since a failed QCOMPARE ends the test and so keeps the
    // indexes in range. The senders are listed in the order they were first heard.
    QCOMPARE(report.senders.size(), 3u);
    QCOMPARE(SenderText(report.senders[0]), "198.51.100.2:5000");
    QCOMPARE(SenderText(report.senders[1]), "198.51.100.3:5000");
    QCOMPARE(SenderText(report.senders[2]), "198.51.100.2:5001");
    QCOMPARE(feed.check.counts().senders, 3u);
}

void StreamCheckTest::sendersOfBothFamilies()
{
    // An IPv4 and an IPv6 encoder on one port; the IPv4 one also as a socket for both families
    // reports it (mapped), which is the same sender.
    Feed feed;
    in6_addr mapped{};
    // inet_pton returns 1 only for text it could read, so a bad literal fails here and not as an
    // odd sender count later.
    QCOMPARE(inet_pton(AF_INET6, "::ffff:198.51.100.2", &mapped), 1);
    for (std::uint16_t sequence = 0; sequence < 30; ++sequence) {
        // The IPv4 sender changes its form with each datagram. If the two forms were told apart
        // there would be three senders, and each half of the IPv4 stream would lack every other
        // number.
        feed.record.sourceAddress = sequence % 2 ? IpAddress(mapped) : Address("198.51.100.2");
        feed(RtpTsDatagram(sequence, 1));
        feed.record.sourceAddress = *AddressFromText("2001:db8::2");
        feed(RtpTsDatagram(sequence + 1000, 2));
    }
    const StreamReport report = feed.check.report();
    QCOMPARE(report.counts.senders, 2u);
    QCOMPARE(report.counts.rtpMissing, 0u);
    QCOMPARE(report.counts.continuityErrors, 0u);
    QCOMPARE(report.senders.size(), 2u);
    QCOMPARE(SenderText(report.senders[0]), "198.51.100.2:5000");
    QCOMPARE(SenderText(report.senders[1]), "[2001:db8::2]:5000");
}

void StreamCheckTest::liveCountsOnceDecided()
{
    Feed feed;
    // After this the last number seen is KindEvidence - 1. The 5 missing expected below when 10
    // arrives, numbers 5 to 9, hold only while KindEvidence is 5, so a change to it has to be
    // carried over to this test.
    for (std::uint16_t sequence = 0; sequence < StreamCheck::KindEvidence; ++sequence)
        feed(RtpTsDatagram(sequence));
    StreamCounts counts = feed.check.counts();
    QCOMPARE(counts.kind, StreamKind::RtpTransportStream);
    QVERIFY(!counts.damaged());
    feed(RtpTsDatagram(10));
    counts = feed.check.counts();
    QCOMPARE(counts.rtpMissing, 5u);
    QCOMPARE(counts.continuityErrors, 1u);
    // The same number once more is a duplicate, and it shows in the live counts at once.
    feed(RtpTsDatagram(10));
    QCOMPARE(feed.check.counts().rtpDuplicates, 1u);
}

// The number in "what" picks the case in sentences() that fills in the counts, so rows and cases
// have to be changed together. Where a row expects several sentences they are joined by line
// breaks.
void StreamCheckTest::sentences_data()
{
    QTest::addColumn<int>("what");
    QTest::addColumn<QString>("text");

    QTest::newRow("missing") << 0
                             << "1,234 datagrams were missing from the stream before it arrived "
                                "(gaps in its RTP sequence numbers).";
    QTest::newRow("one missing") << 1
                                 << "1 datagram was missing from the stream before it arrived "
                                    "(gaps in its RTP sequence numbers).";
    QTest::newRow("continuity") << 2
                                << "56 continuity errors on 3 of 5 PIDs of the transport stream.";
    QTest::newRow("continuity, one PID")
        << 3 << "1 continuity error on the only PID of the transport stream.";
    QTest::newRow("senders") << 4
                             << "The group was received from 2 senders (198.51.100.2:5000, "
                                "198.51.100.3:5000); their datagrams are interleaved in the file.";
    QTest::newRow("RTP") << 5
                         << "Each datagram starts with a 12-byte RTP header; --strip-rtp records "
                            "the transport stream alone.";
    QTest::newRow("RTP with CSRC, stripped")
        << 6 << "The 16-byte RTP headers were left out: the file holds the transport stream alone.";
    QTest::newRow("not RTP, recorded whole")
        << 7 << "3 datagrams were not RTP and were recorded whole.";
    QTest::newRow("duplicates and reordered")
        << 8
        << "2 datagrams arrived more than once (repeated RTP sequence numbers).\n"
           "1 datagram arrived out of order (by their RTP sequence numbers); the file holds them "
           "as they arrived.\n"
           "The RTP stream started anew twice (a new SSRC or sequence numbers that jumped back: a "
           "restarted encoder or another sender).";
    QTest::newRow("sync") << 9
                          << "7 transport stream packets had a wrong sync byte or were cut short.";
    // Eight senders are named and the others only counted: 1000 - 8 = 992.
    QTest::newRow("many senders, unicast")
        << 10
        << "The stream was received from 1,000 senders (127.0.0.1:1000, 127.0.0.1:1001, "
           "127.0.0.1:1002, 127.0.0.1:1003, 127.0.0.1:1004, 127.0.0.1:1005, 127.0.0.1:1006, "
           "127.0.0.1:1007, and 992 more); their datagrams are interleaved in the file.";
}

void StreamCheckTest::sentences()
{
    QFETCH(int, what);
    // Filled in by hand, with no datagrams fed, so that only the wording is tested here. The
    // common start, one sender of a multicast transport stream without errors, adds no sentence,
    // and each case changes just what its own sentence needs.
    StreamEnd end;
    StreamCounts &counts = end.report.counts;
    counts.kind = StreamKind::TransportStream;
    counts.senders = 1;
    end.multicast = true;
    switch (what) {
    case 0:
        counts.rtpMissing = 1234;
        break;
    case 1:
        counts.rtpMissing = 1;
        break;
    case 2:
        counts.continuityErrors = 56;
        end.report.pids = 5;
        end.report.pidsWithErrors = 3;
        break;
    case 3:
        counts.continuityErrors = 1;
        end.report.pids = 1;
        end.report.pidsWithErrors = 1;
        break;
    case 4:
        counts.senders = 2;
        end.report.senders = {{Address("198.51.100.2"), 5000}, {Address("198.51.100.3"), 5000}};
        break;
    case 5:
        counts.kind = StreamKind::RtpTransportStream;
        end.report.rtpHeaderSize = 12;
        break;
    case 6:
        counts.kind = StreamKind::RtpTransportStream;
        end.report.rtpHeaderSize = 16;
        end.stripRtp = true;
        break;
    case 7:
        counts.kind = StreamKind::Other;
        // Data that isn't a stream gets no sentence about its kind. With stripping asked for, the
        // number of datagrams recorded whole is still told.
        end.stripRtp = true;
        end.recordedWhole = 3;
        break;
    case 8:
        counts.rtpDuplicates = 2;
        counts.rtpReordered = 1;
        counts.rtpRestarts = 2;
        break;
    case 9:
        counts.syncErrors = 7;
        break;
    case 10:
        end.multicast = false;
        // Only 64 senders are listed while the count says 1000. The "992 more" in the text
        // therefore has to come from the count; from the list it would be 56.
        counts.senders = 1000;
        for (std::uint16_t port = 1000; port < 1064; ++port)
            end.report.senders.push_back({Address("127.0.0.1"), port});
        break;
    }
    QFETCH(QString, text);
    const std::vector<std::string> sentences = StreamSentences(end);
    std::string joined;
    for (const std::string &sentence : sentences)
        joined += (joined.empty() ? "" : "\n") + sentence;
    QCOMPARE(QString::fromStdString(joined), text);

    // After the first line and a blank line, after the counts of what was lost here.
    CaptureCounts lostHere;
    // A loss on this machine is told before the sentences about the stream, which then follow on
    // the next line. Without one, as in the second comparison, they come straight after the blank
    // line.
    lostHere.queueOverflows = 2;
    QCOMPARE(QString::fromStdString(CaptureEndText(DumpFinishedText, lostHere, ",", sentences)),
             "Dump is finished\n\n2 datagrams were lost because the system's receive queue "
             "overflowed.\n" +
                 text);
    QCOMPARE(QString::fromStdString(CaptureEndText(DumpFinishedText, {}, ",", sentences)),
             "Dump is finished\n\n" + text);
}

void StreamCheckTest::cleanStreamEndsAsToday()
{
    // A clean transport stream from one sender: nothing to add.
    Feed feed;
    for (unsigned i = 0; i < 100; ++i)
        feed(TsRun(0x100, i * 7, 7));
    const std::vector<std::string> sentences = StreamSentences({feed.check.report()});
    QVERIFY(sentences.empty());
    // With no sentences the text must stay exactly as it was, without a trailing blank line.
    QCOMPARE(CaptureEndText(DumpFinishedText, {}, ",", sentences), std::string(DumpFinishedText));
    // Grouping follows the separator given.
    StreamEnd end;
    end.report.counts.rtpMissing = 1234567;
    // Nine characters are the seven digits and two separators at the start of the sentence.
    QCOMPARE(StreamSentences(end, ".").front().substr(0, 9), std::string("1.234.567"));
}

// The lists hold the step, the first datagram and how many: L{4, 0, 100} marks datagrams 0, 4, 8
// and on to 396, and a count of 0, as in L{1, 0, 0}, marks none. The first rows expect 100
// continuity errors for 100 bad packets although datagram 0 is damaged too, which takes a good
// packet ahead of the bad one.
void StreamCheckTest::damagedStreamsAreChecked_data()
{
    QTest::addColumn<bool>("rtp");
    QTest::addColumn<int>("datagrams");
    QTest::addColumn<QList<int>>("dropped"); // every, first, count
    QTest::addColumn<QList<int>>("badSync");
    QTest::addColumn<int>("missing");
    QTest::addColumn<int>("continuityErrors");
    QTest::addColumn<int>("syncErrors");

    using L = QList<int>;
    // Each wrong sync byte hides its packet, so the next one's counter is one ahead.
    QTest::newRow("a wrong sync byte in every 4th datagram")
        << false << 400 << L{1, 0, 0} << L{4, 0, 100} << 0 << 100 << 100;
    QTest::newRow("a wrong sync byte in every 6th datagram")
        << false << 600 << L{1, 0, 0} << L{6, 0, 100} << 0 << 100 << 100;
    QTest::newRow("a wrong sync byte in every datagram")
        << false << 100 << L{1, 0, 0} << L{1, 0, 100} << 0 << 100 << 100;
    QTest::newRow("over RTP, a wrong sync byte in every 4th datagram")
        << true << 400 << L{1, 0, 0} << L{4, 0, 100} << 0 << 100 << 100;
    // Lost datagrams are 5, 13 and on to 957, bad ones 1, 9 and on to 2153. With a step of 8 they
    // never fall together, so each loss and each bad packet is a break of its own: 120 + 270 =
    // 390.
    QTest::newRow("over RTP, 120 missing and 270 bad packets")
        << true << 2200 << L{8, 5, 120} << L{8, 1, 270} << 120 << 390 << 270;
    // Even datagrams have a bad packet and the odd ones from 1 to 39 are missing, so nearly the
    // whole stream is damaged from its start: 20 + 25 = 45 breaks.
    QTest::newRow("over RTP, damaged from the first datagram")
        << true << 50 << L{2, 1, 20} << L{2, 0, 25} << 20 << 45 << 25;
}

// A badly damaged stream is still taken for one, checked and told.
void StreamCheckTest::damagedStreamsAreChecked()
{
    QFETCH(bool, rtp);
    QFETCH(int, datagrams);
    QFETCH(QList<int>, dropped);
    QFETCH(QList<int>, badSync);
    EncoderRun run;
    run.datagrams = datagrams;
    run.rtp = rtp;
    run.dropped = EncoderRun::Every(dropped[0], dropped[1], dropped[2]);
    run.badSync = EncoderRun::Every(badSync[0], badSync[1], badSync[2]);
    Feed feed;
    feed.all(run.arriving());

    const StreamReport report = feed.check.report();
    QCOMPARE(report.counts.kind,
             rtp ? StreamKind::RtpTransportStream : StreamKind::TransportStream);
    QTEST(int(report.counts.rtpMissing), "missing");
    QTEST(int(report.counts.continuityErrors), "continuityErrors");
    QTEST(int(report.counts.syncErrors), "syncErrors");
    // However many datagrams are lost, these are gaps in one stream and must not be read as a new
    // start.
    QCOMPARE(report.counts.rtpRestarts, 0u);
    QCOMPARE(report.pids, 1u);
    QCOMPARE(report.pidsWithErrors, 1u);
    QVERIFY(report.counts.damaged());
    // The live counts say the same.
    const StreamCounts live = feed.check.counts();
    QCOMPARE(live.continuityErrors, report.counts.continuityErrors);
    QCOMPARE(live.syncErrors, report.counts.syncErrors);
    QCOMPARE(live.rtpMissing, report.counts.rtpMissing);
    QVERIFY(!StreamSentences({report}).empty());
}

// The column "late" is compared with rtpReordered, where strays are counted as well. The datagrams
// carry real counters here, so the last column shows whose packets were checked: a stray that was
// checked would add breaks.
void StreamCheckTest::rtpJumps_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<int>("missing");
    QTest::addColumn<int>("duplicates");
    QTest::addColumn<int>("late");
    QTest::addColumn<int>("restarts");
    QTest::addColumn<int>("continuityErrors");

    QTest::newRow("a lone stray from far back")
        << "2997 2998 2999 1000 3000 3001" << 0 << 0 << 1 << 0 << 0;
    // The 9000 is held back until the next datagram comes. As 13 goes on from 12 and not from
    // 9000, it was a stray, and no thousands of missing datagrams are counted.
    QTest::newRow("a lone stray from far ahead") << "10 11 12 9000 13 14" << 0 << 0 << 1 << 0 << 0;
    // The 50000 doesn't follow 40000, so neither is confirmed as a new start, and 12 still goes on
    // from 11.
    QTest::newRow("two strays in a row") << "10 11 40000 50000 12 13" << 0 << 0 << 2 << 0 << 0;
    // Nothing comes after the 40000 to confirm it, so the report has to settle it as a stray.
    QTest::newRow("a stray at the end") << "10 11 12 40000" << 0 << 0 << 1 << 0 << 0;
    // 9001 follows 9000, so the jump is a restart. The 9000 no longer counts as late, and the
    // packet counters begin anew without an error.
    QTest::newRow("a jump ahead that goes on")
        << "10 11 12 9000 9001 9002" << 0 << 0 << 0 << 1 << 0;
    QTest::newRow("a jump back that goes on") << "5000 5001 10 11 12" << 0 << 0 << 0 << 1 << 0;
    // A jump of 2498 is taken as a gap at once: 3 to 2499 are missing, 2497 in all, and the packet
    // counters break once. The jump of 8988 in the rows above is treated as a possible restart.
    QTest::newRow("a gap within the dropout") << "1 2 2500 2501" << 2497 << 0 << 0 << 0 << 1;
    QTest::newRow("a repeated datagram is not checked again")
        << "1 2 3 2 4" << 0 << 1 << 0 << 0 << 0;
    // The 3 breaks the packet counters. When the 2 turns up the missing datagram is taken back,
    // but the continuity error stays, and the packets of the 2 are passed over so that 4 goes on
    // from 3.
    QTest::newRow("a late datagram is not checked again") << "1 3 2 4" << 0 << 0 << 1 << 0 << 1;
    QTest::newRow("a new SSRC starts the counters anew")
        << "10 11 500@2 501@2" << 0 << 0 << 0 << 1 << 0;
}

// RFC 3550's appendix A.1: a jump is a restart only when what follows goes on from it.
void StreamCheckTest::rtpJumps()
{
    QFETCH(QString, sequence);
    Feed feed;
    for (const QString &token : sequence.split(' ')) {
        const RtpToken rtp = RtpFromToken(token);
        feed(RtpTsDatagram(rtp.sequence, rtp.ssrc));
    }
    const StreamReport report = feed.check.report();
    QCOMPARE(report.counts.kind, StreamKind::RtpTransportStream);
    QTEST(int(report.counts.rtpMissing), "missing");
    QTEST(int(report.counts.rtpDuplicates), "duplicates");
    QTEST(int(report.counts.rtpReordered), "late");
    QTEST(int(report.counts.rtpRestarts), "restarts");
    QTEST(int(report.counts.continuityErrors), "continuityErrors");
    QCOMPARE(report.counts.syncErrors, 0u);
}

// RTCP multiplexed on the RTP port is the stream's own: no damage, no other kind of datagram,
// and --strip-rtp leaves it out of the transport stream.
void StreamCheckTest::rtcpOnTheRtpPort()
{
    Feed feed;
    std::vector<std::string> arriving;
    // A report goes in ahead of numbers 0, 10, 20 and on to 90, ten in all. The first thing to
    // arrive is thus RTCP, before the kind is known.
    for (std::uint16_t sequence = 0; sequence < 100; ++sequence) {
        if (sequence % 10 == 0)
            arriving.push_back(RtcpSenderReport());
        arriving.push_back(RtpTsDatagram(sequence));
    }
    feed.all(arriving);
    const StreamReport report = feed.check.report();
    QCOMPARE(report.counts.kind, StreamKind::RtpTransportStream);
    QCOMPARE(report.counts.syncErrors, 0u);
    QCOMPARE(report.counts.continuityErrors, 0u);
    QVERIFY(!report.counts.damaged());

    KeptWriter kept;
    StripRtpWriter strip(kept);
    std::vector<Datagram> batch;
    // The batch holds views into the strings of arriving, which must not change until the writer
    // is done with them.
    for (const std::string &datagram : arriving)
        batch.push_back({{}, std::span<const char>(datagram.data(), datagram.size())});
    // A plain transport stream datagram among the RTP ones has no header to take off, so the
    // writer has to pass it on untouched.
    const std::string plain = TsRun(0x200, 0, 7);
    batch.push_back({{}, std::span<const char>(plain.data(), plain.size())});
    QVERIFY(strip.write(batch));
    QCOMPARE(strip.rtcpLeftOut(), 10u);
    QCOMPARE(strip.recordedWhole(), 1u);
    // The 100 RTP datagrams without their headers and the plain one; the ten RTCP reports are
    // gone. A 12-byte header left in place would show in the next check as a size that isn't a
    // multiple of 188.
    QCOMPARE(kept.written.size(), 101u);
    for (const std::string &payload : kept.written)
        QCOMPARE(payload.size() % TsPacketSize, 0u);
    QCOMPARE(kept.written.back(), plain);

    // The fields are set by position: the report, not multicast, stripping on, then the writer's
    // two counts.
    const std::vector<std::string> sentences =
        StreamSentences({report, false, true, strip.recordedWhole(), strip.rtcpLeftOut()});
    QCOMPARE(sentences.back(), std::string("10 RTCP packets (the stream's reports on its RTP port) "
                                           "were left out of the file."));
    // Recorded whole without --strip-rtp, and nothing said of it.
    QCOMPARE(StreamSentences({report, false, false, 0, 0}).size(), 1u);
}

void StreamCheckTest::eachSenderOnItsOwn_data()
{
    QTest::addColumn<QString>(
        "second"); // what the second sender sends, one for each of the first's
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("missing");
    QTest::addColumn<int>("continuityErrors");
    QTest::addColumn<int>("syncErrors");

    QTest::newRow("random data beside RTP")
        << "random" << int(StreamKind::RtpTransportStream) << 1 << 1 << 0;
    QTest::newRow("short datagrams beside RTP")
        << "short" << int(StreamKind::RtpTransportStream) << 1 << 1 << 0;
    // The totals are the sum over both senders: one break for the lost RTP datagram and 25 for the
    // bad packets of the plain stream. The kind told for the whole is then that of the plain
    // transport stream.
    QTest::newRow("a damaged plain stream beside RTP")
        << "plain" << int(StreamKind::TransportStream) << 1 << 1 + 25 << 25;
}

// Each sender is recognised and checked on its own: what another sends never resets its counts.
void StreamCheckTest::eachSenderOnItsOwn()
{
    QFETCH(QString, second);
    EncoderRun first;
    first.datagrams = 300;
    first.rtp = true;
    // Leaves out datagram 150, the source of the one missing datagram and the one continuity error
    // that each row expects from this sender.
    first.dropped = {150};
    EncoderRun plain;
    plain.datagrams = 300;
    // Bad packets are in datagrams 0, 12 and on to 288. The loop below runs only as often as the
    // first sender has datagrams to deliver, 299 times, which is still enough to send all 25.
    plain.badSync = EncoderRun::Every(12, 0, 25);
    std::mt19937 random(5);
    Feed feed;
    const std::vector<std::string> rtp = first.arriving();
    for (std::size_t i = 0; i < rtp.size(); ++i) {
        feed.record.sourceAddress = Address("198.51.100.2");
        feed(rtp[i]);
        feed.record.sourceAddress = Address("198.51.100.3");
        if (second == "random")
            feed(RandomBytes(random, 1316));
        else if (second == "short")
            feed(RandomBytes(random, 1 + random() % 40));
        else
            feed(plain.datagram(static_cast<int>(i)));
    }
    const StreamReport report = feed.check.report();
    QTEST(int(report.counts.kind), "kind");
    QTEST(int(report.counts.rtpMissing), "missing");
    QTEST(int(report.counts.continuityErrors), "continuityErrors");
    QTEST(int(report.counts.syncErrors), "syncErrors");
    QCOMPARE(report.counts.senders, 2u);
    QVERIFY(!report.counts.sendersInTurn);
    QVERIFY(report.counts.damaged());
}

// The first sender starts at 22:13:20 and sends 100 datagrams a second apart, the last at
// 22:14:59. The clock then stands at 22:15:00, and 1.5 s more make 22:15:01.5: 2.5 s of silence,
// and a time shown without its fraction.
void StreamCheckTest::sendersInTurn_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<QString>("sentence");

    QTest::newRow("a restarted encoder on a new port")
        << "new port" << false
        << "The stream was received from 2 senders in turn, one falling silent before the next "
           "began: 198.51.100.2:5001 took over from 198.51.100.2:5000 at 2023-11-14 22:15:01, "
           "after 2.5 s of silence (a restarted encoder); the file holds their datagrams one "
           "after the other.";
    QTest::newRow("a restarted encoder with a new SSRC")
        << "new SSRC" << false
        << "The RTP stream started anew once (a new SSRC or sequence numbers that jumped back: a "
           "restarted encoder or another sender), at 2023-11-14 22:15:01.";
    QTest::newRow("two senders at a time")
        << "overlap" << true
        << "The stream was received from 2 senders (198.51.100.2:5000, 198.51.100.2:5001); their "
           "datagrams are interleaved in the file.";
}

// One sender after another is told as a restart, with its time; only senders at the same time
// interleave their datagrams in the file.
void StreamCheckTest::sendersInTurn()
{
    QFETCH(QString, how);
    QFETCH(bool, damaged);
    QFETCH(QString, sentence);
    // A null array means TZ wasn't set at all, which differs from being set to nothing; the end of
    // the test needs to know which it was.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "UTC");
    // The C library reads TZ anew only when told to. Without this the times in the sentences could
    // still follow the machine's own zone and not match the expected ones.
    tzset();

    Feed feed;
    std::int64_t ns = StartNs;
    for (std::uint16_t sequence = 0; sequence < 100; ++sequence, ns += SecondNs) {
        feed.record.receivedNs = ns;
        feed(RtpTsDatagram(sequence));
    }
    // Multiplied before dividing, so that one and a half seconds come out exactly in whole
    // numbers.
    ns += 1500 * SecondNs / 1000;
    for (std::uint16_t sequence = 0; sequence < 100; ++sequence, ns += SecondNs) {
        feed.record.receivedNs = ns;
        // Number 100 follows the 99 the first sender ended on, so its stream has no gap. The
        // single datagram is enough to show that both were sending at the same time.
        if (how == "overlap" && sequence == 50) {
            // The first sender was not silent after all.
            feed.record.sourcePort = 5000;
            feed(RtpTsDatagram(100));
        }
        // Set in each round, which also puts the port back after the first sender's extra
        // datagram. For "new SSRC" the port stays at 5000, so the same sender goes on with a new
        // source and new numbers.
        if (how != "new SSRC")
            feed.record.sourcePort = 5001;
        feed(RtpTsDatagram(sequence + 7000, 0x5555));
    }
    const StreamReport report = feed.check.report();
    // A sender that takes over after another is no damage, and neither is a restart; two at once
    // are.
    QCOMPARE(report.counts.damaged(), damaged);
    const std::vector<std::string> sentences = StreamSentences({report});
    QVERIFY(!sentences.empty());
    // Only the first sentence is compared, as an RTP stream also gets the one on its header.
    QCOMPARE(QString::fromStdString(sentences.front()), sentence);

    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    tzset();
}

// Makes a main without an application object, which these tests don't need. The moc file is
// included below because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_APPLESS_MAIN(StreamCheckTest)
#include "tst_streamcheck.moc"
