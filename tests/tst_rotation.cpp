// Where a recording is cut and what its files are called: the moments and the zones are the
// test's own (POSIX TZ rules, so no time zone database is needed).

#include "record/recordingnames.h"
#include "record/rotation.h"

#include <QDateTime>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <ctime>

using namespace halvorn;

namespace {

// Central European rules: the clock goes forward at 01:00 UTC on the last Sunday of March and
// back at 01:00 UTC on the last Sunday of October.
constexpr const char *Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets the zone for the whole process, not for one call, so it stays in force until the next
// UseZone; cleanup() puts UTC back.
void UseZone(const QString &zone)
{
    qputenv("TZ", zone.toLatin1());
    // The C library may keep the zone it parsed earlier; without this call localtime_r, used
    // below, need not notice the changed variable.
    tzset();
}

// The text must end in Z. Without it Qt would read the text as local time, and the result would
// depend on the zone the test has just set.
WallClock::time_point Moment(const QString &utc)
{
    const QDateTime parsed = QDateTime::fromString(utc, Qt::ISODateWithMs);
    return WallClock::time_point(std::chrono::milliseconds(parsed.toMSecsSinceEpoch()));
}

QString UtcText(WallClock::time_point moment)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    // Prints in the form of the data rows, with milliseconds and a Z, so that moments can be
    // compared as strings and a failure shows both readably.
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for the
// slot of the same name without the ending, which then runs once per row.
class RotationTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void nextCutTime_data();
    void nextCutTime();
    void cutsFollowOneAnother();

    void plainFileName_data();
    void plainFileName();
    void numberedNames_data();
    void numberedNames();
    void numberedNamesSortInOrder();
    void splitNumberLeavesOtherNames_data();
    void splitNumberLeavesOtherNames();
    void recognises_data();
    void recognises();
};

// Qt Test calls this after each test function and each data row, also after a failed one, so a
// zone set by one row does not leak into the next.
void RotationTest::cleanup()
{
    UseZone(QStringLiteral("UTC0"));
}

// The expected moments follow one rule: a cut falls where the local clock reads a multiple of the
// period, counted from 1970, and lies strictly after now. Changes of the clock bend that rule, and
// the later rows pin down how.
void RotationTest::nextCutTime_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<int>("period"); // seconds
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("expected");

    QTest::newRow("30 min at :00 and :30") << "UTC0" << 1800 << "2024-01-31T10:07:13.000Z"
                                           << "2024-01-31T10:30:00.000Z";
    // Strictly later matters because a cut is fed back in to find the one after it; returning the
    // same moment would never get on.
    QTest::newRow("on a boundary: the next one") << "UTC0" << 1800 << "2024-01-31T10:30:00.000Z"
                                                 << "2024-01-31T11:00:00.000Z";
    // Guards the fraction of a second: were 10:59:59.900 rounded up to 11:00:00 first, the answer
    // would be 12:00.
    QTest::newRow("just before the hour") << "UTC0" << 3600 << "2024-01-31T10:59:59.900Z"
                                          << "2024-01-31T11:00:00.000Z";
    QTest::newRow("1 s") << "UTC0" << 1 << "2024-01-31T10:00:00.500Z"
                         << "2024-01-31T10:00:01.000Z";
    // POSIX zones count west as positive, so -5:30 is east of UTC. 10:07 UTC reads 15:37, the next
    // full hour is 16:00, and that is 10:30 UTC.
    QTest::newRow("local hour, half an hour off UTC")
        << "IST-5:30" << 3600 << "2024-01-31T10:07:00.000Z"
        << "2024-01-31T10:30:00.000Z";
    // 10:00 UTC reads 15:45 here, so the next full hour, 16:00, is only 15 minutes away.
    QTest::newRow("local hour, 5:45 off UTC") << "NPT-5:45" << 3600 << "2024-01-31T10:00:00.000Z"
                                              << "2024-01-31T10:15:00.000Z";
    // Berlin is one hour ahead in January, so its midnight is 23:00 UTC of the day before.
    QTest::newRow("a day: local midnight") << Berlin << 86400 << "2024-01-31T10:00:00.000Z"
                                           << "2024-01-31T23:00:00.000Z";
    // 2024-01-31 00:00 UTC is not a multiple of 7 min since 1970: the cuts run on past midnight.
    QTest::newRow("7 min does not restart at midnight")
        << "UTC0" << 420 << "2024-01-30T23:59:00.000Z"
        << "2024-01-31T00:05:00.000Z";

    // 2024-03-31: 02:00 CET becomes 03:00 CEST at 01:00 UTC.
    QTest::newRow("forward, 1 h: cut as the clock jumps")
        << Berlin << 3600 << "2024-03-31T00:30:00.000Z"
        << "2024-03-31T01:00:00.000Z";
    QTest::newRow("forward, 30 min") << Berlin << 1800 << "2024-03-31T00:45:00.000Z"
                                     << "2024-03-31T01:00:00.000Z";
    // 00:30 UTC reads 01:30 CET. The next even hour is 02:00, which the clock never shows that
    // night, so the cut moves to the moment of the jump rather than on to 04:00.
    QTest::newRow("forward, 2 h: the skipped 02:00 is cut at the jump")
        << Berlin << 7200 << "2024-03-31T00:30:00.000Z"
        << "2024-03-31T01:00:00.000Z";
    // 00:40 UTC reads 01:40 CET and the next multiple of 90 minutes is 03:00. Because of the jump
    // that is 20 minutes away, not 80.
    QTest::newRow("forward, 90 min: lands on 03:00") << Berlin << 5400 << "2024-03-31T00:40:00.000Z"
                                                     << "2024-03-31T01:00:00.000Z";
    QTest::newRow("forward, after the jump") << Berlin << 3600 << "2024-03-31T01:00:00.000Z"
                                             << "2024-03-31T02:00:00.000Z";
    // 23:30 UTC already reads 00:30 on the 31st; the following midnight is in CEST, two hours
    // ahead of UTC, hence 22:00.
    QTest::newRow("forward, a day of 23 hours") << Berlin << 86400 << "2024-03-30T23:30:00.000Z"
                                                << "2024-03-31T22:00:00.000Z";

    // 2024-10-27: 03:00 CEST becomes 02:00 CET at 01:00 UTC.
    QTest::newRow("back, 1 h: 02:00 CEST") << Berlin << 3600 << "2024-10-26T23:30:00.000Z"
                                           << "2024-10-27T00:00:00.000Z";
    // 00:30 UTC reads 02:30 CEST. The hour is full at 01:00 UTC, when the clock shows 02:00 for
    // the second time; waiting for it to show 03:00 would make a file of two hours.
    QTest::newRow("back, 1 h: 02:00 again, CET") << Berlin << 3600 << "2024-10-27T00:30:00.000Z"
                                                 << "2024-10-27T01:00:00.000Z";
    QTest::newRow("back, 1 h: then 03:00 CET") << Berlin << 3600 << "2024-10-27T01:00:00.000Z"
                                               << "2024-10-27T02:00:00.000Z";
    // 00:40 UTC reads 02:40 CEST, and the multiples of 45 minutes around it are 02:15 and 03:00.
    // The clock is set back just as it would reach 03:00, and the cut is still made then.
    QTest::newRow("back, 45 min: the clock would have shown 03:00")
        << Berlin << 2700 << "2024-10-27T00:40:00.000Z"
        << "2024-10-27T01:00:00.000Z";
    QTest::newRow("back, 45 min: 02:15 CET") << Berlin << 2700 << "2024-10-27T01:00:00.000Z"
                                             << "2024-10-27T01:15:00.000Z";
    // 00:50 UTC reads 02:50 CEST. The next multiple of 32 minutes would be 03:12, but the clock
    // goes back before that; from 02:00 CET the first one met is 02:08, which is 01:08 UTC.
    QTest::newRow("back, 32 min: no boundary at the change, 02:08 CET")
        << Berlin << 1920 << "2024-10-27T00:50:00.000Z"
        << "2024-10-27T01:08:00.000Z";
    // Starts at 00:30 CEST on the 27th; the next midnight is in CET, one hour ahead of UTC, hence
    // 23:00.
    QTest::newRow("back, a day of 25 hours") << Berlin << 86400 << "2024-10-26T22:30:00.000Z"
                                             << "2024-10-27T23:00:00.000Z";
}

void RotationTest::nextCutTime()
{
    QFETCH(QString, zone);
    QFETCH(int, period);
    QFETCH(QString, now);
    QFETCH(QString, expected);

    // NextCutTime is given no zone, so the process must be in the row's zone before the call.
    UseZone(zone);
    QCOMPARE(UtcText(NextCutTime(Moment(now), std::chrono::seconds(period))), expected);
}

void RotationTest::cutsFollowOneAnother()
{
    // Hourly files through both changes of a year: every cut is later than the one before, and
    // none is more than an hour after it.
    UseZone(QString::fromLatin1(Berlin));
    // This is 01:00 in Berlin, a full hour, so the first step is a whole one and the count at the
    // end comes out exact.
    WallClock::time_point cut = Moment(QStringLiteral("2024-01-01T00:00:00.000Z"));
    const WallClock::time_point end = Moment(QStringLiteral("2025-01-01T00:00:00.000Z"));
    int cuts = 0;
    while (cut < end) {
        const WallClock::time_point next = NextCutTime(cut, std::chrono::hours(1));
        // Checked before the step is taken: a cut that does not advance ends the test here instead
        // of looping for ever. The message names the cut it started from.
        QVERIFY2(next > cut && next - cut <= std::chrono::hours(1), qPrintable(UtcText(cut)));
        // Each cut shows a whole hour on the clock, or is the moment the clock was changed.
        const time_t seconds = WallClock::to_time_t(next);
        tm local{};
        localtime_r(&seconds, &local);
        QCOMPARE(local.tm_min, 0);
        QCOMPARE(local.tm_sec, 0);
        cut = next;
        ++cuts;
    }
    // One cut for every hour the clock shows: 8784 hours of a leap year, 02:00 skipped once and
    // shown twice once.
    QCOMPARE(cuts, 8784);
}

// The rows share one moment, 14:05:09.750 UTC on 2024-01-31, set in plainFileName().
void RotationTest::plainFileName_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("cutting");
    QTest::addColumn<QString>("expected");

    const QString utc = QStringLiteral("UTC0");
    QTest::newRow("conversions") << utc << "/srv/rec/news-%Y%m%d-%H%M%S.ts" << true
                                 << "/srv/rec/news-20240131-140509.ts";
    QTest::newRow("local time") << QString::fromLatin1(Berlin) << "news-%H%M.ts" << true
                                << "news-1505.ts";
    QTest::newRow("conversions without cuts") << utc << "news-%H.ts" << false << "news-14.ts";
    QTest::newRow("no conversion, not cut") << utc << "rec/news.ts" << false << "rec/news.ts";
    // A recording that is cut needs a different name per file, so a pattern without any conversion
    // gets date and time put in before the extension.
    QTest::newRow("stamp before the extension")
        << utc << "rec/news.ts" << true << "rec/news-20240131-140509.ts";
    // Only a dot in the last part of the path starts an extension; the one in rec.d must not
    // attract the stamp.
    QTest::newRow("no extension") << utc << "rec.d/news" << true << "rec.d/news-20240131-140509";
    QTest::newRow("a leading dot is no extension")
        << utc << ".news" << true << ".news-20240131-140509";
    // The doubled percent becomes a single one in the name but does not vary with time, so the
    // stamp is still added.
    QTest::newRow("an escaped percent is no conversion")
        << utc << "100%%.ts" << true << "100%-20240131-140509.ts";
}

void RotationTest::plainFileName()
{
    QFETCH(QString, zone);
    QFETCH(QString, pattern);
    QFETCH(bool, cutting);
    QFETCH(QString, expected);

    UseZone(zone);
    QCOMPARE(
        QString::fromStdString(PlainFileName(pattern.toStdString(), cutting,
                                             Moment(QStringLiteral("2024-01-31T14:05:09.750Z")))),
        expected);
}

// Numbers from 2 on are padded to six digits after an underscore. Each digit beyond six puts one
// tilde in front: 1000000 has seven digits and gets one, 10000000 has eight and gets two.
void RotationTest::numberedNames_data()
{
    QTest::addColumn<QString>("plain");
    QTest::addColumn<quint64>("number");
    QTest::addColumn<QString>("expected");

    QTest::newRow("1 is the plain name") << "news-14.ts" << quint64(1) << "news-14.ts";
    QTest::newRow("second") << "news-14.ts" << quint64(2) << "news-14_000002.ts";
    QTest::newRow("tenth") << "rec/news-14.ts" << quint64(10) << "rec/news-14_000010.ts";
    QTest::newRow("no extension") << "rec.d/news" << quint64(3) << "rec.d/news_000003";
    QTest::newRow("leading dot") << ".news" << quint64(3) << ".news_000003";
    QTest::newRow("widest of fixed width") << "a.ts" << quint64(999999) << "a_999999.ts";
    QTest::newRow("one digit more") << "a.ts" << quint64(1000000) << "a_~1000000.ts";
    QTest::newRow("two digits more") << "a.ts" << quint64(10000000) << "a_~~10000000.ts";
}

void RotationTest::numberedNames()
{
    QFETCH(QString, plain);
    QFETCH(quint64, number);
    QFETCH(QString, expected);

    const std::string numbered = NumberedName(plain.toStdString(), number);
    QCOMPARE(QString::fromStdString(numbered), expected);
    // The way back must give the same pair, including number 1 for a name that carries no number.
    const NameNumber split = SplitNumber(numbered);
    QCOMPARE(QString::fromStdString(split.plain), plain);
    QCOMPARE(quint64(split.number), number);
}

void RotationTest::numberedNamesSortInOrder()
{
    // As a glob or a C-locale ls lists them: byte order is the order they were made, whatever
    // the extension, and across the widths.
    for (const char *plain : {"news-14.ts", "news-14", "a.b/news.x.ts"}) {
        std::vector<std::string> names;
        // The values sit on both sides of each change of width. The tilde sorts after the digits
        // in ASCII, so _~1000000 follows _999999, and _~~10000000 follows _~9999999.
        for (std::uint64_t number : {1ull, 2ull, 9ull, 10ull, 11ull, 99ull, 100ull, 999999ull,
                                     1000000ull, 1000001ull, 9999999ull, 10000000ull, 123456789ull})
            names.push_back(NumberedName(plain, number));
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        QVERIFY2(sorted == names, plain);
    }
}

// Names that look numbered but that NumberedName would not produce. Taking one apart would
// attribute a file to a recording name it does not belong to.
void RotationTest::splitNumberLeavesOtherNames_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("short number") << "news_2.ts";
    QTest::newRow("long number without mark") << "news_0000002.ts";
    // One tilde promises seven digits, and here there are six.
    QTest::newRow("mark with too few digits") << "news_~000002.ts";
    // Seven digits, but the value is 100000, which is written with six and no tilde.
    QTest::newRow("mark with a leading zero") << "news_~0100000.ts";
    // The first file bears the plain name, so 000001 is never written.
    QTest::newRow("number one") << "news_000001.ts";
    QTest::newRow("no underscore") << "news000002.ts";
    QTest::newRow("digits of the name") << "news-20240131.ts";
}

// A name that is not taken apart comes back whole as the plain name, with number 1.
void RotationTest::splitNumberLeavesOtherNames()
{
    QFETCH(QString, name);
    const NameNumber split = SplitNumber(name.toStdString());
    QCOMPARE(QString::fromStdString(split.plain), name);
    QCOMPARE(split.number, std::uint64_t(1));
}

// The whole path has to fit what the pattern can produce, folders and extension included; a
// similar name is not enough.
void RotationTest::recognises_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("cutting");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("expected");

    const QString hourly = QStringLiteral("rec/news-%Y%m%d-%H.ts");
    QTest::newRow("hourly") << hourly << true << "rec/news-20240131-14.ts" << true;
    QTest::newRow("hourly, numbered") << hourly << true << "rec/news-20240131-14_000002.ts" << true;
    QTest::newRow("hourly, old-style number")
        << hourly << true << "rec/news-20240131-14_2.ts" << false;
    QTest::newRow("hour 24") << hourly << true << "rec/news-20240131-24.ts" << false;
    QTest::newRow("month 13") << hourly << true << "rec/news-20241331-14.ts" << false;
    QTest::newRow("unpadded hour") << hourly << true << "rec/news-20240131-7.ts" << false;
    QTest::newRow("another folder") << hourly << true << "other/news-20240131-14.ts" << false;
    QTest::newRow("another extension") << hourly << true << "rec/news-20240131-14.ts.bak" << false;
    QTest::newRow("a copy") << hourly << true << "rec/news-20240131-14 (copy).ts" << false;
    // Without a conversion the answer depends on cutting: when cut, only names with the added
    // stamp match; when not cut, the name as given does.
    const QString stamped = QStringLiteral("/srv/news.ts");
    QTest::newRow("time stamp added") << stamped << true << "/srv/news-20240131-140509.ts" << true;
    QTest::newRow("time stamp, numbered")
        << stamped << true << "/srv/news-20240131-140509_000003.ts" << true;
    QTest::newRow("the name as given is no file of a cut recording")
        << stamped << true << "/srv/news.ts" << false;
    QTest::newRow("not cut: the name as given") << stamped << false << "/srv/news.ts" << true;
    const QString folders = QStringLiteral("/srv/%Y/%m/%d/news-%H.ts");
    QTest::newRow("folders") << folders << true << "/srv/2024/01/31/news-14.ts" << true;
    QTest::newRow("folders, one too deep")
        << folders << true << "/srv/2024/01/31/x/news-14.ts" << false;
    QTest::newRow("folders, day 32") << folders << true << "/srv/2024/01/32/news-14.ts" << false;
    // Each year is valid by itself, but one moment cannot give 2024 for the folder and 2025 for
    // the file.
    QTest::newRow("a field twice must agree")
        << "/srv/%Y/news-%Y%m%d.ts" << true << "/srv/2024/news-20250131.ts" << false;
    QTest::newRow("a field twice that agrees")
        << "/srv/%Y/news-%Y%m%d.ts" << true << "/srv/2024/news-20240131.ts" << true;
    QTest::newRow("escaped percent") << "100%%-%H.ts" << true << "100%-14.ts" << true;
}

void RotationTest::recognises()
{
    QFETCH(QString, pattern);
    QFETCH(bool, cutting);
    QFETCH(QString, path);
    QFETCH(bool, expected);

    const RecordingNames names(pattern.toStdString(), cutting);
    QCOMPARE(names.recognises(path.toStdString()), expected);
}

// Provides a main() with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(RotationTest)
#include "tst_rotation.moc"
