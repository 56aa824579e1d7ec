/*
 * Adds up a run's figures over successive captures so that another thread can read them at any
 * time. While a capture is attached, current reads its live counts; detach folds the last reading
 * into ended, and sample returns ended plus the live part. One mutex guards the pointers, ended
 * and missingShown, while the file counters are atomics outside it.
 */
#include "capture/telemetry.h"

#include <algorithm>
#include <utility>

namespace halvorn {

namespace {

// Adds the counts of an earlier stretch of the run.
void Add(CaptureCounts &sum, const CaptureCounts &before)
{
    sum.bytes += before.bytes;
    sum.datagrams += before.datagrams;
    sum.queueOverflows += before.queueOverflows;
    sum.bufferOverflows += before.bufferOverflows;
    sum.oversized += before.oversized;
    sum.recordedBytes += before.recordedBytes;
    // A moment, not an amount, so the later one counts instead of the sum.
    sum.lastReceivedNs = std::max(sum.lastReceivedNs, before.lastReceivedNs);
}

void Add(MergePathCounts &sum, const MergePathCounts &before)
{
    sum.datagrams += before.datagrams;
    sum.lost += before.lost;
    sum.late += before.late;
    sum.written += before.written;
    sum.notRtp += before.notRtp;
}

// The totals of two stretches of a run, one after the other.
TelemetrySample Added(const TelemetrySample &before, const TelemetrySample &now)
{
    // Starting from the newer stretch means that whatever is not added below, such as bufferUsed,
    // keeps its value from now.
    TelemetrySample sum = now;
    Add(sum.capture, before.capture);
    StreamCounts &stream = sum.stream;
    stream.rtpMissing += before.stream.rtpMissing;
    stream.rtpDuplicates += before.stream.rtpDuplicates;
    stream.rtpReordered += before.stream.rtpReordered;
    stream.rtpRestarts += before.stream.rtpRestarts;
    stream.continuityErrors += before.stream.continuityErrors;
    stream.syncErrors += before.stream.syncErrors;
    // Until the newer capture has finished an interval, the earlier one's figures stay on show.
    if (sum.mdi.intervals == 0)
        sum.mdi = before.mdi;
    if (sum.bufferSize == 0)
        sum.bufferSize = before.bufferSize;
    // A path keeps its number from one capture to the next, and its counts keep growing.
    if (sum.paths.size() < before.paths.size())
        sum.paths.resize(before.paths.size());
    // The resize above makes room for each earlier path: with two before and none now, two zeroed
    // entries take the old counts.
    for (std::size_t index = 0; index < before.paths.size(); ++index) {
        Add(sum.paths[index].received, before.paths[index].received);
        Add(sum.paths[index].merge, before.paths[index].merge);
    }
    if (sum.pathNames.size() < before.pathNames.size())
        sum.pathNames = before.pathNames;
    sum.mergedMissing += before.mergedMissing;
    return sum;
}

} // namespace

// Does not fold in a capture still attached, so detach must come first or that capture's counts
// drop out of the totals.
void Telemetry::attach(const CaptureSession &newSession, const StreamCheck &newCheck,
                       const MdiMeter &newMdi, std::vector<std::string> newPathNames)
{
    const std::lock_guard<std::mutex> lock(mutex);
    session = &newSession;
    check = &newCheck;
    mdi = &newMdi;
    pathNames = std::move(newPathNames);
}

// Reads the counts before the pointers are cleared, all under one lock, so a sample never sees the
// capture twice or not at all.
void Telemetry::detach()
{
    const std::lock_guard<std::mutex> lock(mutex);
    // The senders and the buffer in use are those of the running capture only.
    ended = Added(ended, current());
    session = nullptr;
    check = nullptr;
    mdi = nullptr;
}

// The caller must hold the mutex; locking it here again would deadlock. With nothing attached the
// result is all defaults, which Added treats as nothing new.
TelemetrySample Telemetry::current() const
{
    TelemetrySample now;
    if (session != nullptr) {
        now.capture = session->counts();
        now.bufferUsed = session->bufferUsed();
        now.bufferSize = session->bufferSize();
        // Each path's counts are atomics of their own, read like the capture's.
        if (const std::size_t paths = session->pathCount(); paths > 1) {
            for (std::size_t index = 0; index < paths; ++index)
                now.paths.push_back(session->pathCounts(index));
            now.pathNames = pathNames;
            now.mergedMissing = session->mergedCounts().lost;
        }
    }
    if (check != nullptr)
        now.stream = check->counts();
    if (mdi != nullptr)
        now.mdi = mdi->last();
    return now;
}

TelemetrySample Telemetry::sample() const
{
    TelemetrySample sample;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        sample = Added(ended, current());
        missingShown.resize(std::max(missingShown.size(), sample.paths.size()));
        for (std::size_t index = 0; index < sample.paths.size(); ++index) {
            std::uint64_t &missing = sample.paths[index].merge.lost;
            // If a path's total was shown as 5 and falls back to 3, it is still given as 5 until
            // it passes that.
            missingShown[index] = std::max(missingShown[index], missing);
            missing = missingShown[index];
        }
    }
    // Set after Added, whose inputs carry no file counts. Relaxed order is enough, as no other
    // data depends on these numbers.
    sample.filesClosed = filesClosed.load(std::memory_order_relaxed);
    sample.filesRemoved = filesRemoved.load(std::memory_order_relaxed);
    return sample;
}

} // namespace halvorn
