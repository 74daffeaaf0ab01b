# The unit suites in the Win32 tree (mingw-w64, run under Wine): every
# gtest_discover_tests of the tree's test programs passes through here, so
# that the cases that cannot run against the Win32 backend are left out in
# one place, each with its reason (docs/ports.md lists them too), and so that
# discovery, which starts the program under Wine, has time enough on a busy
# machine.
set(BTCARD_WIN32_EXCLUDED_CASES
  # mingw-w64's C library writes a wide character that the "C" locale cannot
  # convert as "?" where glibc fails the formatting, so the formatting error
  # this case needs does not happen.
  CapturedDebugOutput.FormattingErrorSendsNothingAndCountsZero
  # The paced card's buffers last a few milliseconds; under Wine neither the
  # Card Services interrupt thread nor the reader gets real-time scheduling,
  # so on a busy machine the card overruns (the unpaced case runs).
  CardTypes/ReceiveHeadroom.HoldsTheModuleOffAndLosesNothing/TervaloPaced
  # A rate change placed inside one paced byte (87 us at 115200 bit/s): with
  # no real-time scheduling under Wine a two-core machine moved the link's
  # bytes further than the byte it aims at (the native trees run it).
  Directions/RateChangeOnTheWire.*
  # Who the paced card lays a loss to, case by case: each case times a
  # service, a dispatch or an exclusion against buffers that last a few
  # milliseconds, which without real-time scheduling under Wine the host's
  # own delays outweigh (the native trees run them).
  Lateness/FullCard.*
)

# gtest_discover_tests with the exclusions added to the case's own filter.
function(gtest_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_FILTER;DISCOVERY_TIMEOUT" "")
  list(JOIN BTCARD_WIN32_EXCLUDED_CASES ":" excluded)
  if(NOT arg_TEST_FILTER)
    set(filter "-${excluded}")
  elseif(arg_TEST_FILTER MATCHES "-")
    set(filter "${arg_TEST_FILTER}:${excluded}")
  else()
    set(filter "${arg_TEST_FILTER}-${excluded}")
  endif()
  _gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_FILTER "${filter}" DISCOVERY_TIMEOUT 120)
endfunction()
