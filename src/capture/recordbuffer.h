#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvorn {

// Bytes on their way from the receiving thread to the writing thread: a ring with one producer
// and one consumer, so neither ever waits for the other. Payloads are stored back to back, exactly
// as they go into the file.
class RecordBuffer
{
public:
    // Takes its memory at once, so that receiving never waits for the system to supply a page.
    explicit RecordBuffer(std::size_t capacity);
    ~RecordBuffer();
    RecordBuffer(const RecordBuffer &) = delete;
    RecordBuffer &operator=(const RecordBuffer &) = delete;

    std::size_t capacity() const { return size; }

    // Producer: appends the payload whole and returns true, or returns false and stores nothing
    // when it does not fit. Never blocks.
    bool push(std::span<const char> payload);

    // Consumer: how many bytes are waiting.
    std::size_t pending() const;
    // Consumer: up to maxBytes of the waiting bytes, oldest first, as one or two parts (two when
    // they wrap around the end of the ring). Returns the number of parts.
    int peek(std::size_t maxBytes, iovec parts[2]) const;
    // Consumer: releases the oldest bytes once they are written.
    void consume(std::size_t bytes);

private:
    std::size_t size;
    std::size_t mappedSize;
    char *storage;
    // Positions count bytes since the start and only grow; each is written by one side only.
    alignas(64) std::atomic<std::uint64_t> writePosition{0};
    alignas(64) std::atomic<std::uint64_t> readPosition{0};
};

} // namespace halvorn
