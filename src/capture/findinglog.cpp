#include "capture/findinglog.h"

#include "capture/endtext.h"

namespace halvorn {

namespace {

std::string Count(std::uint64_t count, const char *one, const char *many)
{
    return GroupedNumber(count, ",") + " " + (count == 1 ? one : many);
}

} // namespace

std::string FindingText(FindingKind kind, std::uint64_t count, bool first,
                        const std::vector<Sender> &senders)
{
    std::string text = "upstream: ";
    switch (kind) {
    case FindingKind::RtpGap:
        text += Count(count, "datagram", "datagrams") + " missing (RTP sequence gap)";
        break;
    case FindingKind::Continuity:
        text += Count(count, "continuity error", "continuity errors");
        break;
    case FindingKind::SyncByte:
        text += Count(count, "packet", "packets") + " without the sync byte";
        break;
    case FindingKind::NewSender: {
        text += Count(count, "new sender", "new senders");
        std::string names;
        for (const Sender &sender : senders)
            names += (names.empty() ? "" : ", ") + SenderText(sender);
        if (!names.empty())
            text += " (" + names + (senders.size() < count ? ", ..." : "") + ")";
        break;
    }
    case FindingKind::EncoderRestart:
        text += Count(count, "encoder restart", "encoder restarts") +
                " (a new RTP source, or its numbers jumped back)";
        break;
    }
    if (!first)
        text += " since the last line";
    return text;
}

std::vector<std::string> FindingLog::update(Clock::time_point now, const Findings &found)
{
    untold.add(found);
    return lines(now, false);
}

std::vector<std::string> FindingLog::flush()
{
    return lines(Clock::now(), true);
}

std::vector<std::string> FindingLog::lines(Clock::time_point now, bool force)
{
    std::vector<std::string> due;
    for (std::size_t i = 0; i < FindingKinds; ++i) {
        const auto kind = static_cast<FindingKind>(i);
        Findings::Tally &tally = untold[kind];
        if (tally.count == 0)
            continue;
        const bool first = !toldAt[i];
        if (!first && !force && now - *toldAt[i] < FindingLogInterval)
            continue;
        due.push_back(FindingText(kind, tally.count, first,
                                  kind == FindingKind::NewSender ? untold.newSenders
                                                                 : std::vector<Sender>{}));
        if (kind == FindingKind::NewSender)
            untold.newSenders.clear();
        tally = {};
        toldAt[i] = now;
    }
    return due;
}

} // namespace halvorn
