# The test programs are compiled a group of sources at a time (a unity
# build): every source of theirs instantiates the same framework, JSON and
# fixture templates, and at -O0 each object file emits its own copy of all
# of them. A group compiles in about half the time its sources take one by
# one, which on two cores takes minutes off each of the two builds of the
# suite. What it costs: a change to one test file recompiles its group.
#
# The sources of one group share a translation unit, so no two of them may
# define the same name at file scope (a helper, a case record, a constant
# in an anonymous namespace): that is a redefinition error at best, and at
# worst a second overload that a later file calls silently. The groups
# below keep apart the files that define such names alike. A test file in
# no group is compiled alone, as before, so a new one builds either way;
# add it to a group where none of its names are taken.
#   -DTARVIC_TEST_UNITY=OFF  compile every test source alone (for instance to
#                            check that each one includes what it uses)
option(TARVIC_TEST_UNITY "Compile the test programs' sources in groups" ON)

function(tarvic_test_group group)
  foreach(name ${ARGN})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp
      PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()

if(TARVIC_TEST_UNITY)
  foreach(target unit_tests cli_tests)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    endif()
  endforeach()
  tarvic_test_group(cli1 cli_datafaults cli_datagrams cli_inputs cli_interval
    cli_queuepath cli_reliability cli_tosprobe cli_trace)
  tarvic_test_group(cli2 cli_clockstep cli_coalesced cli_faults cli_netem cli_options
    cli_queuerun cli_return)
  tarvic_test_group(cli3 cli_lifecycle cli_linklog cli_precise cli_replay cli_report
    cli_sound cli_unchanged)
  tarvic_test_group(cli4 cli_console cli_control cli_ipv6 cli_queueopts cli_startup)
  tarvic_test_group(cli5 cli_aqm cli_arrival cli_ending cli_flows cli_help cli_records)
  tarvic_test_group(unit1 unit_clock unit_lateness unit_multimer unit_notify
    unit_queuemodel)
  tarvic_test_group(unit2 unit_faults unit_host2ip unit_linebatch unit_netem unit_queue)
  tarvic_test_group(unit3 unit_aqm unit_baselib unit_exactrate unit_rate unit_report
    unit_smoke)
  tarvic_test_group(unit4 unit_impairments unit_netemlink unit_queuepath unit_randmath
    unit_trace unit_units)
  tarvic_test_group(unit5 unit_address unit_childproc unit_relay unit_slot)
  tarvic_test_group(unit6 unit_departure unit_flows unit_lineratekit unit_queuesettings
    unit_runlog unit_schedsample)
endif()
