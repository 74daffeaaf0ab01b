#!/usr/bin/env bash
# Builds the libFuzzer tree (clang, ASan and UBSan) and runs each fuzz target
# for a set time, starting from its seed corpus and the inputs that once
# found a fault; reports executions and executions per second per target.
#
#   tests/fuzz/run-fuzzers.sh [SECONDS] [TARGET...]
#
# FUZZ_TREE (default build-fuzz), FUZZ_JOBS (parallel fuzzing processes per
# target, default 1: libFuzzer's -jobs with as many -workers, each a process
# that fuzzes for the whole time and takes up what the others add to the
# shared corpus; its log is fuzz-<n>.log), FUZZ_WORK (the growing corpora and
# any crash inputs; default <tree>/fuzz-work). A crash, hang, leak or
# sanitizer report stops that target, leaves the input in FUZZ_WORK and
# makes the script fail; keep such an input in regressions/<target>/ once
# the fault is mended.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
SECONDS_EACH="${1:-60}"
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then TARGETS=(fuzz_control_entry fuzz_card_side fuzz_byte_stream fuzz_read_write); fi
TREE="$ROOT/${FUZZ_TREE:-build-fuzz}"
JOBS="${FUZZ_JOBS:-1}"
WORK="${FUZZ_WORK:-$TREE/fuzz-work}"
mkdir -p "$WORK" && WORK="$(cd "$WORK" && pwd)"  # the fuzzers run from inside it
BUILD_JOBS="${BUILD_JOBS:-$(nproc)}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if ! CC=clang CXX=clang++ cmake -S "$ROOT" -B "$TREE" -DBTCARD_SANITIZE=address >"$TREE.configure.log" 2>&1; then
  cat "$TREE.configure.log"; exit 1
fi
if ! cmake --build "$TREE" -j "$BUILD_JOBS" --target "${TARGETS[@]}" >"$TREE.build.log" 2>&1; then
  tail -n 60 "$TREE.build.log"; exit 1
fi

failed=()
printf '%-20s %8s %12s %10s\n' target seconds executions "exec/s"
for target in "${TARGETS[@]}"; do
  corpus="$WORK/$target/corpus"
  artifacts="$WORK/$target/artifacts/"
  mkdir -p "$corpus" "$artifacts"
  seeds=("$ROOT/tests/fuzz/corpus/$target")
  if [ -d "$ROOT/tests/fuzz/regressions/$target" ]; then seeds+=("$ROOT/tests/fuzz/regressions/$target"); fi
  log="$WORK/$target/fuzz.log"
  options=(-max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$artifacts")
  # Not fork mode: its jobs start again every few seconds, each with a run
  # of its share of the corpus first; -jobs workers fuzz throughout.
  if [ "$JOBS" -gt 1 ]; then options+=(-jobs="$JOBS" -workers="$JOBS"); fi
  rm -f "$WORK/$target"/fuzz-*.log
  start=$(date +%s)
  (cd "$WORK/$target" && "$TREE/bin/$target" "${options[@]}" "$corpus" "${seeds[@]}") >"$log" 2>&1
  status=$?
  elapsed=$(( $(date +%s) - start ))
  if [ "$JOBS" -gt 1 ]; then
    # Each worker's final statistics are in its own log.
    runs=$(cat "$WORK/$target"/fuzz-*.log 2>/dev/null | grep -oE 'stat::number_of_executed_units: *[0-9]+' |
           grep -oE '[0-9]+$' | awk '{ s += $1 } END { print s + 0 }')
    cat "$WORK/$target"/fuzz-*.log >>"$log" 2>/dev/null
  else
    runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -n 1)
  fi
  runs="${runs:-0}"
  rate=$(( elapsed > 0 ? runs / elapsed : runs ))
  printf '%-20s %8d %12d %10d\n' "$target" "$elapsed" "$runs" "$rate"
  if [ $status -ne 0 ] || ls "$artifacts" | grep -q .; then
    echo "  $target FAILED (status $status); input and log: $artifacts, $log"
    grep -E "ERROR|SUMMARY|fuzz:" "$log" | head -n 5 | sed 's/^/  /'
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets ran clean"
