#include "capture/endtext.h"

namespace halvorn {

namespace {

std::string Datagrams(std::uint64_t count, const std::string &separator)
{
    return GroupedNumber(count, separator) + (count == 1 ? " datagram" : " datagrams");
}

std::string WasOrWere(std::uint64_t count)
{
    return count == 1 ? " was" : " were";
}

} // namespace

std::string StillWritingText(const std::string &destination)
{
    return "still writing what was received to " + destination +
           "; the program ends once all of it is written";
}

std::string GroupedNumber(std::uint64_t value, const std::string &separator)
{
    const std::string digits = std::to_string(value);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += separator;
        grouped += digits[i];
    }
    return grouped;
}

std::string CaptureEndText(const std::string &firstLine, const CaptureCounts &counts,
                           const std::string &groupSeparator)
{
    if (counts.complete())
        return firstLine;
    std::string text = firstLine + "\n";
    if (counts.queueOverflows > 0)
        text += "\n" + Datagrams(counts.queueOverflows, groupSeparator) +
                WasOrWere(counts.queueOverflows) +
                " lost because the system's receive queue overflowed.";
    if (counts.bufferOverflows > 0)
        text +=
            "\n" + Datagrams(counts.bufferOverflows, groupSeparator) +
            WasOrWere(counts.bufferOverflows) +
            " lost because the recording buffer was full (the file was not written fast enough).";
    if (counts.oversized > 0)
        text += "\n" + Datagrams(counts.oversized, groupSeparator) + " longer than " +
                std::to_string(MaxDatagramSize) + " bytes" + WasOrWere(counts.oversized) +
                " skipped.";
    return text;
}

} // namespace halvorn
