#include "capture/mergeddrain.h"

#include <algorithm>
#include <limits>

namespace halvorn {

MergedDrain::MergedDrain(std::vector<PathQueue *> queues, RtpMerge &merge, std::size_t pieceSize)
    : paths(std::move(queues)), merge(merge), pieceSize(pieceSize), pieces(paths.size()),
      taken(paths.size())
{
}

std::size_t MergedDrain::pending() const
{
    std::size_t bytes = 0;
    for (const PathQueue *path : paths)
        bytes += path->buffer.pending();
    return bytes;
}

void MergedDrain::hand(const Write &write)
{
    if (!out.empty())
        write(out);
    out.clear();
}

bool MergedDrain::round(std::vector<std::size_t> &limits, std::int64_t settled, const Write &write)
{
    bool any = false;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        pieces[index].clear();
        taken[index] = 0;
        if (limits[index] == 0)
            continue;
        taken[index] = paths[index]->buffer.take(std::min(pieceSize, limits[index]), pieces[index]);
        limits[index] -= std::min(limits[index], taken[index]);
        any = any || taken[index] > 0;
    }
    if (!any)
        return false;
    // A path with more left to take may still hold an earlier copy of what the others brought
    // this round: copies received after its piece's last one wait for the next round.
    std::int64_t horizon = settled;
    for (std::size_t index = 0; index < paths.size(); ++index)
        if (limits[index] > 0 && !pieces[index].empty() &&
            pieces[index].back().record.receivedNs != 0)
            horizon = std::min(horizon, pieces[index].back().record.receivedNs);
    merge.holdAfter(horizon);
    // Oldest first across the paths, so that the copy kept is the first to arrive.
    std::vector<std::size_t> next(paths.size(), 0);
    for (;;) {
        std::size_t oldest = paths.size();
        for (std::size_t index = 0; index < paths.size(); ++index) {
            if (next[index] == pieces[index].size())
                continue;
            if (oldest == paths.size() || pieces[index][next[index]].record.receivedNs <
                                              pieces[oldest][next[oldest]].record.receivedNs)
                oldest = index;
        }
        if (oldest == paths.size())
            break;
        merge.take(oldest, pieces[oldest][next[oldest]++], out);
    }
    hand(write);
    for (std::size_t index = 0; index < paths.size(); ++index)
        if (taken[index] > 0)
            paths[index]->buffer.consume(taken[index]);
    merge.release();
    return true;
}

void MergedDrain::drain(const Write &write)
{
    // Read before the queues: whatever the moment covers is then in them.
    std::int64_t caughtUp = std::numeric_limits<std::int64_t>::max();
    for (const PathQueue *path : paths)
        caughtUp = std::min(caughtUp, path->caughtUpNs.load(std::memory_order_acquire));
    // Only what waits now, so that a fast stream cannot keep the drain going forever.
    std::vector<std::size_t> limits;
    for (const PathQueue *path : paths)
        limits.push_back(path->buffer.pending());
    while (round(limits, caughtUp, write))
        ;
    merge.advance(caughtUp, out);
    hand(write);
    merge.release();
}

void MergedDrain::finish(const Write &write)
{
    std::vector<std::size_t> limits;
    for (const PathQueue *path : paths)
        limits.push_back(path->buffer.pending());
    while (round(limits, std::numeric_limits<std::int64_t>::max(), write))
        ;
    merge.finish(out);
    hand(write);
    merge.release();
}

} // namespace halvorn
