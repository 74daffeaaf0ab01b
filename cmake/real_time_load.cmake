# Tests that keep the time-critical threads busy for most of a processor.
#
# The fault storm and the whole-system benchmarks drive cards at their top
# rates, full duplex, with the links paced in real time: each keeps most of
# a processor busy at the time-critical priority (SCHED_FIFO) for seconds.
# The device runs one driver's such work on its processor; two or three of
# these programs at once on a two-core run leave the ordinary threads of the
# tests beside them (the one that switches the Ericsson card's rate among
# them: it must follow the module within the module's answer delay) no time
# for tens of milliseconds.
#
# Each such test takes a slot of the resource "realtime_processors".
# scripts/run-tests.sh gives ctest a resource spec file with one slot per
# processor of the run but one (at least one), so that those programs
# together leave a processor to everything else. Run without that file
# (a bare ctest), the property is ignored and they run as ctest schedules
# them.
function(btcard_real_time_load)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "realtime_processors:1")
endfunction()
