// observer_cost: what the stream checks and the Media Delivery Index cost the capture's writing
// thread, per datagram and per GB of stream, fed the benchmark's own RTP transport stream (what
// udpsend --payload rtp-ts sends) in batches as a capture hands them over. A measurement by hand,
// to set beside a whole program's CPU per GB from run_bench.sh: the program cannot record without
// them, so this is how their share is told apart.
//
//   observer_cost [--count N] [--size S] [--rate R] [--batch B] [--pcr-every K] [--repeat M]
//
// Each row is the thread CPU time of handing N datagrams to the observer; "none" hands them to
// nothing but the loop that stamps them, which every other row includes. The best of M repeats is
// shown, so that a row is not charged for another process taking the CPU.

#include "payload.h"
#include "stream/datagramobserver.h"
#include "stream/mdi.h"
#include "stream/streamcheck.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Options
{
    std::uint64_t count = 2'000'000;
    std::size_t size = bench::kRtpHeader + 7 * bench::kTsPacket;
    std::uint64_t rate = 200'000;
    std::size_t batch = 64;
    // Every K-th datagram's first packet carries a PCR (0: none, as udpsend sends).
    std::uint64_t pcrEvery = 0;
    int repeat = 3;
};

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Sequence numbers repeat every 65,536 datagrams in RTP, and so do the packets' continuity
// counters (7 × 65,536 is a multiple of 16): a ring of that many is an endless, unbroken stream
// once the RTP timestamp is stamped afresh on each pass.
constexpr std::uint64_t RingLength = 65536;

class Stream
{
public:
    explicit Stream(const Options &options) : options(options), bytes(RingLength * options.size)
    {
        for (std::uint64_t seq = 0; seq < RingLength; ++seq) {
            unsigned char *p = at(seq);
            bench::fillStream(bench::PayloadKind::RtpTs, p, options.size, seq);
            if (options.pcrEvery > 0 && seq % options.pcrEvery == 0)
                putPcr(p + bench::kRtpHeader, seq);
        }
    }

    // Hands the stream to observe, batch by batch; returns the thread CPU seconds it took.
    double run(const std::function<void(std::span<const halvorn::Datagram>)> &observe)
    {
        std::vector<halvorn::Datagram> batch(options.batch);
        const std::int64_t startNs = 1'780'000'000'000'000'000;
        const double began = threadSeconds();
        for (std::uint64_t first = 0; first < options.count; first += options.batch) {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(options.batch, options.count - first));
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t seq = first + i;
                unsigned char *p = at(seq % RingLength);
                // The timestamp runs on across passes of the ring, as a sender's does.
                const auto timestamp = static_cast<std::uint32_t>(seq * 90);
                for (int k = 0; k < 4; ++k)
                    p[4 + k] = static_cast<unsigned char>(timestamp >> (24 - 8 * k));
                halvorn::Datagram &d = batch[i];
                d.record.receivedNs =
                    startNs + static_cast<std::int64_t>(seq * 1'000'000'000 / options.rate);
                d.record.sourceAddress = halvorn::IpAddress(0x7F000001u);
                d.record.sourcePort = 40000;
                d.record.destinationPort = 5000;
                d.record.length = static_cast<std::uint32_t>(options.size);
                d.payload = {reinterpret_cast<const char *>(p), options.size};
            }
            observe(std::span<const halvorn::Datagram>(batch.data(), n));
        }
        return threadSeconds() - began;
    }

private:
    unsigned char *at(std::uint64_t seq) { return bytes.data() + seq * options.size; }

    // An adaptation field of 7 bytes with a PCR running at the stream's 27 MHz clock; the packet
    // keeps its payload flag and counter, so the continuity still runs on.
    void putPcr(unsigned char *packet, std::uint64_t seq)
    {
        packet[3] = static_cast<unsigned char>(0x30 | (packet[3] & 0x0F));
        packet[4] = 7;
        packet[5] = 0x10;
        const std::uint64_t pcr = seq * 27'000'000 / options.rate;
        const std::uint64_t base = pcr / 300;
        const std::uint64_t extension = pcr % 300;
        packet[6] = static_cast<unsigned char>(base >> 25);
        packet[7] = static_cast<unsigned char>(base >> 17);
        packet[8] = static_cast<unsigned char>(base >> 9);
        packet[9] = static_cast<unsigned char>(base >> 1);
        packet[10] = static_cast<unsigned char>(((base & 1) << 7) | 0x7E | (extension >> 8));
        packet[11] = static_cast<unsigned char>(extension);
    }

    const Options &options;
    std::vector<unsigned char> bytes;
};

bool readNumber(const char *text, std::uint64_t &out)
{
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0')
        return false;
    out = value;
    return true;
}

int usage()
{
    std::fprintf(stderr, "Usage: observer_cost [--count N] [--size S] [--rate R] [--batch B] "
                         "[--pcr-every K] [--repeat M]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help") {
            std::printf("Usage: observer_cost [--count N] [--size S] [--rate R] [--batch B] "
                        "[--pcr-every K] [--repeat M]\n"
                        "CPU time of the stream checks and the Media Delivery Index per datagram "
                        "and per GB.\n");
            return 0;
        }
        std::uint64_t value = 0;
        if (i + 1 >= argc || !readNumber(argv[i + 1], value))
            return usage();
        ++i;
        if (name == "--count")
            options.count = value;
        else if (name == "--size")
            options.size = value;
        else if (name == "--rate")
            options.rate = value;
        else if (name == "--batch")
            options.batch = value;
        else if (name == "--pcr-every")
            options.pcrEvery = value;
        else if (name == "--repeat")
            options.repeat = static_cast<int>(value);
        else
            return usage();
    }
    if (options.count == 0 || options.rate == 0 || options.batch == 0 || options.repeat <= 0 ||
        !bench::sizeFits(bench::PayloadKind::RtpTs, options.size))
        return usage();

    Stream stream(options);
    struct Row
    {
        const char *name;
        std::function<double()> run;
    };
    const Row rows[] = {
        {"none", [&] { return stream.run([](std::span<const halvorn::Datagram>) {}); }},
        {"stream checks",
         [&] {
             halvorn::StreamCheck check;
             return stream.run([&](auto batch) { check.observe(batch); });
         }},
        {"MDI",
         [&] {
             halvorn::MdiMeter mdi;
             return stream.run([&](auto batch) { mdi.observe(batch); });
         }},
        {"both",
         [&] {
             halvorn::StreamCheck check;
             halvorn::MdiMeter mdi;
             halvorn::ObserverList list;
             list.add(check);
             list.add(mdi);
             return stream.run([&](auto batch) { list.observe(batch); });
         }},
    };

    const double gigabytes = static_cast<double>(options.count * options.size) / 1e9;
    std::printf("%llu datagrams of %zu bytes at %llu/s in batches of %zu, PCR every %llu, best of "
                "%d\n",
                static_cast<unsigned long long>(options.count), options.size,
                static_cast<unsigned long long>(options.rate), options.batch,
                static_cast<unsigned long long>(options.pcrEvery), options.repeat);
    std::printf("| observer | CPU s | ns/datagram | CPU s/GB | s/GB above none |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    double none = 0;
    for (const Row &row : rows) {
        double best = 0;
        for (int r = 0; r < options.repeat; ++r) {
            const double seconds = row.run();
            best = r == 0 ? seconds : std::min(best, seconds);
        }
        if (std::strcmp(row.name, "none") == 0)
            none = best;
        std::printf("| %s | %.3f | %.1f | %.4f | %.4f |\n", row.name, best,
                    best * 1e9 / static_cast<double>(options.count), best / gigabytes,
                    (best - none) / gigabytes);
    }
    return 0;
}
