// The host hooks for real-time scheduling, as far as the Win32 backend has
// them: Windows' own scheduler boosts the holder of a lock a thread waits
// for, so a mutex needs nothing more here.
#include "platform/host.h"

namespace plat {
namespace host {

void MakePriorityInheriting(std::mutex&) {}

}  // namespace host
}  // namespace plat
