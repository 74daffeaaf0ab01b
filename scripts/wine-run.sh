#!/usr/bin/env bash
# Runs a Windows program of the mingw-w64 build under Wine, headless, in a
# private prefix:
#
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]   run a program (ctest's emulator)
#   wine-run.sh PREFIX --prepare                make the prefix, start a server
#   wine-run.sh PREFIX --finish                 stop the prefix's server
#   wine-run.sh --has-32-bit                    succeeds when 32-bit programs can run
#
# The prefix is made once, under a lock, so that tests started in parallel do
# not race to create it. --prepare also keeps one Wine server running for the
# prefix, so that each test program starts in a fraction of a second.
set -euo pipefail

if [ "${1:-}" = "--has-32-bit" ]; then
  # Wine's 32-bit loader (Debian's wine32) beside the 64-bit one.
  [ -x "${BTCARD_WINE32:-/usr/lib/wine/wine}" ]
  exit
fi

prefix="$1"
shift

WINE="${BTCARD_WINE:-}"
if [ -z "$WINE" ]; then
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then WINE="$candidate"; break; fi
  done
fi
if [ -z "$WINE" ]; then
  echo "wine-run: no wine64 loader found (install the wine64 package)" >&2
  exit 127
fi
WINESERVER="$(dirname "$WINE")/wineserver"
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver || echo wineserver)"

export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
# Each test program keeps HKEY_LOCAL_MACHINE to itself (platform/win32/registry.cpp),
# so that programs running at once do not share the device keys.
export BTCARD_PRIVATE_REGISTRY="${BTCARD_PRIVATE_REGISTRY:-1}"
# No Mono or Gecko installers, no display: Wine runs console programs only.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY

make_prefix() {
  [ -f "$prefix/system.reg" ] && return 0
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      "$WINE" wineboot --init >/dev/null 2>&1 || true
      "$WINESERVER" -w 2>/dev/null || true
    fi
  ) 9>"$prefix.lock"
}

case "${1:-}" in
  --prepare)
    make_prefix
    "$WINESERVER" -p 2>/dev/null || true
    # The first program of a server starts its services; later ones are quick.
    "$WINE" cmd.exe /c exit >/dev/null 2>&1 || true
    exit 0
    ;;
  --finish)
    "$WINESERVER" -k 2>/dev/null || true
    exit 0
    ;;
esac

make_prefix
# Now and then Wine's loader gives up on a program before it starts: a
# non-zero status with no output in about 10 ms, where the quickest test
# program takes 50 ms under Wine. That is Wine's failure, not the test's:
# the program is run once more, and the retry is said on standard error.
started=$(date +%s%N)
set +e
"$WINE" "$@"
status=$?
set -e
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
if [ "$status" -ne 0 ] && [ "$elapsed_ms" -lt 30 ]; then
  echo "wine-run: Wine gave up on the program in ${elapsed_ms} ms (status $status); running it again" >&2
  exec "$WINE" "$@"
fi
exit "$status"
