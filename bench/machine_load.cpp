#include "bench/machine_load.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host.h"

namespace bench {

MachineLoad::MachineLoad(const Args& args, const char* program) {
    realTime_ = !plat::host::WarnIfRealTimeRefused(program);
    if (!args.Flag("--load")) return;
    const unsigned cores = ThisMachine().cores;
    for (unsigned i = 0; i < cores; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            for (volatile unsigned spin = 0;; spin = spin + 1) {
            }
        }
        if (child > 0) busy_.push_back(child);
    }
}

MachineLoad::~MachineLoad() {
    for (const pid_t child : busy_) kill(child, SIGKILL);
    for (const pid_t child : busy_) waitpid(child, nullptr, 0);
}

std::string MachineLoad::Describe() const {
    std::string text = On() ? "loaded: " + std::to_string(busy_.size()) + " busy processes at normal priority beside it"
                            : "quiet: no load of its own beside it";
    text += realTime_ ? "; time-critical threads SCHED_FIFO" : "; real-time scheduling refused";
    return text;
}

}  // namespace bench
