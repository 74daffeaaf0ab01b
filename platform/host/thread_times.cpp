// The calling thread's processor time and context switches, from the
// kernel's per-thread accounts.
#include <sys/resource.h>
#include <time.h>

#include "platform/host.h"

namespace plat {
namespace host {

ThreadTimes CurrentThreadTimes() {
    ThreadTimes times;
    timespec cpu{};
    rusage usage{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0 || getrusage(RUSAGE_THREAD, &usage) != 0) return times;
    times.known = true;
    times.cpuNanoseconds = static_cast<uint64_t>(cpu.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(cpu.tv_nsec);
    times.voluntarySwitches = static_cast<uint64_t>(usage.ru_nvcsw);
    times.involuntarySwitches = static_cast<uint64_t>(usage.ru_nivcsw);
    return times;
}

}  // namespace host
}  // namespace plat
