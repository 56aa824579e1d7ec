#include "stream/rtpmerge.h"

#include "stream/streamcheck.h"

#include <algorithm>

namespace halvorn {

namespace {

constexpr std::int64_t SequenceSpace = 65536;

// RTCP sharing the port: version 2 with a control packet type. It says nothing about whether a
// path carries RTP.
bool IsRtpControl(std::span<const char> datagram)
{
    if (datagram.size() < 2)
        return false;
    const auto first = static_cast<std::uint8_t>(datagram[0]);
    const auto type = static_cast<std::uint8_t>(datagram[1]);
    return (first >> 6) == 2 && type >= 200 && type <= 204;
}

// How far a path's numbers went back from its last one; 0 when they went forward.
std::int64_t StepBack(std::uint16_t sequence, std::uint16_t last)
{
    const auto step = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - last));
    return step < 0 ? -std::int64_t{step} : 0;
}

} // namespace

void RtpMerge::Tally::startAt(std::int64_t first)
{
    from = first;
    highest = first - 1;
    arrived.reset();
}

std::int64_t RtpMerge::Tally::take(std::int64_t number)
{
    if (number < from)
        return 0;
    if (number > highest) {
        const std::int64_t skipped = number - highest - 1;
        if (number - highest >= RestartDistance) {
            arrived.reset();
        } else {
            for (std::int64_t missing = highest + 1; missing < number; ++missing)
                arrived.reset(static_cast<std::size_t>(missing % RestartDistance));
        }
        arrived.set(static_cast<std::size_t>(number % RestartDistance));
        highest = number;
        return skipped;
    }
    const auto bit = static_cast<std::size_t>(number % RestartDistance);
    // Counted as lost when a later number came; it has come after all.
    if (highest - number < RestartDistance && !arrived.test(bit)) {
        arrived.set(bit);
        return -1;
    }
    return 0;
}

RtpMerge::RtpMerge(std::size_t paths, std::int64_t windowNs)
    : pathCount(std::min(paths, MaxMergePaths)), window(windowNs), paths(pathCount),
      entries(SequenceSpace)
{
}

void RtpMerge::take(std::size_t index, const Datagram &copy, std::vector<Datagram> &out)
{
    if (index >= pathCount)
        return;
    const std::int64_t arrival = copy.record.receivedNs != 0 ? copy.record.receivedNs : clock;
    clock = std::max(clock, arrival);
    MergePathCounts &counted = counts_.paths[index];
    Path &path = paths[index];
    const std::optional<RtpHeader> rtp = merging() ? ParseRtp(copy.payload) : std::nullopt;
    if (!rtp) {
        // Without merging, or for a datagram that is not RTP, only the end decides.
        if (arrival > end)
            return;
        ++counted.datagrams;
        if (merging()) {
            ++counted.notRtp;
            if (!path.decided && !IsRtpControl(copy.payload)) {
                // Merging needs RTP on every path: the first path is recorded alone from now on,
                // after what was held for the merge.
                counts_.withoutRtp = index;
                flush(out, false);
            }
        }
        path.decided = path.decided || !IsRtpControl(copy.payload);
        if (index == 0) {
            out.push_back(copy);
            ++counted.written;
            ++counts_.written;
        }
        return;
    }
    path.decided = true;
    takeRtp(index, copy, *rtp, arrival, out);
}

bool RtpMerge::live(const Path &path, std::int64_t arrival) const
{
    return path.delivered && arrival - path.lastArrivalNs <= window;
}

void RtpMerge::takeRtp(std::size_t index, const Datagram &copy, const RtpHeader &rtp,
                       std::int64_t arrival, std::vector<Datagram> &out)
{
    const std::uint16_t sequence = rtp.sequence;
    const std::uint32_t source = rtp.ssrc;
    MergePathCounts &counted = counts_.paths[index];
    Path &path = paths[index];
    const bool wasLive = live(path, arrival);
    const std::uint16_t lastSequence = path.lastSequence;
    const std::uint32_t lastSource = path.lastSsrc;
    path.delivered = true;
    path.lastSequence = sequence;
    path.lastSsrc = source;
    path.lastArrivalNs = arrival;

    // Which stream the copy belongs to: the stream before a restart may still come on a path
    // that lags behind.
    const bool stale = path.epoch != epoch;
    const bool showsRestart =
        !wasLive || source != lastSource || StepBack(sequence, lastSequence) >= RestartDistance;
    if (!haveSsrc) {
        haveSsrc = true;
        ssrc = source;
        path.epoch = epoch;
    } else if (source != ssrc) {
        if (previousSsrc && *previousSsrc == source) {
            // The stream before the restart, on a path that lags behind: its numbers are settled.
            path.numbered = false;
            if (arrival <= end)
                ++counted.datagrams;
            return;
        }
        previousSsrc = ssrc;
        ssrc = source;
        restart(out);
        path.epoch = epoch;
    } else if (stale) {
        if (!showsRestart) {
            path.numbered = false;
            if (arrival <= end)
                ++counted.datagrams;
            return;
        }
        path.epoch = epoch;
    } else if (wasLive && StepBack(sequence, lastSequence) >= RestartDistance) {
        restart(out);
        path.epoch = epoch;
    }

    // A path that keeps delivering continues its own numbers: one that has fallen behind by half
    // the sequence space or more (a third of a second at 100,000 datagrams/s) would otherwise
    // read as that far ahead of the others, and its old copies be written again, out of order.
    // Only its first number, or the first after a pause or a restart, is placed near the others'.
    const bool continues = wasLive && path.numbered && path.epoch == epoch && haveNumbers;
    const std::int64_t number =
        continues
            ? path.lastNumber +
                  static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - lastSequence))
            : place(sequence, rtp.timestamp);
    path.lastNumber = number;
    path.numbered = true;
    // Past the end only a copy that fills a gap before it belongs to the capture.
    if (arrival > end && number > lastInCapture)
        return;
    if (arrival <= end)
        lastInCapture = std::max(lastInCapture, number);
    ++counted.datagrams;
    path.deliveredInEpoch = true;
    const auto bit = static_cast<std::uint8_t>(1u << index);
    Slot &entry = entryAt(number);

    if (started && number < head) {
        if (entry.number == number) {
            entry.delivered |= bit;
            tally(index, number);
            if (entry.state == State::GivenUp)
                ++counted.late;
        } else {
            // Behind what the merge remembers: long settled, one way or the other.
            ++counted.late;
        }
        return;
    }
    if (entry.number == number) {
        // A second copy of a number held: it takes the place of the first one taken when it was
        // received before it (its path's thread was slower to deliver it).
        entry.delivered |= bit;
        if (entry.state == State::Held && arrival < entry.arrivalNs) {
            store(entry, copy);
            entry.path = static_cast<std::uint8_t>(index);
            entry.arrivalNs = arrival;
        }
        if (started)
            tally(index, number);
        else
            beginOnceAllDelivered(out);
        return;
    }

    if (started && late(number, arrival)) {
        // Decided now; counted as lost once the head reaches it.
        entry.number = number;
        entry.state = State::GivenUp;
        entry.delivered = bit;
        ++counted.late;
        tally(index, number);
        settleFromHead(out);
        return;
    }
    if (!haveNumbers) {
        haveNumbers = true;
        head = ref = number;
        refTimestamp = rtp.timestamp;
        firstArrivalNs = arrival;
    }
    if (!started) {
        // Before the first write the lowest number taken leads; a span too wide to hold starts
        // the writing at once.
        if (std::max(ref, number) - std::min(head, number) >= HoldSpan) {
            begin(out);
            if (number < head) {
                // Too far behind the others to be held: its wait is over.
                ++counted.late;
                return;
            }
        } else {
            head = std::min(head, number);
        }
    }
    if (started && number - head >= HoldSpan)
        giveUpBefore(number - HoldSpan + 1, out);
    if (number > ref) {
        ref = number;
        refTimestamp = rtp.timestamp;
    }

    entry.number = number;
    entry.state = State::Held;
    entry.path = static_cast<std::uint8_t>(index);
    entry.delivered = bit;
    entry.arrivalNs = arrival;
    ++held;
    if (started && number == head && arrival <= horizon) {
        // In order, and no earlier copy can still come: straight through, without a copy.
        entry.copy = copy;
        entry.owned = false;
    } else {
        store(entry, copy);
    }

    if (started) {
        tally(index, number);
        settleFromHead(out);
        return;
    }
    beginOnceAllDelivered(out);
}

void RtpMerge::store(Slot &entry, const Datagram &copy)
{
    if (entry.storage.capacity() == 0 && !spare.empty()) {
        entry.storage = std::move(spare.back());
        spare.pop_back();
    }
    entry.storage.assign(copy.payload.begin(), copy.payload.end());
    entry.copy = {copy.record, {entry.storage.data(), entry.storage.size()}};
    entry.owned = true;
}

void RtpMerge::beginOnceAllDelivered(std::vector<Datagram> &out)
{
    for (const Path &path : paths)
        if (!path.deliveredInEpoch)
            return;
    begin(out);
}

std::int64_t RtpMerge::extend(std::uint16_t sequence)
{
    if (!haveNumbers)
        return base + sequence;
    const auto step = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(ref & 0xFFFF)));
    return ref + step;
}

std::int64_t RtpMerge::place(std::uint16_t sequence, std::uint32_t timestamp)
{
    const std::int64_t number = extend(sequence);
    if (!haveNumbers || number - ref < CheckPlaceFrom)
        return number;
    // Far ahead by its sequence number, but sent before the newest copy taken: a path that is
    // half the sequence space or more behind. Read as ahead, its old copies would be written in
    // place of the numbers they share. Senders that keep one time stamp leave it as it is.
    if (static_cast<std::int32_t>(timestamp - refTimestamp) < 0)
        return number - SequenceSpace;
    return number;
}

void RtpMerge::begin(std::vector<Datagram> &out)
{
    started = true;
    for (Path &path : paths)
        path.tally.startAt(head);
    for (std::int64_t number = head; number <= ref; ++number) {
        const Slot &entry = entryAt(number);
        if (entry.number != number)
            continue;
        for (std::size_t index = 0; index < pathCount; ++index)
            if (entry.delivered & (1u << index))
                tally(index, number);
    }
    settleFromHead(out);
}

bool RtpMerge::late(std::int64_t number, std::int64_t arrival)
{
    // The gap's wait began when the first number after it arrived.
    for (std::int64_t next = number + 1; next <= ref; ++next) {
        const Slot &entry = entryAt(next);
        if (entry.number == next && entry.state == State::Held)
            return arrival - entry.arrivalNs >= window;
    }
    return false;
}

void RtpMerge::settleFromHead(std::vector<Datagram> &out)
{
    for (;;) {
        Slot &entry = entryAt(head);
        if (entry.number != head || entry.state == State::Written)
            return;
        if (entry.state == State::Held && entry.arrivalNs > horizon)
            return; // an earlier copy may still come
        if (entry.state == State::Held)
            handOut(entry, out);
        else
            ++counts_.lost; // its copy came too late
        ++head;
    }
}

void RtpMerge::handOut(Slot &entry, std::vector<Datagram> &out)
{
    out.push_back(entry.copy);
    entry.state = State::Written;
    --held;
    ++counts_.written;
    ++counts_.paths[entry.path].written;
    if (entry.owned) {
        // Moving keeps the bytes where they are, so the datagram handed out stays valid.
        handedOut.push_back(std::move(entry.storage));
        entry.storage = {};
        entry.owned = false;
    }
}

void RtpMerge::giveUpBefore(std::int64_t limit, std::vector<Datagram> &out)
{
    while (head < limit) {
        Slot &entry = entryAt(head);
        if (entry.number == head && entry.state == State::Held) {
            handOut(entry, out);
        } else if (entry.number == head && entry.state == State::GivenUp) {
            ++counts_.lost; // its copy came too late
        } else {
            entry.number = head;
            entry.state = State::GivenUp;
            entry.delivered = 0;
            ++counts_.lost;
        }
        ++head;
    }
    settleFromHead(out);
}

void RtpMerge::advance(std::int64_t nowNs, std::vector<Datagram> &out)
{
    clock = std::max(clock, nowNs);
    horizon = nowNs;
    if (!merging() || !haveNumbers)
        return;
    if (!started) {
        if (nowNs - firstArrivalNs < window)
            return;
        begin(out);
    }
    settleFromHead(out);
    while (held > 0) {
        // The first number held after the gap at the head: it arrived when the gap was due.
        std::int64_t next = head;
        while (entryAt(next).number != next || entryAt(next).state != State::Held)
            ++next;
        if (nowNs - entryAt(next).arrivalNs < window)
            return;
        giveUpBefore(next, out);
    }
}

void RtpMerge::flush(std::vector<Datagram> &out, bool countGaps)
{
    if (!haveNumbers)
        return;
    if (!started)
        begin(out);
    const std::uint64_t lostBefore = counts_.lost;
    giveUpBefore(std::min(ref, std::max(lastInCapture, head - 1)) + 1, out);
    if (!countGaps)
        counts_.lost = lostBefore;
    // Taken before the end was known, but after it: not part of the capture.
    for (std::int64_t number = head; held > 0 && number <= ref; ++number) {
        Slot &entry = entryAt(number);
        if (entry.number == number && entry.state == State::Held) {
            entry.number = -1;
            entry.owned = false;
            --held;
        }
    }
}

void RtpMerge::finish(std::vector<Datagram> &out)
{
    horizon = std::numeric_limits<std::int64_t>::max();
    if (!merging() || !haveNumbers)
        return;
    flush(out, true);
    endTallies();
}

void RtpMerge::endTallies()
{
    for (std::size_t index = 0; index < pathCount; ++index) {
        Tally &tally = paths[index].tally;
        if (head - 1 > tally.highest) {
            counts_.paths[index].lost += static_cast<std::uint64_t>(head - 1 - tally.highest);
            tally.highest = head - 1;
        }
    }
}

void RtpMerge::tally(std::size_t index, std::int64_t number)
{
    const std::int64_t change = paths[index].tally.take(number);
    counts_.paths[index].lost =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(counts_.paths[index].lost) + change);
}

void RtpMerge::restart(std::vector<Datagram> &out)
{
    // What a path behind would still deliver of the old stream is not counted against it.
    flush(out, true);
    ++epoch;
    ++counts_.restarts;
    started = false;
    // Numbers of the new stream come after every number of the old one.
    if (haveNumbers)
        base = (ref / SequenceSpace + 2) * SequenceSpace;
    haveNumbers = false;
    held = 0;
    for (Slot &entry : entries)
        entry.number = -1;
    for (Path &path : paths) {
        path.deliveredInEpoch = false;
        path.numbered = false;
    }
}

void RtpMerge::release()
{
    for (std::vector<char> &storage : handedOut)
        spare.push_back(std::move(storage));
    handedOut.clear();
}

} // namespace halvorn
