// What a timing benchmark runs beside itself: with --load, one busy thread
// per core at normal priority (each a child process of its own, so that the
// benchmark's own CPU figures leave them out), started before the
// measurement and stopped after it, so that the figure shows what the card
// gets on a machine whose every core is taken. Also says, in one line on
// standard error, when the time-critical threads could not have real-time
// scheduling. Construct it before any thread is started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "bench/bench_report.h"

namespace bench {

class MachineLoad {
public:
    // `program` names the benchmark in the warning line.
    MachineLoad(const Args& args, const char* program);
    ~MachineLoad();
    MachineLoad(const MachineLoad&) = delete;
    MachineLoad& operator=(const MachineLoad&) = delete;

    bool On() const { return !busy_.empty(); }
    // The figures' file name: `name`, or `name`_loaded under load.
    std::string Named(const std::string& name) const { return On() ? name + "_loaded" : name; }
    // A note for the figures: the load run beside them and the scheduling.
    std::string Describe() const;

private:
    std::vector<pid_t> busy_;
    bool realTime_ = false;
};

}  // namespace bench
