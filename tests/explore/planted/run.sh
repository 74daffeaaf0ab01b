#!/bin/bash
# Puts one planted fault back, builds the exploration in the plain tree and
# runs the seeds `make test` runs, then takes the fault out again.
#   tests/explore/planted/run.sh tests/explore/planted/b_read_outside_exclusion.patch [build]
set -u
patch=$1
tree=${2:-build}
cd "$(dirname "$0")/../../.."
git apply "$patch" || exit 2
# Out again, and the program built without it.
trap 'git apply -R "$patch" && cmake --build "$tree" -j4 --target exploration_test >/dev/null' EXIT
cmake --build "$tree" -j4 --target exploration_test >/dev/null || exit 2
start=$(date +%s.%N)
"$tree"/bin/exploration_test --gtest_filter='Scenarios/*' 2>&1 | grep -E "deterministic run failed|race|seed [0-9]+, strategy|explored in|^  (first|second|replay)|FAILED  \]|PASSED" | head -40
end=$(date +%s.%N)
echo "wall: $(echo "$end - $start" | bc) s"
