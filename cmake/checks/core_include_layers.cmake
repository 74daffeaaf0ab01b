# Fails when an include of the driver core points up or sideways. The layers,
# from the top: the shell (driver/), serial/, engine/, the device record
# (device/), support/, platform/. A file may include its own layer and the
# layers below it; the callers' interface (include/btcard/, reached as
# btcard/...) sits on platform/ alone, and every layer above platform/ may
# include it. Nothing of the core includes the card model, the program, the
# tests or the benchmarks (sim/, tools/, wine/, tests/, bench/), nor any
# folder this check does not know. System headers (<...>) are not looked at.
#
#   cmake -DROOT=<source dir> -P core_include_layers.cmake
set(layers platform support device engine serial driver)
set(rank_platform 0)
set(rank_btcard 1)
set(rank_support 1)
set(rank_device 2)
set(rank_engine 3)
set(rank_serial 4)
set(rank_driver 5)

set(files)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${ROOT}
       ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.c)
  list(APPEND files ${found})
endforeach()
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/include/btcard/*.h)
list(APPEND files ${found})

set(violations)
foreach(file IN LISTS files)
  # The including file's layer: its first folder (include/btcard/ is btcard).
  string(REGEX REPLACE "/.*" "" from "${file}")
  if(from STREQUAL "include")
    set(from btcard)
  endif()
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    if(included MATCHES "/")
      string(REGEX REPLACE "/.*" "" to "${included}")
    else()
      set(to "${from}")  # beside the including file
    endif()
    if(NOT DEFINED rank_${to})
      list(APPEND violations "${file}: \"${included}\" is not part of the driver core")
    elseif(to STREQUAL from)
      continue()
    elseif(from STREQUAL "btcard" AND NOT to STREQUAL "platform")
      list(APPEND violations "${file}: \"${included}\" (the callers' interface reaches platform/ alone)")
    elseif(NOT rank_${to} LESS rank_${from})
      list(APPEND violations "${file}: \"${included}\" points up or sideways (${to}/ is above ${from}/ or beside it)")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no file of the driver core under ${ROOT}")
endif()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "includes against the layers of the driver core:\n  ${text}")
endif()
message(STATUS "every include of the driver core's ${count} files points down its layers")
