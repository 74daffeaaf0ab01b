// Pause points: on the platform itself no test holds a thread, so passing
// one does nothing.
#include "platform/platform.h"

namespace plat {

void PassPausePoint(PausePoint) {}

}  // namespace plat
