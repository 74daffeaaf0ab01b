// A thread's account of its time: not kept by this backend.
#include "platform/host.h"

namespace plat {
namespace host {

ThreadTimes CurrentThreadTimes() { return ThreadTimes{}; }
uint64_t CurrentThreadId() { return 0; }
void NameCurrentThread(const char*) {}
SchedulerView ThreadSchedulerView(uint64_t, bool) { return SchedulerView{}; }

}  // namespace host
}  // namespace plat
