// The scheduler's choices from a seed: a splitmix64 generator, and the two
// strategies. Random takes, at every point with a choice, one of the allowed
// choices uniformly (time may run on at one point in kAdvanceOdds). PCT
// (Burckhardt et al., ASPLOS 2010) gives each task a random rank, runs the
// highest-ranked ready task of the urgent level without switching, and at
// d-1 steps drawn uniformly from the expected run length lowers the running
// task below every other.
#include <algorithm>

#include "platform/deterministic/kernel.h"

namespace plat {
namespace det {

constexpr uint64_t kAdvanceOdds = 64;

uint64_t Strategist::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void Strategist::Begin(const RunOptions& options) {
    options_ = options;
    state_ = options.seed;
    changePoints_.clear();
    const uint32_t depth = std::max<uint32_t>(options.pctDepth, 1);
    const uint64_t length = std::max<uint64_t>(options.pctSteps, 1);
    if (options.strategy == Strategy::Pct) {
        for (uint32_t i = 1; i < depth; ++i) changePoints_.push_back(1 + Next() % length);
        std::sort(changePoints_.begin(), changePoints_.end());
    }
    // Lowered ranks count down from the depth; every first rank is above.
    lowered_ = depth;
    nextRank_ = 0;
}

uint64_t Strategist::NewTaskRank() {
    // Distinct, random, and above every lowered rank.
    return (Next() | (1ull << 62)) + (++nextRank_);
}

bool Strategist::ChangePoint(uint64_t step) {
    return std::binary_search(changePoints_.begin(), changePoints_.end(), step);
}

uint64_t Strategist::LoweredRank() { return lowered_ > 0 ? lowered_-- : 0; }

Choice Strategist::Decide(const Choices& choices, uint64_t, bool* decided) {
    Choice allowed[3] = {Choice::Continue, Choice::Continue, Choice::Continue};
    uint32_t count = 1;
    if (choices.canYield) allowed[count++] = Choice::Yield;
    // Time runs on at a point once in kAdvanceOdds: each jump is the running
    // task stalled there until the next due time, and a stall at every other
    // point would make the interrupt service miss nearly every buffer.
    if (choices.canAdvance && Next() % kAdvanceOdds == 0) allowed[count++] = Choice::Advance;
    *decided = count > 1;
    if (count == 1) return Choice::Continue;
    return allowed[Next() % count];
}

}  // namespace det
}  // namespace plat
