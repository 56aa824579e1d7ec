/*
 * Turns the running totals of the stream checks into gains per batch and passes them from the
 * writing thread to a reader. observe() compares the totals with those of the batch before,
 * gathers the differences in pending and merges them into handedOver when the mutex is free;
 * take() empties handedOver under that mutex. Only the writing thread touches pending, known and
 * last, so they need no lock.
 */
#include "stream/streamfindings.h"

#include <algorithm>

namespace halvorn {

bool Findings::empty() const
{
    return newSenders.empty() && std::all_of(tallies.begin(), tallies.end(),
                                             [](const Tally &tally) { return tally.count == 0; });
}

void Findings::add(const Findings &other)
{
    for (std::size_t i = 0; i < FindingKinds; ++i) {
        if (other.tallies[i].count == 0)
            continue;
        // other is the later of the two, so its time counts only where this tally is still zero:
        // counts 2 and 3 give 5 with the earlier firstNs.
        if (tallies[i].count == 0)
            tallies[i].firstNs = other.tallies[i].firstNs;
        tallies[i].count += other.tallies[i].count;
    }
    for (const Sender &sender : other.newSenders)
        if (newSenders.size() < MaxNamedSenders)
            newSenders.push_back(sender);
}

void FindingWatch::noteNewSenders(std::span<const Datagram> batch, std::uint64_t added)
{
    // Only in a batch that brought new senders: every sender seen before is in known, up to
    // the number named.
    for (const Datagram &datagram : batch) {
        if (added == 0)
            return;
        const Sender sender{datagram.record.sourceAddress, datagram.record.sourcePort};
        if (std::find(known.begin(), known.end(), sender) != known.end())
            continue;
        // Counts down even when the full lists below take no more, so the scan can end early.
        --added;
        if (known.size() < StreamCheck::MaxListedSenders)
            known.push_back(sender);
        if (pending.newSenders.size() < Findings::MaxNamedSenders)
            pending.newSenders.push_back(sender);
    }
}

void FindingWatch::observe(std::span<const Datagram> batch)
{
    check.observe(batch);
    if (batch.empty())
        return;
    const StreamCounts now = check.counts();
    // One time stands for the whole batch: that of its last datagram.
    const std::int64_t when = batch.back().record.receivedNs;
    const auto grew = [&](FindingKind kind, std::uint64_t before, std::uint64_t after) {
        if (after <= before)
            return;
        Findings::Tally &tally = pending[kind];
        if (tally.count == 0)
            tally.firstNs = when;
        tally.count += after - before;
    };
    grew(FindingKind::RtpGap, last.rtpMissing, now.rtpMissing);
    grew(FindingKind::Continuity, last.continuityErrors, now.continuityErrors);
    grew(FindingKind::SyncByte, last.syncErrors, now.syncErrors);
    grew(FindingKind::EncoderRestart, last.rtpRestarts, now.rtpRestarts);
    // The first sender is the stream itself, not news.
    const std::uint64_t firstCounted = last.senders == 0 && now.senders > 0 ? 1 : 0;
    if (now.senders > last.senders) {
        noteNewSenders(batch, now.senders - last.senders);
        if (firstCounted == 1 && !pending.newSenders.empty())
            pending.newSenders.erase(pending.newSenders.begin());
        // From 0 to 3 senders, the tally gains 2 and the first name is erased above.
        grew(FindingKind::NewSender, last.senders + firstCounted, now.senders);
    }
    // Only a stream has one sender by rights: other datagrams may come from anyone.
    if (!now.isStream()) {
        pending[FindingKind::NewSender] = {};
        pending.newSenders.clear();
    }
    // Set before the hand-over is tried: pending already holds this gain, and after a failed lock
    // the next batch would count it again.
    last = now;
    if (pending.empty())
        return;
    // Never waits: a reader holding the hand-over gets these with a later batch.
    std::unique_lock<std::mutex> lock(handOverMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    handedOver.add(pending);
    pending = Findings();
}

Findings FindingWatch::take()
{
    const std::lock_guard<std::mutex> lock(handOverMutex);
    Findings taken;
    // The swap leaves handedOver empty, so no finding is returned twice.
    std::swap(taken, handedOver);
    return taken;
}

} // namespace halvorn
