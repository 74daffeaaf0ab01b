#!/usr/bin/env bash
# Builds and runs the whole suite in three trees: plain, AddressSanitizer with
# UBSan, and ThreadSanitizer. Every tree runs even when an earlier one fails;
# the script fails when any of them failed.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
# Tests that wait on the driver's own time-outs mostly sleep: run more of them
# at once than there are cores.
CTEST_JOBS="${CTEST_JOBS:-$(( JOBS * 2 > 8 ? JOBS * 2 : 8 ))}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

failed=()
run_tree() {
  local name="$1" sanitize="$2"
  local dir="$ROOT/$name"
  echo "==== $name (sanitizer: $sanitize) ===="
  if ! cmake -S "$ROOT" -B "$dir" -DBTCARD_SANITIZE="$sanitize" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed+=("$name: configure"); return
  fi
  if ! cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1; then
    tail -n 80 "$dir.build.log"; failed+=("$name: build"); return
  fi
  if ! ctest --test-dir "$dir" -j "$CTEST_JOBS" --output-on-failure --timeout 600; then
    failed+=("$name: tests")
  fi
}

mkdir -p "$ROOT"
run_tree build none
run_tree build-asan address
run_tree build-tsan thread

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all three builds passed"
