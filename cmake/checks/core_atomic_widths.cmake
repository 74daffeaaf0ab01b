# Fails when the driver core's libraries call an atomic helper of a width
# other than 32 bits. The platform's interlocked operations are 32-bit only;
# on ARMv5, where every atomic is a call into a helper (__sync_*_4 and the
# like), an 8-, 16- or 64-bit atomic shows up as a helper of its own width.
#
#   cmake -DNM=<nm> -DLIBRARIES=<lib;lib...> -P core_atomic_widths.cmake
execute_process(COMMAND ${NM} --undefined-only ${LIBRARIES}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARIES}")
endif()
string(REGEX MATCHALL "__(sync|atomic)_[a-z_]+_(1|2|8|16)" helpers "${symbols}")
if(helpers)
  list(REMOVE_DUPLICATES helpers)
  message(FATAL_ERROR "the driver core uses atomics that are not 32-bit: ${helpers}")
endif()
string(REGEX MATCHALL "__(sync|atomic)_[a-z_]+_4" word_helpers "${symbols}")
list(LENGTH word_helpers count)
message(STATUS "the driver core's atomics are 32-bit (${count} helper references of 32 bits)")
