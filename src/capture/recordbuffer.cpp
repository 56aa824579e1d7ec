#include "capture/recordbuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace halvorn {

namespace {

// Large pages, where the system offers them, make far fewer faults when the ring is first filled.
constexpr std::size_t LargePage = 2u << 20;

// Every entry starts on an 8-byte boundary, so its record can be read in place.
constexpr std::size_t Alignment = 8;
constexpr std::size_t RecordSize = sizeof(DatagramRecord);
static_assert(RecordSize % Alignment == 0);
// A record with this length marks the rest of the ring as unused: the next entry did not fit
// there in one piece and starts again at the beginning.
constexpr std::uint32_t WrapMark = std::numeric_limits<std::uint32_t>::max();

std::size_t Aligned(std::size_t bytes)
{
    return (bytes + Alignment - 1) / Alignment * Alignment;
}

} // namespace

RecordBuffer::RecordBuffer(std::size_t capacity)
    : size(Aligned(capacity)), mappedSize((size + LargePage - 1) / LargePage * LargePage)
{
    void *memory =
        mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::bad_alloc();
    storage = static_cast<char *>(memory);
    (void)madvise(storage, mappedSize, MADV_HUGEPAGE);
    // A page touched for the first time costs the receiving thread a fault; on a busy stream the
    // first pass through a fresh ring was where datagrams were lost. Pay that before receiving.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t offset = 0; offset < mappedSize; offset += page)
        storage[offset] = 0;
}

RecordBuffer::~RecordBuffer()
{
    munmap(storage, mappedSize);
}

bool RecordBuffer::push(const DatagramRecord &record, std::span<const char> payload)
{
    const std::size_t entry = RecordSize + Aligned(payload.size());
    const std::uint64_t write = writePosition.load(std::memory_order_relaxed);
    // Acquire: the consumer has finished reading the bytes it released.
    const std::uint64_t read = readPosition.load(std::memory_order_acquire);
    const std::size_t free = size - static_cast<std::size_t>(write - read);
    std::size_t offset = write % size;
    const std::size_t tail = size - offset;
    const std::size_t skipped = tail < entry ? tail : 0;
    if (skipped + entry > free)
        return false;
    if (skipped > 0) {
        // Too short a tail for a record says the same without a mark.
        if (tail >= RecordSize) {
            DatagramRecord mark;
            mark.length = WrapMark;
            std::memcpy(storage + offset, &mark, RecordSize);
        }
        offset = 0;
    }
    DatagramRecord stored = record;
    stored.length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(storage + offset, &stored, RecordSize);
    std::memcpy(storage + offset + RecordSize, payload.data(), payload.size());
    // Release: the entry is in place before the consumer can see it.
    writePosition.store(write + skipped + entry, std::memory_order_release);
    return true;
}

std::size_t RecordBuffer::pending() const
{
    return writePosition.load(std::memory_order_acquire) -
           readPosition.load(std::memory_order_relaxed);
}

std::size_t RecordBuffer::used() const
{
    // The read position first: the write position read after it is never behind it.
    const std::uint64_t read = readPosition.load(std::memory_order_acquire);
    return writePosition.load(std::memory_order_acquire) - read;
}

std::size_t RecordBuffer::take(std::size_t maxBytes, std::vector<Datagram> &out) const
{
    const std::uint64_t read = readPosition.load(std::memory_order_relaxed);
    const std::uint64_t write = writePosition.load(std::memory_order_acquire);
    std::uint64_t position = read;
    bool tookOne = false;
    while (position < write) {
        const std::size_t offset = position % size;
        const std::size_t tail = size - offset;
        DatagramRecord record;
        if (tail >= RecordSize)
            std::memcpy(&record, storage + offset, RecordSize);
        if (tail < RecordSize || record.length == WrapMark) {
            position += tail;
            continue;
        }
        const std::size_t entry = RecordSize + Aligned(record.length);
        if (tookOne && position + entry - read > maxBytes)
            break;
        out.push_back({record, {storage + offset + RecordSize, record.length}});
        tookOne = true;
        position += entry;
    }
    return static_cast<std::size_t>(position - read);
}

void RecordBuffer::consume(std::size_t bytes)
{
    readPosition.store(readPosition.load(std::memory_order_relaxed) + bytes,
                       std::memory_order_release);
}

} // namespace halvorn
