# Fails when the driver core's libraries call an atomic helper of the
# compiler (__sync_*, __atomic_*, of any width). The core's shared words go
# through the platform's interlocked operations (support/interlocked_word.h),
# which are 32-bit only; an atomic of the compiler's own bypasses the layer.
# On ARM, where the compiler makes every atomic a call into a helper (ending
# in Linux's kernel helper page, which the device does not have), any use
# shows up here; on the native trees only the wider and narrower ones do.
#
#   cmake -DNM=<nm> -DLIBRARIES=<lib;lib...> -P core_atomic_widths.cmake
execute_process(COMMAND ${NM} --undefined-only ${LIBRARIES}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARIES}")
endif()
string(REGEX MATCHALL "__(sync|atomic)_[a-z_0-9]+" helpers "${symbols}")
if(helpers)
  list(REMOVE_DUPLICATES helpers)
  message(FATAL_ERROR "the driver core uses the compiler's atomics, not the platform's interlocked calls: "
                      "${helpers}")
endif()
message(STATUS "the driver core calls no atomic helper of the compiler")
