#include "capture/scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace halvorn {

namespace {

// The thread's scheduling as sched_setattr(2) takes it; glibc has no wrapper for it.
struct SchedulingAttributes
{
    std::uint32_t size = sizeof(SchedulingAttributes);
    std::uint32_t policy = 0;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    std::uint64_t runtime = 0;
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
};

} // namespace

void ScheduleThisThread(std::uint32_t policy, int niceAdded, std::uint64_t sliceNs)
{
    errno = 0;
    const int processNice = getpriority(PRIO_PROCESS, 0);
    SchedulingAttributes attributes;
    attributes.policy = policy;
    attributes.nice = (errno == 0 ? processNice : 0) + niceAdded;
    attributes.runtime = sliceNs;
    if (syscall(SYS_sched_setattr, 0, &attributes, 0) != 0 && sliceNs != 0) {
        // An older kernel refuses a slice for this policy: keep the rest.
        attributes.runtime = 0;
        (void)syscall(SYS_sched_setattr, 0, &attributes, 0);
    }
}

} // namespace halvorn
