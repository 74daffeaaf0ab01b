#include "tools/btcard/stack_priority.h"

#include "platform/constants.h"
#include "platform/platform.h"

namespace btcard {

void RunAsStackThread() { plat::SetThreadPriority(plat::GetCurrentThread(), tools::kStackThreadPriority); }

}  // namespace btcard
