# Fails when the driver core's libraries, built for ARMv4 in ARM state, hold
# an instruction that a StrongARM does not have, or call a compiler runtime
# helper that is not on the list below.
#
#   cmake -DOBJDUMP=<objdump> -DNM=<nm> -DLIBRARIES=<lib;lib...> -DOUT=<file>
#         -P core_instruction_set.cmake
#
# The instructions: bx and blx (ARMv4 without Thumb: a return is mov pc, lr),
# clz, the doubleword loads and stores, the exclusive loads and stores and
# clrex, the barriers, pld, the ARMv5TE DSP instructions (saturating
# arithmetic, the halfword multiplies, mcrr and mrrc) and ARMv6's byte
# reversals and extensions. Each may carry a condition.
#
# The runtime helpers: GCC turns what ARMv4 cannot do in one instruction
# into calls (a division into __aeabi_idivmod, __builtin_clz into
# __clzsi2). On the device the compiler's own runtime library supplies them;
# the libgcc of Debian's armel is built for ARMv5TE and is no evidence, so
# each helper the core may call is listed here and in docs/ports.md, and a
# new one fails the check until it is looked at and added to both.
cmake_policy(VERSION 3.25)
set(allowed_helpers
  __aeabi_idiv __aeabi_idivmod __aeabi_uidiv __aeabi_uidivmod
  # The markers of the EABI's unwind tables, data for an unwinder only.
  __aeabi_unwind_cpp_pr0 __aeabi_unwind_cpp_pr1 __aeabi_unwind_cpp_pr2
  # A pure virtual function's vtable slot.
  __cxa_pure_virtual)

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARIES}
                OUTPUT_FILE ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARIES}")
endif()

set(conditions "(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?")
set(later "bx|blx|clz|ldrd|strd|ldrex[bhd]?|strex[bhd]?|clrex|dmb|dsb|isb|pld|pli")
string(APPEND later "|qadd|qsub|qdadd|qdsub|smla[bt][bt]|smlaw[bt]|smlal[bt][bt]|smul[bt][bt]|smulw[bt]")
string(APPEND later "|mcrr2?|mrrc2?|rev|rev16|revsh|[su]xt[bh]|[su]xta[bh]")
set(instruction "^ *[0-9a-f]+:\t(${later})${conditions}(\\.[nw])?([ \t]|$)")
set(function "^[0-9a-f]+ <[^>]+>:$")
file(STRINGS ${OUT} lines REGEX "(${function})|(${instruction})")

set(found "")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "${function}")
    set(current "${line}")
  else()
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${current} ${line}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "the driver core holds instructions that ARMv4 does not have:${found}")
endif()

execute_process(COMMAND ${NM} --undefined-only ${LIBRARIES}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE result)
execute_process(COMMAND ${NM} --defined-only ${LIBRARIES}
                OUTPUT_VARIABLE defined RESULT_VARIABLE defined_result)
if(NOT result EQUAL 0 OR NOT defined_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARIES}")
endif()
# Helpers are C names of the implementation's own (two underscores) that no
# object of the core defines.
string(REGEX MATCHALL "U __[A-Za-z0-9_]+" called "${undefined}")
list(TRANSFORM called REPLACE "^U " "")
list(REMOVE_DUPLICATES called)
set(unlisted "")
foreach(helper IN LISTS called)
  string(FIND "${defined}" " ${helper}\n" defined_at)
  if(NOT helper IN_LIST allowed_helpers AND defined_at EQUAL -1)
    list(APPEND unlisted ${helper})
  endif()
endforeach()
if(unlisted)
  message(FATAL_ERROR "the driver core calls runtime helpers that are not listed (cmake/checks/"
                      "core_instruction_set.cmake, docs/ports.md): ${unlisted}")
endif()
message(STATUS "the driver core is ARMv4 code; runtime helpers it calls: ${called}")
