#include "capture/telemetry.h"

#include <algorithm>

namespace halvorn {

namespace {

// The totals of two stretches of a run, one after the other.
TelemetrySample Added(const TelemetrySample &before, const TelemetrySample &now)
{
    TelemetrySample sum = now;
    CaptureCounts &capture = sum.capture;
    capture.bytes += before.capture.bytes;
    capture.datagrams += before.capture.datagrams;
    capture.queueOverflows += before.capture.queueOverflows;
    capture.bufferOverflows += before.capture.bufferOverflows;
    capture.oversized += before.capture.oversized;
    capture.recordedBytes += before.capture.recordedBytes;
    capture.lastReceivedNs = std::max(capture.lastReceivedNs, before.capture.lastReceivedNs);
    StreamCounts &stream = sum.stream;
    stream.rtpMissing += before.stream.rtpMissing;
    stream.rtpDuplicates += before.stream.rtpDuplicates;
    stream.rtpReordered += before.stream.rtpReordered;
    stream.rtpRestarts += before.stream.rtpRestarts;
    stream.continuityErrors += before.stream.continuityErrors;
    stream.syncErrors += before.stream.syncErrors;
    if (sum.mdi.intervals == 0)
        sum.mdi = before.mdi;
    if (sum.bufferSize == 0)
        sum.bufferSize = before.bufferSize;
    return sum;
}

} // namespace

void Telemetry::attach(const CaptureSession &newSession, const StreamCheck &newCheck,
                       const MdiMeter &newMdi)
{
    const std::lock_guard<std::mutex> lock(mutex);
    session = &newSession;
    check = &newCheck;
    mdi = &newMdi;
}

void Telemetry::detach()
{
    const std::lock_guard<std::mutex> lock(mutex);
    // The senders and the buffer in use are those of the running capture only.
    ended = Added(ended, current());
    session = nullptr;
    check = nullptr;
    mdi = nullptr;
}

TelemetrySample Telemetry::current() const
{
    TelemetrySample now;
    if (session != nullptr) {
        now.capture = session->counts();
        now.bufferUsed = session->bufferUsed();
        now.bufferSize = session->bufferSize();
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
    }
    sample.filesClosed = filesClosed.load(std::memory_order_relaxed);
    sample.filesRemoved = filesRemoved.load(std::memory_order_relaxed);
    return sample;
}

} // namespace halvorn
