# What the two mingw-w64 toolchains (x86_64 and i686) share; each sets
# BTCARD_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR before including this.
#
# The posix-threads variant of the compiler is used: its libstdc++ has
# std::thread and std::mutex, which the card model and the tests use. The
# programs and libraries are linked statically against the compiler's
# runtime, so that Wine needs no runtime DLL beside them.
#
# ctest runs each test program through scripts/wine-run.sh, with a private
# Wine prefix under the build tree (BTCARD_WINEPREFIX). A 64-bit prefix runs
# the 32-bit programs too, through Wine's 32-bit loader (Debian's wine32).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${BTCARD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BTCARD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BTCARD_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BTCARD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The Win32 headers target Windows 7 and later (for the CONDITION_VARIABLE
# and SRWLOCK of the threads runtime and K32 process-status calls).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)

if(NOT DEFINED BTCARD_WINEPREFIX)
  set(BTCARD_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
endif()
set(BTCARD_WINEPREFIX "${BTCARD_WINEPREFIX}" CACHE PATH "Private Wine prefix the tests run in")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh;${BTCARD_WINEPREFIX}")
