# Looks for the test seams in built libraries and programs: a symbol of the
# pause points or (Win32) of the count of the threads in a wait (nm), or the name of an environment setting that only the
# seams read (the tick's start and step, the Win32 registry's private root,
# the host's forced pipe copy).
#
#   cmake -DNM=<nm> -DFILES=<file;file...> -DEXPECT=none|all -P test_seams.cmake
#
# EXPECT=none fails when any file has one of them (the libraries as they
# ship); EXPECT=all fails unless the files between them have every seam's
# symbols and every setting's name that the backend reads (the test
# programs' libraries: proof that the check sees what it looks for).
set(settings BTCARD_TICK_START BTCARD_TICK_STEP)
set(seam_symbols PausePoint)
if(FILES MATCHES "\\.(dll|DLL)(;|$)" OR NM MATCHES "mingw")
  list(APPEND settings BTCARD_PRIVATE_REGISTRY)
  # The Win32 backend's count of the threads in a wait, which costs every
  # wait a lock (the host's count reads what its waits keep anyway).
  list(APPEND seam_symbols WaitingThreadsOn)
else()
  list(APPEND settings BTCARD_CALLER_COPY)
endif()

set(found_symbols)
set(found_settings)
foreach(file ${FILES})
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is not built")
  endif()
  execute_process(COMMAND ${NM} ${file} OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR symbols STREQUAL "")
    # A file without a symbol table would pass for clean.
    message(FATAL_ERROR "${NM} read no symbols from ${file}: ${errors}")
  endif()
  foreach(seam ${seam_symbols})
    string(REGEX MATCHALL "[^\n]*${seam}[^\n]*" pause "${symbols}")
    foreach(line ${pause})
      string(REGEX REPLACE ".* " "" symbol "${line}")
      list(APPEND found_symbols "${symbol} (${file})")
    endforeach()
  endforeach()
  foreach(setting ${settings})
    file(STRINGS "${file}" hits REGEX "${setting}" LIMIT_COUNT 1)
    if(hits)
      list(APPEND found_settings "${setting} (${file})")
    endif()
  endforeach()
endforeach()

if(EXPECT STREQUAL "none")
  if(found_symbols OR found_settings)
    list(REMOVE_DUPLICATES found_symbols)
    message(FATAL_ERROR "test seams in the shipped files:\n  pause points: ${found_symbols}\n"
                        "  environment settings: ${found_settings}")
  endif()
  message(STATUS "no pause point and no test setting in ${FILES}")
else()
  set(missing)
  foreach(seam ${seam_symbols})
    if(NOT found_symbols MATCHES "${seam}")
      list(APPEND missing "${seam} symbols")
    endif()
  endforeach()
  foreach(setting ${settings})
    if(NOT found_settings MATCHES "${setting}")
      list(APPEND missing ${setting})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "the seamed files lack ${missing}: the check would not see them")
  endif()
  message(STATUS "the seamed files have the pause points and ${settings}")
endif()
