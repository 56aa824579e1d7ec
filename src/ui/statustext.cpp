#include "ui/statustext.h"

#include <QLocale>
#include <QRegularExpression>

#include <cmath>

namespace halvorn {

namespace {

constexpr double MillisecondsPerDay = 86400000.0;
constexpr std::int64_t MillisecondsPerDayInt = 86400000;

QString TwoDigits(std::int64_t value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

QString FileNameText(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString ReceiveBytesText(std::int64_t bytes, const QString &groupSeparator)
{
    if (bytes == 0)
        return QString::fromLatin1(NotYetText);

    // Built from the integer itself, so counts beyond what a double holds keep every digit.
    const std::uint64_t magnitude =
        bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    const QString digits = QString::number(magnitude);
    QString grouped;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += groupSeparator;
        grouped += digits[i];
    }
    return bytes < 0 ? QLatin1Char('-') + grouped : grouped;
}

QString ElapsedTimeText(double startTime, double now, const QString &timeSeparator)
{
    if (startTime == 0)
        return QString::fromLatin1(NotYetText);

    // Rounded to the millisecond first, so a difference a hair under a second counts as that
    // second.
    std::int64_t milliseconds = std::llround((now - startTime) * MillisecondsPerDay);
    milliseconds = std::abs(milliseconds) % MillisecondsPerDayInt;

    const std::int64_t seconds = milliseconds / 1000;
    return TwoDigits(seconds / 3600) + timeSeparator + TwoDigits(seconds / 60 % 60) +
           timeSeparator + TwoDigits(seconds % 60);
}

double OleDateFromDateTime(const QDateTime &localTime)
{
    static const QDate oleEpoch(1899, 12, 30);
    return static_cast<double>(oleEpoch.daysTo(localTime.date())) +
           localTime.time().msecsSinceStartOfDay() / MillisecondsPerDay;
}

QString LocaleGroupSeparator()
{
    const QString separator = QLocale().groupSeparator();
    return separator.isEmpty() ? QStringLiteral(",") : separator;
}

QString TimeSeparatorFromFormat(const QString &timeFormat)
{
    // Whatever stands between the hours and the minutes.
    // Built once: the window asks for the separator at every repaint.
    static const QRegularExpression hourLetter(QStringLiteral("[hH]"));
    const qsizetype hours = timeFormat.indexOf(hourLetter);
    if (hours >= 0) {
        qsizetype start = hours;
        while (start < timeFormat.size() &&
               (timeFormat[start] == u'h' || timeFormat[start] == u'H'))
            ++start;
        const qsizetype minutes = timeFormat.indexOf(QLatin1Char('m'), start);
        if (minutes == start + 1 && timeFormat[start].isPunct())
            return QString(timeFormat[start]);
    }
    return QStringLiteral(":");
}

QString LocaleTimeSeparator()
{
    return TimeSeparatorFromFormat(QLocale().timeFormat(QLocale::LongFormat));
}

} // namespace halvorn
