#include "capture/recordbuffer.h"

#include <algorithm>
#include <cstring>

namespace halvorn {

RecordBuffer::RecordBuffer(std::size_t capacity) : size(capacity), storage(new char[capacity]) {}

bool RecordBuffer::push(std::span<const char> payload)
{
    const std::uint64_t write = writePosition.load(std::memory_order_relaxed);
    // Acquire: the consumer has finished reading the bytes it released.
    const std::uint64_t read = readPosition.load(std::memory_order_acquire);
    if (payload.size() > size - (write - read))
        return false;
    const std::size_t offset = write % size;
    const std::size_t first = std::min(payload.size(), size - offset);
    std::memcpy(storage.get() + offset, payload.data(), first);
    std::memcpy(storage.get(), payload.data() + first, payload.size() - first);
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
    parts[0] = {storage.get() + offset, first};
    if (first == available)
        return 1;
    parts[1] = {storage.get(), available - first};
    return 2;
}

void RecordBuffer::consume(std::size_t bytes)
{
    readPosition.store(readPosition.load(std::memory_order_relaxed) + bytes,
                       std::memory_order_release);
}

} // namespace halvorn
