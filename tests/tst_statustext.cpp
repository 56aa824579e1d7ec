// The three status texts and the error box text.

#include "app/application.h"
#include "ui/statustext.h"

#include <QLocale>
#include <QTest>

using namespace halvorn;

namespace {

// Times here are doubles that count days, so a second is 1/86400 of 1.0 and 3723 * Second stands
// for 1 h 2 min 3 s.
constexpr double Second = 1.0 / 86400.0;

} // namespace

// Qt Test runs each slot whose name has a _data twin once per row of that twin, and the rows hold
// both the input and the expected text. The slots that change the default locale put the C locale
// back at their end, because that default belongs to the whole process and would carry over into
// later slots.
class StatusTextTest : public QObject
{
    Q_OBJECT

private slots:
    void fileName_data();
    void fileName();
    void receiveBytes_data();
    void receiveBytes();
    void elapsedTime_data();
    void elapsedTime();
    void separatorsWithoutLocale();
    void timeSeparatorOfLocale_data();
    void timeSeparatorOfLocale();
    void timeSeparatorFromFormat_data();
    void timeSeparatorFromFormat();
    void oleDate();
    void errorBoxText_data();
    void errorBoxText();
};

// The name is what follows the last '/', so a path that ends in one gives an empty name.
void StatusTextTest::fileName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("absolute") << "/home/user/streams/a.dmp"
                              << "a.dmp";
    QTest::newRow("no separator") << "capture.dmp"
                                  << "capture.dmp";
    QTest::newRow("backslash is a character here") << "C:\\x\\y.dmp"
                                                   << "C:\\x\\y.dmp";
    QTest::newRow("trailing slash") << "/tmp/"
                                    << "";
    QTest::newRow("empty") << ""
                           << "";
}

void StatusTextTest::fileName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(FileNameText(path), name);
}

// A count of zero is shown as words, not as a digit. The separator is an argument, so these rows
// give the same text under whatever locale the test runs.
void StatusTextTest::receiveBytes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << ","
                          << "not yet";
    QTest::newRow("one") << qint64(1) << ","
                         << "1";
    QTest::newRow("999") << qint64(999) << ","
                         << "999";
    QTest::newRow("1000") << qint64(1000) << ","
                          << "1,000";
    QTest::newRow("1234567") << qint64(1234567) << ","
                             << "1,234,567";
    // This needs more than 32 bits: cut to 32, the count would come out as 705,032,704.
    QTest::newRow("beyond 4 GiB") << qint64(5000000000) << ","
                                  << "5,000,000,000";
    // Beyond what a double holds exactly: every digit must still be right.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << ","
                             << "9,223,372,036,854,775,807";
    QTest::newRow("locale separator") << qint64(1234567) << "."
                                      << "1.234.567";
}

void StatusTextTest::receiveBytes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, separator);
    QFETCH(QString, text);
    QCOMPARE(ReceiveBytesText(bytes, separator), text);
}

// A start of 0.0 means that nothing has started, whatever the time now. Otherwise the text is the
// distance between the two times, as hours, minutes and seconds within one day.
void StatusTextTest::elapsedTime_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("now");
    QTest::addColumn<QString>("text");
    // The fraction .25 is a quarter of a day. Near this value neighbouring doubles lie about 0.6
    // microseconds apart, so start plus some seconds is rarely exact, and the difference can fall
    // slightly short of the whole second.
    const double start = 46371.25; // 2026-12-15 06:00
    QTest::newRow("never started") << 0.0 << start << "not yet";
    QTest::newRow("just started") << start << start << "00:00:00";
    QTest::newRow("1 h 2 min 3 s") << start << start + 3723 * Second << "01:02:03";
    QTest::newRow("milliseconds dropped") << start << start + 59.999 * Second << "00:00:59";
    // 25 * 3600 + 3 is 90003 seconds; less one day of 86400 that leaves 3603, shown as 01:00:03.
    // Whole days are dropped without a sign of them.
    QTest::newRow("wraps at 24 h") << start << start + (25 * 3600 + 3) * Second << "01:00:03";
    // The difference is -5 seconds and its size is shown without a minus, as when the system clock
    // is set back during a capture.
    QTest::newRow("clock before start") << start << start - 5 * Second << "00:00:05";
    // Rounding to the millisecond comes first, so this is a whole minute, not 59 seconds.
    QTest::newRow("a hair under a minute") << start << start + 60 * Second - 1e-12 << "00:01:00";
    // The last second before the hours start again at 00.
    QTest::newRow("23:59:59") << start << start + 86399 * Second << "23:59:59";
}

void StatusTextTest::elapsedTime()
{
    QFETCH(double, start);
    QFETCH(double, now);
    QFETCH(QString, text);
    QCOMPARE(ElapsedTimeText(start, now, QStringLiteral(":")), text);
}

// The C locale groups digits with a comma and writes times with a colon. Switching to German
// between the calls also shows that the separator is looked up anew, not kept from the first call.
void StatusTextTest::separatorsWithoutLocale()
{
    QLocale::setDefault(QLocale::c());
    QCOMPARE(ReceiveBytesText(1234567, LocaleGroupSeparator()), QStringLiteral("1,234,567"));
    QCOMPARE(LocaleTimeSeparator(), QStringLiteral(":"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(LocaleGroupSeparator(), QStringLiteral("."));
    QLocale::setDefault(QLocale::c());
}

// The row names quote each locale's long time format as Qt's locale data gives it, so the expected
// separators depend on that data.
void StatusTextTest::timeSeparatorOfLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("separator");
    QTest::newRow("en_US: h:mm:ss AP") << "en_US"
                                       << ":";
    QTest::newRow("de_DE: HH:mm:ss") << "de_DE"
                                     << ":";
    QTest::newRow("fi_FI: H.mm.ss") << "fi_FI"
                                    << ".";
    QTest::newRow("da_DK: HH.mm.ss") << "da_DK"
                                     << ".";
    QTest::newRow("id_ID: HH.mm.ss") << "id_ID"
                                     << ".";
    // Words between the numbers: the colon stands in.
    QTest::newRow("fr_CA: HH 'h' mm 'min'") << "fr_CA"
                                            << ":";
    // Only one character stands between hours and minutes here, but it is a letter, so it is not
    // taken.
    QTest::newRow("ja_JP: H時mm分ss秒") << "ja_JP"
                                        << ":";
    QTest::newRow("ko_KR: AP h시 m분 s초") << "ko_KR"
                                           << ":";
    QTest::newRow("th_TH: H นาฬิกา mm นาที") << "th_TH"
                                           << ":";
    // The quoted word comes after the seconds, outside the stretch between hours and minutes, so
    // the colon is the format's own.
    QTest::newRow("bg_BG: H:mm:ss 'ч'.") << "bg_BG"
                                         << ":";
}

void StatusTextTest::timeSeparatorOfLocale()
{
    QFETCH(QString, locale);
    QFETCH(QString, separator);
    // The format is parsed directly first, so a wrong separator can be told apart from a wrong
    // choice of locale below.
    const QString format = QLocale(locale).timeFormat(QLocale::LongFormat);
    QCOMPARE(TimeSeparatorFromFormat(format), separator);

    // What the window uses: the default locale's own format.
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(LocaleTimeSeparator(), separator);
    QLocale::setDefault(QLocale::c());
}

// What stands between the hours and the minutes is used only if it is a single character that is
// neither a letter nor a space. In the other cases, an empty format included, the result is a
// colon.
void StatusTextTest::timeSeparatorFromFormat_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("separator");
    QTest::newRow("colon") << "HH:mm:ss"
                           << ":";
    QTest::newRow("point") << "H.mm"
                           << ".";
    QTest::newRow("quoted letter") << "HH 'h' mm"
                                   << ":";
    QTest::newRow("quoted punctuation is three characters") << "HH'.'mm"
                                                            << ":";
    QTest::newRow("two characters") << "HH: mm"
                                    << ":";
    QTest::newRow("a letter") << "HHXmm"
                              << ":";
    QTest::newRow("a space") << "HH mm"
                             << ":";
    QTest::newRow("nothing between") << "HHmm"
                                     << ":";
    QTest::newRow("no hours") << "mm:ss"
                              << ":";
    // The point stands between hours and seconds, so it does not count.
    QTest::newRow("no minutes") << "HH.ss"
                                << ":";
    QTest::newRow("empty") << ""
                           << ":";
}

void StatusTextTest::timeSeparatorFromFormat()
{
    QFETCH(QString, format);
    QFETCH(QString, separator);
    QCOMPARE(TimeSeparatorFromFormat(format), separator);
}

// The whole part counts days from day zero and the fraction is the time of day: two days later at
// 18:00 is 2 + 18/24 = 2.75. The last value is the start used in the elapsedTime rows.
void StatusTextTest::oleDate()
{
    QCOMPARE(OleDateFromDateTime(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
    QCOMPARE(OleDateFromDateTime(QDateTime(QDate(1900, 1, 1), QTime(18, 0))), 2.75);
    QCOMPARE(OleDateFromDateTime(QDateTime(QDate(2026, 12, 15), QTime(6, 0))), 46371.25);
}

// The rows follow character codes: a full stop is added when the last character sorts after '.'.
// So '/' (0x2F, one above '.') gets one, as letters and '?' do, while '-' (0x2D, one below) and
// '!' stay as they are.
void StatusTextTest::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty stays empty") << ""
                                       << "";
    QTest::newRow("letter gets a full stop") << "Out of memory"
                                             << "Out of memory.";
    QTest::newRow("full stop kept") << "Done."
                                    << "Done.";
    QTest::newRow("after the full stop: '?'") << "Why?"
                                              << "Why?.";
    QTest::newRow("after the full stop: '/'") << "a/"
                                              << "a/.";
    QTest::newRow("before the full stop: '!'") << "Stop!"
                                               << "Stop!";
    QTest::newRow("before the full stop: '-'") << "x-"
                                               << "x-";
}

void StatusTextTest::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(ErrorBoxText(message), text);
}

// No application object is created, which is enough for functions that only turn values into text;
// a test that needs an event loop or a window would need another main.
QTEST_APPLESS_MAIN(StatusTextTest)
#include "tst_statustext.moc"
