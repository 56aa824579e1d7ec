#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace halvorn {

// The text shown for a value that has not been measured yet.
inline constexpr const char *NotYetText = "not yet";

// The file-name part of a path: everything after the last '/', or the whole text.
QString FileNameText(const QString &path);

// The byte count with every digit, grouped in threes by groupSeparator; 0 reads "not yet".
QString ReceiveBytesText(std::int64_t bytes, const QString &groupSeparator);

// Time from startTime to now (both OLE dates, days) as hh:mm:ss, the size of the difference
// rounded to whole milliseconds and wrapped at 24 hours; a startTime of exactly 0 reads "not yet".
QString ElapsedTimeText(double startTime, double now, const QString &timeSeparator);

// A local date-time as an OLE Automation date: days since 1899-12-30 00:00, time of day as
// fraction.
double OleDateFromDateTime(const QDateTime &localTime);

// The separator between hours and minutes in a QLocale time format, when it is exactly one
// punctuation character (":" in "HH:mm:ss", "." in "H.mm.ss"); otherwise ":". A word or a quoted
// letter ("HH 'h' mm", "H時mm分") is part of a sentence, not a separator for "01:02:03".
QString TimeSeparatorFromFormat(const QString &timeFormat);

// The user's locale's separators, with a comma and a colon where the locale has none.
QString LocaleGroupSeparator();
QString LocaleTimeSeparator();

} // namespace halvorn
