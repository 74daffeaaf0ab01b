#!/usr/bin/env bash
# Installs what a target needs, when it is missing:
#   install-deps.sh demo   what `make demo` needs: the compiler, CMake and
#                          CLI11 for the btcard program
#   install-deps.sh test   (the default) everything the build, the suite,
#                          the benchmarks, the fuzzers and the cross trees need
# Runs as root on a fresh machine (apt-get); does nothing when all is there.
set -euo pipefail

SET="${1:-test}"

# The btcard program and the driver: enough for `make demo`.
DEMO_PACKAGES=(
  cmake g++ make pkg-config
  libcli11-dev
)

# The suite and what it runs beside the program: GoogleTest, the
# benchmarks, BlueZ's btvirt and btmon, the libFuzzer tree, valgrind.
TEST_PACKAGES=(
  python3
  libgtest-dev libgmock-dev libbenchmark-dev
  bluez bluez-test-tools
  clang libclang-rt-14-dev valgrind
)

# The cross trees of the suite: the Win32 build with mingw-w64 (posix-threads
# compilers) run under Wine, and the ARMv5TE build run under qemu-arm, both
# with GoogleTest built from Debian's sources. BTCARD_CROSS=0 skips them.
CROSS_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64
  gcc-arm-linux-gnueabi g++-arm-linux-gnueabi libc6-dev-armel-cross qemu-user
  googletest
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
)
# The 32-bit Windows tree runs under Wine's 32-bit loader, which needs the
# i386 architecture. Best effort: without it the 32-bit tree is only built.
WINE32_PACKAGES=(wine32)

case "$SET" in
  demo) PACKAGES=("${DEMO_PACKAGES[@]}") ;;
  test)
    PACKAGES=("${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
    if [ "${BTCARD_CROSS:-1}" != "0" ]; then
      PACKAGES+=("${CROSS_PACKAGES[@]}")
    fi
    ;;
  *) echo "install-deps: say demo or test, not '$SET'" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

missing_wine32=()
if [ "$SET" = "test" ] && [ "${BTCARD_CROSS:-1}" != "0" ]; then
  for p in "${WINE32_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing_wine32+=("$p")
    fi
  done
fi

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_wine32[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing_wine32[@]} -ne 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386 || true
fi
$SUDO apt-get update -q
if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_wine32[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing_wine32[*]} (32-bit Wine)"
  $SUDO apt-get install -y -q --no-install-recommends "${missing_wine32[@]}" ||
    echo "install-deps: 32-bit Wine is not installable here; the 32-bit Windows tree is built, not run"
fi
