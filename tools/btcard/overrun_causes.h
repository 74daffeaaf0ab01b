// The card model's account of each overrun, for the console's stats, the
// run's overrun line and the demo's JSON: who was late and by how much.
#pragma once

#include <string>
#include <vector>

#include "sim/card.h"

namespace btcard {

// "dispatch 1 (12 B), service 2 (40 B)"; "none" without overruns.
std::string OverrunCausesText(const std::vector<sim::OverrunRecord>& overruns);
// {"dispatch": {"overruns": 1, "bytes": 12}, ...}
std::string OverrunCausesJson(const std::vector<sim::OverrunRecord>& overruns);

}  // namespace btcard
