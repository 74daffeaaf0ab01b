// The calling thread's own account of its time: not kept by this backend.
#include "platform/host.h"

namespace plat {
namespace host {

ThreadTimes CurrentThreadTimes() { return ThreadTimes{}; }

}  // namespace host
}  // namespace plat
