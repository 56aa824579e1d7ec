#pragma once

#include "net/datagram.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvorn {

// Datagrams on their way from the receiving thread to the writing thread: a ring with one producer
// and one consumer, so neither ever waits for the other. Each datagram is stored as its record
// followed by its payload, in one piece, so the writer can hand payloads on without copying.
class RecordBuffer
{
public:
    // Takes its memory at once, so that receiving never waits for the system to supply a page.
    // The capacity is rounded up to a multiple of 8 bytes.
    explicit RecordBuffer(std::size_t capacity);
    ~RecordBuffer();
    RecordBuffer(const RecordBuffer &) = delete;
    RecordBuffer &operator=(const RecordBuffer &) = delete;

    std::size_t capacity() const { return size; }

    // Producer: appends the datagram whole and returns true, or returns false and stores nothing
    // when it does not fit. Never blocks. record.length is set from the payload.
    bool push(const DatagramRecord &record, std::span<const char> payload);

    // Consumer: how many bytes of the ring are in use (records, payloads and padding).
    std::size_t pending() const;
    // Any thread: the same, as it was at some moment during the call.
    std::size_t used() const;
    // Consumer: appends to out the oldest waiting datagrams, as long as they take at most
    // maxBytes of the ring (at least one, if any waits). Returns the ring bytes they take, to be
    // handed to consume() once they are written; the payloads stay valid until then.
    std::size_t take(std::size_t maxBytes, std::vector<Datagram> &out) const;
    // Consumer: releases bytes that take() returned.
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
