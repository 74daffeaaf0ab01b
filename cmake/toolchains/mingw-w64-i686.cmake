# 32-bit Windows (i686) with Debian's mingw-w64, run under Wine's 32-bit
# loader (mingw-w64-common.cmake). The device is 32-bit: this tree carries
# the device context through the entry points and the Card Services records
# in 32-bit fields, as the device does.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(BTCARD_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
