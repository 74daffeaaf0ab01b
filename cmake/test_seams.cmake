# The test seams: the pause points, and the tick's start and step and (Win32)
# the registry's private root read from the environment. The test programs
# need them; the driver as it ships must not have them. So every library of
# the core comes twice: NAME, as it ships (the driver library, BTCARD.DLL and
# the btcard program link these), and NAME_seamed, built with
# BTCARD_TEST_SEAMS, which the test programs link. A seamed twin is built
# only when a test program needs it.
#
# BTCARD_TEST_SEAMS=ON builds the seams into the shipped libraries too (the
# twins are then the same targets), for a session that wants the tick's
# settings in the btcard program; `make test` leaves it off and checks that
# the shipped libraries have none of the seams (cmake/checks/test_seams.cmake).
option(BTCARD_TEST_SEAMS "Build the test seams into the shipped libraries too" OFF)

# btcard_core_library(NAME SOURCES files... LINK libraries... [OPTIONS flags...])
# NAME from the sources, linked to the libraries; NAME_seamed from the same
# sources, linked to each library's seamed twin where it has one. Both are
# compiled with the OPTIONS.
function(btcard_core_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LINK;OPTIONS")
  add_library(${name} STATIC ${arg_SOURCES})
  target_link_libraries(${name} PUBLIC ${arg_LINK})
  target_compile_options(${name} PRIVATE ${arg_OPTIONS})
  if(BTCARD_TEST_SEAMS)
    add_library(${name}_seamed ALIAS ${name})
    return()
  endif()
  set(seamed_links)
  foreach(library ${arg_LINK})
    if(TARGET ${library}_seamed)
      list(APPEND seamed_links ${library}_seamed)
    else()
      list(APPEND seamed_links ${library})
    endif()
  endforeach()
  add_library(${name}_seamed STATIC EXCLUDE_FROM_ALL ${arg_SOURCES})
  target_link_libraries(${name}_seamed PUBLIC ${seamed_links})
  target_compile_options(${name}_seamed PRIVATE ${arg_OPTIONS})
endfunction()

# btcard_objects_library(NAME OBJECTS object-library LINK libraries...)
# The same for code that never passes a pause point (the card model): one
# build of its objects, archived twice.
function(btcard_objects_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OBJECTS" "LINK")
  btcard_core_library(${name} SOURCES $<TARGET_OBJECTS:${arg_OBJECTS}> LINK ${arg_LINK})
endfunction()
