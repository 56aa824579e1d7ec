#include "capture/recordbuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace halvorn {

namespace {

// Large pages, where the system offers them, make far fewer faults when the ring is first filled.
constexpr std::size_t LargePage = 2u << 20;

} // namespace

RecordBuffer::RecordBuffer(std::size_t capacity)
    : size(capacity), mappedSize((capacity + LargePage - 1) / LargePage * LargePage)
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

bool RecordBuffer::push(std::span<const char> payload)
{
    const std::uint64_t write = writePosition.load(std::memory_order_relaxed);
    // Acquire: the consumer has finished reading the bytes it released.
    const std::uint64_t read = readPosition.load(std::memory_order_acquire);
    if (payload.size() > size - (write - read))
        return false;
    const std::size_t offset = write % size;
    const std::size_t first = std::min(payload.size(), size - offset);
    std::memcpy(storage + offset, payload.data(), first);
    std::memcpy(storage, payload.data() + first, payload.size() - first);
    // Release: the bytes are in place before the consumer can see them.
    writePosition.store(write + payload.size(), std::memory_order_release);
    return true;
}

std::size_t RecordBuffer::pending() const
{
    return writePosition.load(std::memory_order_acquire) -
           readPosition.load(std::memory_order_relaxed);
}

int RecordBuffer::peek(std::size_t maxBytes, iovec parts[2]) const
{
    const std::uint64_t read = readPosition.load(std::memory_order_relaxed);
    const std::size_t available =
        std::min<std::size_t>(writePosition.load(std::memory_order_acquire) - read, maxBytes);
    if (available == 0)
        return 0;
    const std::size_t offset = read % size;
    const std::size_t first = std::min(available, size - offset);
    parts[0] = {storage + offset, first};
    if (first == available)
        return 1;
    parts[1] = {storage, available - first};
    return 2;
}

void RecordBuffer::consume(std::size_t bytes)
{
    readPosition.store(readPosition.load(std::memory_order_relaxed) + bytes,
                       std::memory_order_release);
}

} // namespace halvorn
