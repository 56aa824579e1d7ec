// dumpcheck: verifies a dump of udpsend's datagrams written back to back.
//
// Every whole SIZE-byte record is one datagram. It is classified once:
//   altered     its pattern does not match its sequence number, or the
//               sequence number is not below COUNT
//   duplicated  a datagram with this sequence number was already seen
//   reordered   its sequence number is below the highest one seen before it
// lost is COUNT minus the number of distinct intact sequence numbers, and
// trailing is the number of bytes after the last whole record.
#include "cli.h"
#include "payload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Parses the options into a record layout, then streams the dump through one reused buffer and
// hands each whole record to a Checker. The Checker holds the state that spans reads: a bitmap of
// sequence numbers seen, the highest one so far, and the counters. Records must reach it in file
// order, because reordering and gaps are judged against what came before. After end of input, main
// derives lost and trailing from the totals, prints the result line and picks the exit status. Gap
// lines are printed while reading, so they precede the result line.
constexpr const char *kTool = "dumpcheck";

void printHelp()
{
    std::printf("Usage: dumpcheck --size S --count N [--gaps G] [--pcap] [--payload K] FILE\n"
                "\n"
                "Checks a dump of N datagrams of S bytes sent by udpsend, stored back to\n"
                "back with nothing in between, and prints one line:\n"
                "  received=.. lost=.. reordered=.. duplicated=.. altered=.. trailing=..\n"
                "received counts whole S-byte records; trailing is the byte count after\n"
                "the last whole record. FILE may be - for standard input.\n"
                "With --gaps G it first prints, one line each, up to G places where the\n"
                "sequence jumps forward, in file order:\n"
                "  gap: M missing after seq A, at byte B of the stream\n"
                "so a loss can be placed in time (seq / rate) or in bytes. Datagrams\n"
                "missing after the last one in the file show only in lost.\n"
                "With --pcap FILE is a pcap file as halvorn --format pcap writes it: a\n"
                "24-byte file header, then 44 bytes of headers before each payload.\n"
                "--payload K is what udpsend sent: pattern (default), rtp-ts, or ts; a\n"
                "dump of rtp-ts recorded without its RTP headers is checked as ts with\n"
                "S 12 bytes smaller.\n"
                "Exit status: 0 when lost, reordered, duplicated, altered and trailing\n"
                "are all 0; 1 otherwise; 2 on bad usage or I/O error.\n");
}

// After each record, received equals distinct + duplicated + altered. reordered is a subset of
// distinct, not a fourth class.
struct Counts
{
    std::uint64_t received = 0;
    std::uint64_t distinct = 0;
    std::uint64_t reordered = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t altered = 0;
};

// With count 4 and sequence numbers 0, 2, 1, 2 in the file, received is 4, distinct 3, reordered 1
// (the 1) and duplicated 1 (the second 2). Sequence number 3 never came, so main reports lost=1.
class Checker
{
public:
    Checker(bench::PayloadKind kind, std::size_t size, std::uint64_t count,
            std::uint64_t gapsToShow)
        : m_kind(kind), m_size(size), m_count(count), m_gapsToShow(gapsToShow),
          m_seen((count + 63) / 64, 0)
    {
    }

    // p must point at the payload, past any capture headers, with m_size readable bytes behind it.
    void record(const unsigned char *p)
    {
        ++m_counts.received;
        const std::uint64_t seq = bench::streamSeq(m_kind, p);
        // The range test also guards the bitmap index below. An altered record marks nothing as
        // seen, so an in-range datagram that arrives only damaged counts as lost too.
        if (seq >= m_count || !bench::streamIntact(m_kind, p, m_size)) {
            ++m_counts.altered;
            return;
        }
        // One bit per sequence number: 130 lands in word 2, bit 2.
        std::uint64_t &word = m_seen[seq / 64];
        const std::uint64_t bit = std::uint64_t{1} << (seq % 64);
        // Leaving here keeps a repeat out of the reordered count and away from the gap logic.
        if (word & bit) {
            ++m_counts.duplicated;
            return;
        }
        word |= bit;
        ++m_counts.distinct;
        // Must run before m_maxSeq is updated. Equality cannot occur, since a repeat of the
        // highest number has already returned.
        if (m_anySeen && seq < m_maxSeq)
            ++m_counts.reordered;
        // After 0, 1, 5 the expected number was 2, so the line reads 3 missing after seq 1, at
        // byte 2 * size. If the first record is 3, it reads 3 missing after seq -1, at byte 0. The
        // offset counts payload bytes of the stream as sent, not a position in the file. A late
        // datagram that fills the gap does not take the line back.
        const std::uint64_t expected = m_anySeen ? m_maxSeq + 1 : 0;
        if (seq > expected && m_gapsToShow > 0) {
            --m_gapsToShow;
            std::printf("gap: %llu missing after seq %lld, at byte %llu of the stream\n",
                        static_cast<unsigned long long>(seq - expected),
                        static_cast<long long>(expected) - 1,
                        static_cast<unsigned long long>(expected * m_size));
        }
        if (!m_anySeen || seq > m_maxSeq)
            m_maxSeq = seq;
        m_anySeen = true;
    }

    const Counts &counts() const { return m_counts; }

private:
    bench::PayloadKind m_kind;
    std::size_t m_size;
    std::uint64_t m_count;
    std::uint64_t m_gapsToShow;
    // Rounded up to whole 64-bit words: a count of 65 needs two. A count of 0 leaves it empty, and
    // every record is then altered before the bitmap is touched.
    std::vector<std::uint64_t> m_seen;
    Counts m_counts;
    // Tells "nothing seen yet" apart from a highest sequence number of 0.
    bool m_anySeen = false;
    std::uint64_t m_maxSeq = 0;
};

} // namespace

int main(int argc, char **argv)
{
    using namespace bench;
    std::size_t size = 0;
    std::uint64_t count = 0;
    // Needed because --count 0 is accepted; for size, 0 itself means not given.
    bool haveCount = false;
    std::uint64_t gaps = 0;
    // A pcap file: its header skipped once, each record's headers before its payload.
    std::size_t fileHeader = 0, recordHeader = 0;
    PayloadKind kind = PayloadKind::Pattern;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            printHelp();
            return 0;
        } else if (a == "--size") {
            size = parseU64(kTool, "bad --size", optionValue(kTool, argc, argv, i), kSeqBytes,
                            kMaxDatagram);
        } else if (a == "--count") {
            // The seen-bitmap takes N/8 bytes; 2^36 datagrams (8 GiB) is far
            // beyond any dump this is meant for.
            count = parseU64(kTool, "bad --count", optionValue(kTool, argc, argv, i), 0,
                             std::uint64_t{1} << 36);
            haveCount = true;
        } else if (a == "--gaps") {
            gaps = parseU64(kTool, "bad --gaps", optionValue(kTool, argc, argv, i), 0, 1u << 30);
        } else if (a == "--pcap") {
            fileHeader = 24;
            recordHeader = 44;
        } else if (a == "--payload") {
            const char *name = optionValue(kTool, argc, argv, i);
            const auto found = payloadKindFromName(name);
            if (!found)
                usageError(kTool, "bad --payload", name);
            kind = *found;
        } else if (a.starts_with("-") && a != "-") {
            // A lone - passes through as the path for standard input.
            usageError(kTool, "unknown option", a);
        } else if (!path) {
            path = argv[i];
        } else {
            usageError(kTool, "more than one file given", a);
        }
    }
    if (size == 0 || !haveCount || !path)
        usageError(kTool, "--size, --count and FILE are required", "");
    // Checked after the loop because --size and --payload may come in either order.
    if (!sizeFits(kind, size))
        usageError(kTool, "--size does not fit --payload", "");

    const int fd = std::string_view(path) == "-" ? 0 : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "dumpcheck: %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    // Only a hint; the result is ignored, so input that cannot take it, such as a pipe, is still
    // read.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Checker checker(kind, size, count, gaps);
    // Several MiB per read keeps syscall cost negligible; records may straddle
    // reads, so the unconsumed tail moves to the front each time.
    const std::size_t stride = size + recordHeader;
    // A whole number of strides just above 8 MiB: stride 1316 gives 6375 * 1316 = 8389500 bytes.
    // The carried tail is shorter than one stride, so read() always has room; a zero-length read
    // would look like end of file.
    std::vector<unsigned char> buf(stride * ((8u << 20) / stride + 1));
    std::size_t fill = 0;
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t r = read(fd, buf.data() + fill, buf.size() - fill);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "dumpcheck: read %s: %s\n", path, std::strerror(errno));
            return 2;
        }
        if (r == 0)
            break;
        total += static_cast<std::uint64_t>(r);
        fill += static_cast<std::size_t>(r);
        std::size_t start = 0;
        // total - r is the byte count before this read. If the 24-byte header arrives as 10 bytes
        // and then more, the first pass skips 10 and the second 14.
        if (fileHeader > 0 && total - static_cast<std::uint64_t>(r) < fileHeader)
            start = std::min<std::size_t>(fill, fileHeader - (total - r));
        const std::size_t whole = (fill - start) / stride;
        for (std::size_t i = 0; i < whole; ++i)
            checker.record(buf.data() + start + i * stride + recordHeader);
        const std::size_t used = start + whole * stride;
        // Source and target can overlap, which rules out memcpy.
        std::memmove(buf.data(), buf.data() + used, fill - used);
        fill -= used;
    }
    if (fd != 0)
        close(fd);

    const Counts &c = checker.counts();
    // Cannot wrap: each distinct number is below count and counted once.
    const std::uint64_t lost = count - c.distinct;
    // With --pcap and size 1316 the stride is 1360, so 2844 bytes are 24 + 2 * 1360 + 100, and
    // trailing is 100. A file shorter than its header is all trailing.
    const std::uint64_t trailing = total < fileHeader ? total : (total - fileHeader) % stride;
    std::printf(
        "received=%llu lost=%llu reordered=%llu duplicated=%llu altered=%llu "
        "trailing=%llu\n",
        static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(c.reordered), static_cast<unsigned long long>(c.duplicated),
        static_cast<unsigned long long>(c.altered), static_cast<unsigned long long>(trailing));
    const bool clean =
        lost == 0 && c.reordered == 0 && c.duplicated == 0 && c.altered == 0 && trailing == 0;
    return clean ? 0 : 1;
}
