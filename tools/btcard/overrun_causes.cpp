#include "tools/btcard/overrun_causes.h"

#include <cstdint>
#include <map>
#include <utility>

namespace btcard {

namespace {

// Overruns and bytes by cause, in the causes' order.
std::map<sim::OverrunCause, std::pair<uint64_t, uint64_t>> ByCause(const std::vector<sim::OverrunRecord>& overruns) {
    std::map<sim::OverrunCause, std::pair<uint64_t, uint64_t>> causes;
    for (const sim::OverrunRecord& r : overruns) {
        causes[r.cause].first += 1;
        causes[r.cause].second += r.bytes;
    }
    return causes;
}

}  // namespace

std::string OverrunCausesText(const std::vector<sim::OverrunRecord>& overruns) {
    std::string out;
    for (const auto& cause : ByCause(overruns)) {
        if (!out.empty()) out += ", ";
        out += std::string(sim::OverrunCauseName(cause.first)) + " " + std::to_string(cause.second.first) + " (" +
               std::to_string(cause.second.second) + " B)";
    }
    return out.empty() ? "none" : out;
}

std::string OverrunCausesJson(const std::vector<sim::OverrunRecord>& overruns) {
    std::string out = "{";
    for (const auto& cause : ByCause(overruns)) {
        if (out.size() > 1) out += ", ";
        out += "\"" + std::string(sim::OverrunCauseName(cause.first)) +
               "\": {\"overruns\": " + std::to_string(cause.second.first) +
               ", \"bytes\": " + std::to_string(cause.second.second) + "}";
    }
    return out + "}";
}

}  // namespace btcard
