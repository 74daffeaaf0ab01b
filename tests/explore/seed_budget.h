// The seeds an exploration runs, as the environment asks:
//   BTCARD_EXPLORE_SEED=N       replays seed N alone and prints its hash;
//   BTCARD_EXPLORE_SECONDS=S    runs seeds for S seconds;
//   BTCARD_EXPLORE_FIRST_SEED=F the first seed (1);
// otherwise `budget` seeds from the first.
#pragma once

#include <cstdint>
#include <functional>

namespace explore {

// Runs the seeds through `runSeed` (which returns the run's hash) and
// returns the number run.
uint64_t ExploreSeeds(const char* name, uint64_t budget, const std::function<uint64_t(uint64_t seed)>& runSeed);

// A number from the environment, or `fallback` when it is not set.
uint64_t EnvironmentNumber(const char* name, uint64_t fallback);

}  // namespace explore
