#include "bench/overrun_breakdown.h"

#include <chrono>
#include <map>
#include <utility>

namespace bench {

namespace {
// Every overrun of a run is noted, up to this many.
constexpr int kNotesAtMost = 60;
}  // namespace

uint64_t WallMicrosecondsNow() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void AddOverrunBreakdown(Figures& figures, const std::string& prefix, const sim::Card& card,
                         uint64_t sinceMicroseconds) {
    std::map<std::string, std::pair<uint64_t, uint64_t>> byCause;  // overruns, bytes
    int noted = 0;
    for (const sim::OverrunRecord& r : card.Overruns()) {
        if (r.atMicroseconds < sinceMicroseconds) continue;
        auto& entry = byCause[sim::OverrunCauseName(r.cause)];
        entry.first += 1;
        entry.second += r.bytes;
        if (noted++ < kNotesAtMost) figures.Note(prefix + "overrun: " + sim::DescribeOverrun(r));
    }
    for (const auto& cause : byCause) {
        figures.Add(prefix + "overruns laid to " + cause.first, static_cast<double>(cause.second.first), "");
        figures.Add(prefix + "bytes lost laid to " + cause.first, static_cast<double>(cause.second.second), "bytes");
    }
    figures.Add(prefix + "times the card's stop level held the module off",
                static_cast<double>(card.Counters().stopLevelHolds), "");
}

}  // namespace bench
