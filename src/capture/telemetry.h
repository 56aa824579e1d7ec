#pragma once

// What a run's figures look like from outside (the metrics endpoint): every capture's counts,
// read by a thread of their own without ever holding up receiving or writing.

#include "capture/capturesession.h"
#include "stream/mdi.h"
#include "stream/streamcheck.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace halvorn {

// The run's figures at one moment. Counts are totals over the captures of the run so far (a
// window may run several), so that they only ever grow.
struct TelemetrySample
{
    CaptureCounts capture;
    StreamCounts stream;
    // The last interval of the capture running now, or of the last one; intervals 0: none yet.
    MdiFigures mdi;
    std::size_t bufferUsed = 0;
    std::size_t bufferSize = 0;
    std::uint64_t filesClosed = 0;
    std::uint64_t filesRemoved = 0;
    // A merged capture's paths in order, each as its own receiving counted it and as the merge
    // took it; none for a capture of one path. Named as the messages name them.
    std::vector<PathCounts> paths;
    std::vector<std::string> pathNames;
    // Sequence numbers that came on no path: gaps in the merged recording.
    std::uint64_t mergedMissing = 0;
};

// Gathers the figures of the capture that runs now and of those that ended. The thread that runs
// the captures attaches each one and detaches it once its threads are done; any thread samples.
// The lock is shared by those two only: the capture's own threads publish their counts through
// atomics, which sampling reads.
class Telemetry
{
public:
    // Once the session is started (its start sets up what sampling reads). The parts must stay
    // alive until detach(). pathNames: how the messages name a merged capture's paths.
    void attach(const CaptureSession &session, const StreamCheck &check, const MdiMeter &mdi,
                std::vector<std::string> pathNames = {});
    // Adds the capture's final counts to the run's totals.
    void detach();
    void fileClosed() { filesClosed.fetch_add(1, std::memory_order_relaxed); }
    void fileRemoved() { filesRemoved.fetch_add(1, std::memory_order_relaxed); }

    TelemetrySample sample() const;

private:
    TelemetrySample current() const;

    mutable std::mutex mutex;
    const CaptureSession *session = nullptr;
    const StreamCheck *check = nullptr;
    const MdiMeter *mdi = nullptr;
    std::vector<std::string> pathNames;
    // The captures that ended.
    TelemetrySample ended;
    // Each path's missing numbers as last sampled. A path's count drops again when a copy it
    // was counted missing for comes after a later one; a counter must never go back (Prometheus
    // takes a drop for a restart and counts the whole total again), so a number once shown
    // missing stays counted.
    mutable std::vector<std::uint64_t> missingShown;
    std::atomic<std::uint64_t> filesClosed{0};
    std::atomic<std::uint64_t> filesRemoved{0};
};

} // namespace halvorn
