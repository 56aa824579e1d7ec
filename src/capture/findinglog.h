#pragma once

// The log's lines about damage upstream: each kind told at once the first time, then at most
// every FindingLogInterval with how many came since its last line, so a stream that keeps
// breaking cannot flood the journal and a single fault is never hidden in a total.

#include "capture/logtext.h"
#include "stream/streamfindings.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {

inline constexpr std::chrono::seconds FindingLogInterval{10};

// One kind's line: "upstream: 12 datagrams missing (RTP sequence gap)", and when it is not the
// first of its kind, " since the last line". A new sender's line names the senders.
std::string FindingText(FindingKind kind, std::uint64_t count, bool first,
                        const std::vector<Sender> &senders = {});

// One line due: what it tells, for a reader that wants the figures rather than the text.
struct FindingLine
{
    FindingKind kind = FindingKind::RtpGap;
    // How many came since the kind's last line (or since the start, for its first).
    std::uint64_t count = 0;
    bool first = true;
    // For a new sender's line: the senders named.
    std::vector<Sender> senders;

    // As FindingText gives it.
    std::string text() const { return FindingText(kind, count, first, senders); }
};

class FindingLog
{
public:
    using Clock = std::chrono::steady_clock;

    // What was found, as taken at now: the lines due, in the order of the kinds.
    std::vector<FindingLine> take(Clock::time_point now, const Findings &found);
    // At the end of a run: the lines for what was found but not told yet.
    std::vector<FindingLine> takeRest();
    // The same lines' texts.
    std::vector<std::string> update(Clock::time_point now, const Findings &found);
    std::vector<std::string> flush();

private:
    std::vector<FindingLine> lines(Clock::time_point now, bool force);

    Findings untold;
    std::optional<Clock::time_point> toldAt[FindingKinds];
};

} // namespace halvorn
