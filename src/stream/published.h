#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <type_traits>

namespace halvorn {

// A small set of figures one thread writes now and then and any thread reads whole, without
// either ever waiting for a lock: a sequence count around the figures, kept as atomic words.
// A reader that overlaps a write reads again; the writer never waits.
template <typename Figures> class Published
{
    static_assert(std::is_trivially_copyable_v<Figures> && sizeof(Figures) % 8 == 0,
                  "published figures are copied as 64-bit words");
    static constexpr std::size_t Words = sizeof(Figures) / 8;

public:
    Published() { store(Figures{}); }

    // One writing thread only.
    void store(const Figures &figures)
    {
        const auto copy = std::bit_cast<std::array<std::uint64_t, Words>>(figures);
        const std::uint64_t start = sequence.load(std::memory_order_relaxed);
        // Odd while the words change; the fence keeps the words' stores after it.
        sequence.store(start + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < Words; ++i)
            words[i].store(copy[i], std::memory_order_relaxed);
        sequence.store(start + 2, std::memory_order_release);
    }

    // Any thread.
    Figures load() const
    {
        std::array<std::uint64_t, Words> copy;
        for (;;) {
            const std::uint64_t before = sequence.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < Words; ++i)
                copy[i] = words[i].load(std::memory_order_relaxed);
            // The words' loads stay before the second look at the count.
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && sequence.load(std::memory_order_relaxed) == before)
                break;
        }
        return std::bit_cast<Figures>(copy);
    }

private:
    std::atomic<std::uint64_t> sequence{0};
    std::array<std::atomic<std::uint64_t>, Words> words{};
};

} // namespace halvorn
