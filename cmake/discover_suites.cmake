# Run after a test program is linked (cmake -P): lists its tests and writes the ctest entries for
# them into OUTPUT, which the build folder's CTestTestfile includes.
#
# Input variables:
#   PROGRAM    the test program
#   OUTPUT     the file of add_test() lines to write
#   MODE       "whole": one entry runs every test of the program in one process;
#              "suite": one entry per gtest suite (a process runs the suite's cases together)
#   ONE_BY_ONE suites whose cases get an entry of their own (a semicolon list, or empty)
#   APART      regex of suites that get an entry of their own in "whole" mode too, left out of
#              the whole entry
#   COSTS      "Name=seconds" pairs, Name an entry or a suite: ctest starts entries of a higher
#              cost first
#   E2E        regex of suites that run whole nodes in real time: label e2e, longer bound
#   E2E_WINDOW regex of suites that drive whole flows of the real window under Xvfb: label e2e,
#              a bound of 400 s a case
#   WINDOW     regex of suites that start the real window under Xvfb: label window
#   TORNET     regex of suites that need the private Tor network
#   TORNET_ENV the VORLEN_TORNET_ENV value of those suites
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${PROGRAM} failed (${rc}):\n${errors}")
endif()

# gtest prints "Suite." (perhaps with "  # TypeParam = …") and then "  Case" lines.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} "")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    list(APPEND "cases_${suite}" "${CMAKE_MATCH_1}")
  endif()
endforeach()

# A brace in a name would end the bracket argument early; gtest names never hold "]=]".
# A cost named after a suite holds for each of its entries; one named after an entry, for it alone.
function(cost_of name suite out)
  set(result 0)
  foreach(pair IN LISTS COSTS)
    # Two steps: if() evaluates the parenthesised part first, which would compare the match of
    # the pair before.
    if(NOT pair MATCHES "^(.+)=([0-9.]+)$")
      continue()
    endif()
    if(CMAKE_MATCH_1 STREQUAL name OR CMAKE_MATCH_1 STREQUAL suite)
      set(result "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

set(text "")
function(add_entry name filter suite_for_rules)
  cost_of("${name}" "${suite_for_rules}" cost)
  set(props "TIMEOUT 600")
  if(E2E AND suite_for_rules MATCHES "${E2E}")
    set(props "TIMEOUT 900 LABELS e2e")
  endif()
  if(E2E_WINDOW AND suite_for_rules MATCHES "${E2E_WINDOW}")
    set(props "TIMEOUT 400 LABELS e2e")
  endif()
  if(WINDOW AND suite_for_rules MATCHES "${WINDOW}")
    set(props "TIMEOUT 300 LABELS window")
  endif()
  if(TORNET AND suite_for_rules MATCHES "${TORNET}")
    string(APPEND props " FIXTURES_REQUIRED tornet ENVIRONMENT [=[VORLEN_TORNET_ENV=${TORNET_ENV}]=]")
  endif()
  if(NOT cost EQUAL 0)
    string(APPEND props " COST ${cost}")
  endif()
  string(APPEND text "add_test([=[${name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${filter}]=])\n")
  string(APPEND text "set_tests_properties([=[${name}]=] PROPERTIES ${props})\n")
  set(text "${text}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "whole")
  get_filename_component(program_name "${PROGRAM}" NAME)
  set(apart "")
  foreach(suite IN LISTS suites)
    if(APART AND suite MATCHES "${APART}")
      add_entry("${suite}" "${suite}.*" "${suite}")
      list(APPEND apart "${suite}.*")
    endif()
  endforeach()
  if(apart)
    list(JOIN apart ":" excluded)
    add_entry("${program_name}" "*-${excluded}" "${program_name}")
  else()
    add_entry("${program_name}" "*" "${program_name}")
  endif()
else()
  foreach(suite IN LISTS suites)
    if(suite IN_LIST ONE_BY_ONE)
      foreach(case IN LISTS "cases_${suite}")
        add_entry("${suite}.${case}" "${suite}.${case}" "${suite}")
      endforeach()
    else()
      add_entry("${suite}" "${suite}.*" "${suite}")
    endif()
  endforeach()
endif()

file(WRITE "${OUTPUT}.new" "${text}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
