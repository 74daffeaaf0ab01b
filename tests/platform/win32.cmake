# The Win32 build of the platform tests (mingw-w64, run under Wine): the
# conformance cases against the Win32 backend. Included by CMakeLists.txt
# when building for Windows; win32_*.cpp are this build's own files.

# win32_waiting.cpp sees waiters by counting the tests' waits through these
# wrappers of the two wait calls.
target_link_options(test_platform PRIVATE
  -Wl,--wrap=_ZN4plat19WaitForSingleObjectEPvj
  -Wl,--wrap=_ZN4plat27MsgWaitForMultipleObjectsExEjPKPvjjj)

# The loader cases' library, built beside the test program where LoadLibrary
# finds it.
add_library(plattest_module SHARED ${CMAKE_CURRENT_SOURCE_DIR}/modules/test_module_dll.cpp)
set_target_properties(plattest_module PROPERTIES PREFIX "" OUTPUT_NAME "PLATTEST_MODULE")
add_dependencies(test_platform plattest_module)
