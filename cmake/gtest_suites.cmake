# Run after a test program is built (cmake/suites.cmake): lists its
# GoogleTest suites and writes OUT, which adds one ctest test per suite, named
# <program>:<suite>, that runs the suite's cases in one process. Each process of a sanitized
# program costs about half a CPU second to start and to check for leaks as it exits.
#   -DEXE= -DOUT= -DNAME= -DWORKDIR= -DTIMEOUT=<seconds per case> -DSERIAL=<ON|OFF>
#   -DEMULATOR=<what runs EXE, if anything> -DLOCK=<a RESOURCE_LOCK, if any>
execute_process(COMMAND ${EMULATOR} ${EXE} --gtest_list_tests WORKING_DIRECTORY ${WORKDIR} TIMEOUT 120
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(count_${suite} 0)
  elseif(suite AND line MATCHES "^  [^ ]")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  # No SKIP_REGULAR_EXPRESSION as gtest_discover_tests sets: one skipped case would mark the
  # whole suite skipped, its failures included. A hang is still cut off: the suite has the time of its first case and a fifth of it for
  # every other case.
  math(EXPR timeout "${TIMEOUT} + ${TIMEOUT} * (${count_${suite}} - 1) / 5")
  set(test "${NAME}:${suite}")
  string(APPEND script "add_test([==[${test}]==]")
  foreach(arg IN LISTS EMULATOR EXE)
    string(APPEND script " [==[${arg}]==]")
  endforeach()
  string(APPEND script " [==[--gtest_filter=${suite}.*]==])\n")
  string(APPEND script "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " TIMEOUT ${timeout}")
  if(SERIAL)
    string(APPEND script " RUN_SERIAL TRUE")
  endif()
  if(LOCK)
    string(APPEND script " RESOURCE_LOCK [==[${LOCK}]==]")
  endif()
  string(APPEND script ")\n")
endforeach()
file(WRITE ${OUT} "${script}")
