#!/usr/bin/env bash
# Builds and runs the whole suite in three native trees: plain,
# AddressSanitizer with UBSan, and ThreadSanitizer; then in three cross trees:
# the Win32 builds (mingw-w64, 64- and 32-bit) run under Wine, and the ARMv5TE
# build run under qemu-arm (docs/ports.md says what each proves); and the
# driver core alone for ARMv4, a compile and a disassembly check. Without
# Wine's 32-bit loader the 32-bit tree is built but not run. Every tree runs even when an
# earlier one fails; the script fails when any of them failed.
# Between them, a short run of each fuzzer in the libFuzzer tree (build-fuzz).
# BTCARD_CROSS=0 leaves the cross trees out; BTCARD_TREES="build-wine"
# runs only the trees named. Each tree's settings are its configure preset
# in CMakePresets.json, of the tree's own name.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"
# Tests that wait on the driver's own time-outs mostly sleep: run more of them
# at once than there are cores.
CTEST_JOBS="${CTEST_JOBS:-$(( JOBS * 2 > 8 ? JOBS * 2 : 8 ))}"
# The tests that keep most of a processor busy at the time-critical priority
# (cmake/real_time_load.cmake) run no more of them at once than there are
# cores but one, at least one: the rest of the suite keeps a processor.
REALTIME_SLOTS="$(( JOBS > 1 ? JOBS - 1 : 1 ))"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

failed=()
# step LABEL LOG COMMAND...: runs a step of a tree, its output into LOG (or
# to the terminal when LOG is -), and says in one line how it went, how
# long it took and, when it failed, where its log is.
step() {
  local label="$1" log="$2" start=$SECONDS status=0
  shift 2
  if [ "$log" = "-" ]; then "$@" || status=$?; else "$@" >"$log" 2>&1 || status=$?; fi
  if [ "$status" -eq 0 ]; then
    echo "$label: ok ($(( SECONDS - start )) s)"
    return 0
  fi
  local where=""
  if [ "$log" != "-" ]; then where="; the log: $log"; fi
  echo "$label: FAILED after $(( SECONDS - start )) s$where"
  return "$status"
}

# run_tree NAME: configures the tree by its preset, builds it and runs its
# tests.
run_tree() {
  local name="$1"
  local dir="$ROOT/$name"
  echo "==== $name ===="
  if ! step "$name: configure" "$dir.configure.log" cmake -S "$ROOT" --preset "$name"; then
    cat "$dir.configure.log"; failed+=("$name: configure"); return
  fi
  if ! step "$name: build" "$dir.build.log" cmake --build "$dir" -j "$JOBS"; then
    tail -n 80 "$dir.build.log"; failed+=("$name: build"); return
  fi
  # The Win32 tree's programs run in a Wine prefix of their own, with one
  # Wine server kept up for the whole run.
  local wine=""
  if [ "$name" = "build-wine32" ] && ! "$ROOT/scripts/wine-run.sh" --has-32-bit; then
    echo "$name: built; not run (no 32-bit Wine loader: install Debian's wine32)"
    return
  fi
  if [ "${name#build-wine}" != "$name" ]; then
    wine="$ROOT/scripts/wine-run.sh $dir/wineprefix"
    if ! $wine --prepare; then failed+=("$name: wine"); return; fi
  fi
  # The processors the time-critical loads may take, as ctest's resources.
  local resources="$dir/realtime-processors.json"
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"realtime_processors": [{"id": "0", "slots": %d}]}]}\n' \
    "$REALTIME_SLOTS" >"$resources"
  # ctest shows its progress itself; its full log is ctest's own.
  if ! step "$name: tests" - ctest --test-dir "$dir" -j "$CTEST_JOBS" --resource-spec-file "$resources" \
      --output-on-failure --timeout 600; then
    echo "$name: the tests' log: $dir/Testing/Temporary/LastTest.log"
    failed+=("$name: tests")
  fi
  if [ -n "$wine" ]; then $wine --finish; fi
}

# run_fuzz_tree: a short run of each fuzz target in the libFuzzer tree (clang,
# ASan and UBSan; the other trees replay the seed corpora and the inputs that
# once found a fault). BTCARD_FUZZ_SECONDS sets the time per target.
run_fuzz_tree() {
  echo "==== build-fuzz (libFuzzer, ${BTCARD_FUZZ_SECONDS:-20} s per target) ===="
  if ! FUZZ_TREE=build-fuzz BUILD_JOBS="$JOBS" step "build-fuzz: fuzzers" - \
      bash "$ROOT/tests/fuzz/run-fuzzers.sh" "${BTCARD_FUZZ_SECONDS:-20}"; then
    failed+=("build-fuzz: fuzzers")
  fi
}

# BTCARD_TREES picks trees by name (default: all eight).
TREES="${BTCARD_TREES:-build build-asan build-tsan build-fuzz build-wine build-wine32 build-arm build-armv4}"
if [ "${BTCARD_CROSS:-1}" = "0" ]; then
  TREES="${TREES//build-wine32/}"; TREES="${TREES//build-wine/}"
  TREES="${TREES//build-armv4/}"; TREES="${TREES//build-arm/}"
fi

mkdir -p "$ROOT"
# The seven trees with their Wine prefixes take about 6 GB. A disk that fills
# part-way shows up as configure steps, Wine start-ups and ctest logs failing
# for no reason of their own: say so first.
free_kb="$(df -Pk "$ROOT" | awk 'NR == 2 { print $4 }')"
if [ -n "$free_kb" ] && [ "$free_kb" -lt $(( 8 * 1024 * 1024 )) ]; then
  echo "warning: $(( free_kb / 1024 )) MB free on the disk of $ROOT; the whole suite needs about 6 GB" >&2
fi
for tree in $TREES; do
  case "$tree" in
    build | build-asan) run_tree "$tree" ;;
    # ThreadSanitizer slows every program several times over and keeps it
    # on the processor: the paced card links, the Ericsson switch's 100 ms
    # wait for its rate command to leave the card and the benchmarks' smoke
    # runs keep real time only with a core each.
    build-tsan) CTEST_JOBS="$JOBS" run_tree build-tsan ;;
    build-fuzz) run_fuzz_tree ;;
    # Under Wine nothing runs at real-time priority, and the Ericsson switch
    # waits 100 ms for its rate command to leave the card (and 1000 ms for
    # the module's answer): two programs more than cores at the most.
    build-wine | build-wine32) CTEST_JOBS="$(( JOBS + 2 ))" run_tree "$tree" ;;
    # qemu runs each program on one core: no more of them at once than cores.
    build-arm) CTEST_JOBS="$JOBS" run_tree build-arm ;;
    # The core's libraries and their checks only: nothing runs under qemu.
    build-armv4) run_tree build-armv4 ;;
    *) echo "unknown tree $tree"; failed+=("$tree: unknown") ;;
  esac
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all builds passed"
