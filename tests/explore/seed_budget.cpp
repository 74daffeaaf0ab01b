#include "tests/explore/seed_budget.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace explore {

uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

uint64_t ExploreSeeds(const char* name, uint64_t budget, const std::function<uint64_t(uint64_t seed)>& runSeed) {
    const uint64_t only = EnvironmentNumber("BTCARD_EXPLORE_SEED", 0);
    if (only != 0) {
        const uint64_t hash = runSeed(only);
        std::printf("%s: seed %" PRIu64 " hash %016" PRIx64 "\n", name, only, hash);
        return 1;
    }
    const uint64_t seconds = EnvironmentNumber("BTCARD_EXPLORE_SECONDS", 0);
    const uint64_t first = EnvironmentNumber("BTCARD_EXPLORE_FIRST_SEED", 1);
    const auto start = std::chrono::steady_clock::now();
    uint64_t seed = first;
    for (;; ++seed) {
        if (seconds == 0 && seed >= first + budget) break;
        if (seconds != 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
        runSeed(seed);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: seeds %" PRIu64 " to %" PRIu64 " explored in %.2f s\n", name, first, seed - 1, elapsed);
    return seed - first;
}

}  // namespace explore
