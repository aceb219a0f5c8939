# cmake -DCXX=<compiler> -DSRC=<source tree> -DWORK=<scratch folder> -P version_override_test.cmake
# A build that overrides the version number (the update test's newer build) differs from the
# normal build in client/core/version.cpp alone: client/core/version.h reads the same in both,
# so that ccache hands the newer build every other unit that includes it.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/normal/tandril_version_override.h "#pragma once\n")
file(WRITE ${WORK}/newer/tandril_version_override.h "#pragma once\n#define TANDRIL_VERSION_OVERRIDE \"9.9.9\"\n")
file(WRITE ${WORK}/generated/buildinfo.h "#pragma once\n")
file(WRITE ${WORK}/includer.cpp "#include \"client/core/version.h\"\n")

# The preprocessed text of FILE in the build named by KIND, without line markers.
function(preprocess file kind out)
  execute_process(COMMAND ${CXX} -std=c++20 -E -P -I${SRC} -I${WORK}/${kind} -I${WORK}/generated ${file}
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "preprocessing ${file} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

preprocess(${WORK}/includer.cpp normal a)
preprocess(${WORK}/includer.cpp newer b)
if(NOT a STREQUAL b)
  message(FATAL_ERROR "client/core/version.h reads differently in a build of another version number: "
    "every unit that includes it is compiled anew there")
endif()
preprocess(${SRC}/client/core/version.cpp normal a)
preprocess(${SRC}/client/core/version.cpp newer b)
string(FIND "${b}" "\"9.9.9\"" at)
if(a STREQUAL b OR at LESS 0)
  message(FATAL_ERROR "client/core/version.cpp does not take the overriding number")
endif()
