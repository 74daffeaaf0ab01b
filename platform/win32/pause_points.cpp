// Pause points are a seam of the host backend's tests: nothing here.
#include "platform/platform.h"

namespace plat {

void PausePoint(const char*) {}

}  // namespace plat
