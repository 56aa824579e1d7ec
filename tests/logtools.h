#pragma once

// Reading a headless run's log: every line starts with the local time.

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// "2024-01-31T14:00:05.123+01:00 " at the start of a line; the time is captured.
inline const QRegularExpression &LogLinePattern()
{
    static const QRegularExpression Pattern(QStringLiteral(
        "^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d) (.*)$"));
    return Pattern;
}

// The log without the times; a line that lacks one is marked, so no comparison can pass with it.
inline QString Unstamped(const QString &log)
{
    QStringList lines = log.split(QLatin1Char('\n'));
    // What follows the last line end is no line.
    for (qsizetype i = 0; i < lines.size() - 1; ++i) {
        const QRegularExpressionMatch match = LogLinePattern().match(lines[i]);
        lines[i] = match.hasMatch() ? match.captured(2) : QStringLiteral("[no time] ") + lines[i];
    }
    return lines.join(QLatin1Char('\n'));
}

// The time and text of each line of the log.
inline QList<std::pair<QDateTime, QString>> LogLines(const QString &log)
{
    QList<std::pair<QDateTime, QString>> lines;
    for (const QString &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = LogLinePattern().match(line);
        if (match.hasMatch())
            lines.append(
                {QDateTime::fromString(match.captured(1), Qt::ISODateWithMs), match.captured(2)});
    }
    return lines;
}
