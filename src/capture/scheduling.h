#pragma once

#include <cstdint>

namespace halvorn {

// How long the receiving thread may run before the scheduler weighs others: short, so that when a
// datagram wakes it the scheduler gives it the core at once rather than at the end of another
// thread's turn. The socket's queue may hold only a millisecond of a fast stream.
inline constexpr std::uint64_t ShortSliceNs = 100 * 1000;

// Sets the calling thread's policy (SCHED_NORMAL, SCHED_BATCH), its niceness relative to the
// process's (a program started with nice keeps it) and, with a scheduler that takes it, its slice
// (0: the system's default). Where the system refuses, the thread keeps running as it was: a
// matter of timing only.
void ScheduleThisThread(std::uint32_t policy, int niceAdded, std::uint64_t sliceNs);

} // namespace halvorn
