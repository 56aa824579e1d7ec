// Where a recording is cut and what its files are called: the moments and the zones are the
// test's own (POSIX TZ rules, so no time zone database is needed).

#include "record/rotation.h"

#include <QDateTime>
#include <QTest>

#include <cstdlib>
#include <ctime>

using namespace halvorn;

namespace {

// Central European rules: the clock goes forward at 01:00 UTC on the last Sunday of March and
// back at 01:00 UTC on the last Sunday of October.
constexpr const char *Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

void UseZone(const QString &zone)
{
    qputenv("TZ", zone.toLatin1());
    tzset();
}

WallClock::time_point Moment(const QString &utc)
{
    const QDateTime parsed = QDateTime::fromString(utc, Qt::ISODateWithMs);
    return WallClock::time_point(std::chrono::milliseconds(parsed.toMSecsSinceEpoch()));
}

QString UtcText(WallClock::time_point moment)
{
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

} // namespace

class RotationTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void nextCutTime_data();
    void nextCutTime();
    void cutsFollowOneAnother();

    void cutFileName_data();
    void cutFileName();

    void runFilesKeepTheNewest();
};

void RotationTest::cleanup()
{
    UseZone(QStringLiteral("UTC0"));
}

void RotationTest::nextCutTime_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<int>("period"); // seconds
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("expected");

    QTest::newRow("30 min at :00 and :30") << "UTC0" << 1800 << "2024-01-31T10:07:13.000Z"
                                           << "2024-01-31T10:30:00.000Z";
    QTest::newRow("on a boundary: the next one") << "UTC0" << 1800 << "2024-01-31T10:30:00.000Z"
                                                 << "2024-01-31T11:00:00.000Z";
    QTest::newRow("just before the hour") << "UTC0" << 3600 << "2024-01-31T10:59:59.900Z"
                                          << "2024-01-31T11:00:00.000Z";
    QTest::newRow("1 s") << "UTC0" << 1 << "2024-01-31T10:00:00.500Z"
                         << "2024-01-31T10:00:01.000Z";
    QTest::newRow("local hour, half an hour off UTC")
        << "IST-5:30" << 3600 << "2024-01-31T10:07:00.000Z"
        << "2024-01-31T10:30:00.000Z";
    QTest::newRow("local hour, 5:45 off UTC") << "NPT-5:45" << 3600 << "2024-01-31T10:00:00.000Z"
                                              << "2024-01-31T10:15:00.000Z";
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
    QTest::newRow("forward, 2 h: the skipped 02:00 is cut at the jump")
        << Berlin << 7200 << "2024-03-31T00:30:00.000Z"
        << "2024-03-31T01:00:00.000Z";
    QTest::newRow("forward, 90 min: lands on 03:00") << Berlin << 5400 << "2024-03-31T00:40:00.000Z"
                                                     << "2024-03-31T01:00:00.000Z";
    QTest::newRow("forward, after the jump") << Berlin << 3600 << "2024-03-31T01:00:00.000Z"
                                             << "2024-03-31T02:00:00.000Z";
    QTest::newRow("forward, a day of 23 hours") << Berlin << 86400 << "2024-03-30T23:30:00.000Z"
                                                << "2024-03-31T22:00:00.000Z";

    // 2024-10-27: 03:00 CEST becomes 02:00 CET at 01:00 UTC.
    QTest::newRow("back, 1 h: 02:00 CEST") << Berlin << 3600 << "2024-10-26T23:30:00.000Z"
                                           << "2024-10-27T00:00:00.000Z";
    QTest::newRow("back, 1 h: 02:00 again, CET") << Berlin << 3600 << "2024-10-27T00:30:00.000Z"
                                                 << "2024-10-27T01:00:00.000Z";
    QTest::newRow("back, 1 h: then 03:00 CET") << Berlin << 3600 << "2024-10-27T01:00:00.000Z"
                                               << "2024-10-27T02:00:00.000Z";
    QTest::newRow("back, 45 min: the clock would have shown 03:00")
        << Berlin << 2700 << "2024-10-27T00:40:00.000Z"
        << "2024-10-27T01:00:00.000Z";
    QTest::newRow("back, 45 min: 02:15 CET") << Berlin << 2700 << "2024-10-27T01:00:00.000Z"
                                             << "2024-10-27T01:15:00.000Z";
    QTest::newRow("back, 32 min: no boundary at the change, 02:08 CET")
        << Berlin << 1920 << "2024-10-27T00:50:00.000Z"
        << "2024-10-27T01:08:00.000Z";
    QTest::newRow("back, a day of 25 hours") << Berlin << 86400 << "2024-10-26T22:30:00.000Z"
                                             << "2024-10-27T23:00:00.000Z";
}

void RotationTest::nextCutTime()
{
    QFETCH(QString, zone);
    QFETCH(int, period);
    QFETCH(QString, now);
    QFETCH(QString, expected);

    UseZone(zone);
    QCOMPARE(UtcText(NextCutTime(Moment(now), std::chrono::seconds(period))), expected);
}

void RotationTest::cutsFollowOneAnother()
{
    // Hourly files through both changes of a year: every cut is later than the one before, and
    // none is more than an hour after it.
    UseZone(QString::fromLatin1(Berlin));
    WallClock::time_point cut = Moment(QStringLiteral("2024-01-01T00:00:00.000Z"));
    const WallClock::time_point end = Moment(QStringLiteral("2025-01-01T00:00:00.000Z"));
    int cuts = 0;
    while (cut < end) {
        const WallClock::time_point next = NextCutTime(cut, std::chrono::hours(1));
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

void RotationTest::cutFileName_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("cutting");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("expected");

    const QString utc = QStringLiteral("UTC0");
    QTest::newRow("conversions") << utc << "/srv/rec/news-%Y%m%d-%H%M%S.ts" << true << QStringList()
                                 << "/srv/rec/news-20240131-140509.ts";
    QTest::newRow("local time") << QString::fromLatin1(Berlin) << "news-%H%M.ts" << true
                                << QStringList() << "news-1505.ts";
    QTest::newRow("conversions without cuts")
        << utc << "news-%H.ts" << false << QStringList() << "news-14.ts";
    QTest::newRow("no conversion, not cut")
        << utc << "rec/news.ts" << false << QStringList() << "rec/news.ts";
    QTest::newRow("stamp before the extension")
        << utc << "rec/news.ts" << true << QStringList() << "rec/news-20240131-140509.ts";
    QTest::newRow("no extension") << utc << "rec.d/news" << true << QStringList()
                                  << "rec.d/news-20240131-140509";
    QTest::newRow("a leading dot is no extension")
        << utc << ".news" << true << QStringList() << ".news-20240131-140509";
    QTest::newRow("an escaped percent is no conversion")
        << utc << "100%%.ts" << true << QStringList() << "100%-20240131-140509.ts";
    QTest::newRow("second file in the same second")
        << utc << "news.ts" << true << QStringList{QStringLiteral("news-20240131-140509.ts")}
        << "news-20240131-140509_2.ts";
    QTest::newRow("third file in the same second")
        << utc << "news.ts" << true
        << QStringList{QStringLiteral("news-20240131-140509.ts"),
                       QStringLiteral("news-20240131-140509_2.ts")}
        << "news-20240131-140509_3.ts";
    QTest::newRow("a conversion that repeats")
        << utc << "news-%H.ts" << true << QStringList{QStringLiteral("news-14.ts")}
        << "news-14_2.ts";
}

void RotationTest::cutFileName()
{
    QFETCH(QString, zone);
    QFETCH(QString, pattern);
    QFETCH(bool, cutting);
    QFETCH(QStringList, taken);
    QFETCH(QString, expected);

    UseZone(zone);
    const auto isTaken = [&taken](const std::string &name) {
        return taken.contains(QString::fromStdString(name));
    };
    QCOMPARE(QString::fromStdString(CutFileName(pattern.toStdString(), cutting,
                                                Moment(QStringLiteral("2024-01-31T14:05:09.750Z")),
                                                isTaken)),
             expected);
}

void RotationTest::runFilesKeepTheNewest()
{
    RunFiles files;
    QCOMPARE(files.takeBeyond(2), std::vector<std::string>());
    for (const char *name : {"a", "b", "c", "d"})
        files.add(name);
    QVERIFY(files.contains("c"));
    QVERIFY(!files.contains("e"));
    QCOMPARE(files.takeBeyond(2), (std::vector<std::string>{"a", "b"}));
    QCOMPARE(files.all(), (std::vector<std::string>{"c", "d"}));
    QCOMPARE(files.takeBeyond(5), std::vector<std::string>());
    QCOMPARE(files.takeBeyond(0), (std::vector<std::string>{"c", "d"}));
    QVERIFY(files.all().empty());
}

QTEST_GUILESS_MAIN(RotationTest)
#include "tst_rotation.moc"
