/*
 * Gathers findings and decides when each kind becomes a log line. take adds new findings to the
 * untold totals, then lines gives out the kinds that are due and clears them; takeRest gives out
 * whatever is left. update and flush make the same calls and return only the texts. These calls
 * share the totals and the times of the last lines without a lock, so they must not overlap.
 */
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
        // The dots show that fewer senders were passed than counted: 5 counted with 3 named ends
        // in ", ...)".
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

namespace {

std::vector<std::string> Texts(const std::vector<FindingLine> &lines)
{
    std::vector<std::string> texts;
    for (const FindingLine &line : lines)
        texts.push_back(line.text());
    return texts;
}

} // namespace

std::vector<FindingLine> FindingLog::take(Clock::time_point now, const Findings &found)
{
    // Added before asking what is due, so findings held back now are part of a later line's total.
    untold.add(found);
    return lines(now, false);
}

std::vector<FindingLine> FindingLog::takeRest()
{
    return lines(Clock::now(), true);
}

std::vector<std::string> FindingLog::update(Clock::time_point now, const Findings &found)
{
    return Texts(take(now, found));
}

std::vector<std::string> FindingLog::flush()
{
    return Texts(takeRest());
}

std::vector<FindingLine> FindingLog::lines(Clock::time_point now, bool force)
{
    std::vector<FindingLine> due;
    for (std::size_t i = 0; i < FindingKinds; ++i) {
        const auto kind = static_cast<FindingKind>(i);
        Findings::Tally &tally = untold[kind];
        if (tally.count == 0)
            continue;
        const bool first = !toldAt[i];
        // After a line at 0 s, 3 datagrams found at 4 s are held; with 2 more at 10 s, one line
        // tells 5.
        if (!first && !force && now - *toldAt[i] < FindingLogInterval)
            continue;
        FindingLine line{kind, tally.count, first, {}};
        if (kind == FindingKind::NewSender) {
            line.senders = std::move(untold.newSenders);
            // A moved-from vector has no guaranteed content, so it is emptied before new senders
            // are added.
            untold.newSenders.clear();
        }
        due.push_back(std::move(line));
        // Cleared only once told; a kind skipped above keeps its count.
        tally = {};
        toldAt[i] = now;
    }
    return due;
}

} // namespace halvorn
