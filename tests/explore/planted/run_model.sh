#!/bin/bash
# Puts one planted fault back, builds the exploration of the driver on the
# card model in the plain tree, runs the seeds `make test` runs (or, with
# BTCARD_EXPLORE_SECONDS set, more), then takes the fault out again.
#   tests/explore/planted/run_model.sh tests/explore/planted/a_two_opens_without_atomic_claim.patch [filter] [build]
set -u
patch=$1
filter=${2:-*}
tree=${3:-build}
cd "$(dirname "$0")/../../.."
git apply "$patch" || exit 2
trap 'git apply -R "$patch" && cmake --build "$tree" -j4 --target model_exploration_test >/dev/null' EXIT
cmake --build "$tree" -j4 --target model_exploration_test >/dev/null || exit 2
start=$(date +%s.%N)
"$tree"/bin/model_exploration_test --gtest_filter="$filter" 2>&1 |
    grep -E "deterministic run failed|seed [0-9]+, strategy|explored in|^  replay|FAILED  \]|PASSED" | head -40
end=$(date +%s.%N)
echo "wall: $(echo "$end - $start" | bc) s"
