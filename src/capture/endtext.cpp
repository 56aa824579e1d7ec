#include "capture/endtext.h"

#include "capture/udpreceiver.h"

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

// When the system granted less receive buffer than asked for, how to raise its limit.
std::string RaiseLimitHint(std::size_t granted)
{
    if (granted == 0 || granted >= ReceiveBufferRequest)
        return {};
    return " The system granted " + std::to_string(granted / 1024) + " KiB of the " +
           std::to_string(ReceiveBufferRequest / 1024) +
           " KiB of receive queue asked for; as root, '" + RaiseReceiveBufferCommand +
           "' raises its limit.";
}

} // namespace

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
                " lost because the system's receive queue overflowed." +
                RaiseLimitHint(counts.receiveBuffer);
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
