# The Windows build (cmake/mingw64.cmake, scripts/test-windows): the Win32 forms of the code,
# with their test programs run under wine64. Each area's targets are in cmake/windows/.
option(TANDRIL_WERROR "Treat warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(TANDRIL_WERROR)
  add_compile_options(-Werror -Wno-error=maybe-uninitialized)
endif()
# Wide Win32 calls, no min/max macros, Windows 10 declarations; M_PI and the other constants of
# <cmath>, and localtime_r and gmtime_r by their POSIX thread-safe names, for every file, so
# that one precompiled header fits them all.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00
  _USE_MATH_DEFINES _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
set(TANDRIL_LIBRARY_TYPE STATIC)
# Test programs run under wine64 through scripts/windows/wine-run, which starts a program again
# when its start met the wine server as it ended. (Set here, not in the toolchain file, whose
# text keys the library cache.)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/windows/wine-run)
# Line tables alone: nothing reads more of the debug information under wine, and the full
# one made a Beast file's object two and a half times larger and its compile a third longer.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endforeach()

if(NOT TANDRIL_WIN_PREFIX)
  message(FATAL_ERROR "TANDRIL_WIN_PREFIX must name the third-party libraries built for Windows")
endif()
set(W ${TANDRIL_WIN_PREFIX})
set(S ${CMAKE_SOURCE_DIR})

include(CTest)
include(GoogleTest)

# One ctest test per case, or per GoogleTest suite (TANDRIL_TEST_PER_SUITE): a wine process
# costs about a second to start.
option(TANDRIL_TEST_PER_SUITE "One ctest test per GoogleTest suite rather than per case" OFF)
include(${CMAKE_CURRENT_LIST_DIR}/suites.cmake)

# LOCK: the programs share the desktop's clipboard, keyboard and screen, one at a time.
function(tandril_win_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} win_gtest)
  set_target_properties(${name} PROPERTIES TANDRIL_TEST ON)
  set(props TIMEOUT 300)
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  # Listed by the program itself when it is built: discovery at test time would start
  # wine once more for every program.
  if(TANDRIL_TEST_PER_SUITE)
    tandril_suite_tests(${name} LOCK "${T_LOCK}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
  endif()
endfunction()

# Each area's targets and their test programs.
foreach(area libs base platform toolkit client services audio shell proof installer)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/${area}.cmake)
endforeach()

# Every C++ target: the standard library, json and (for test programs) GoogleTest from one
# shared precompiled header each, as in the Linux build; it leaves the code made unchanged.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)
set(win_cxx_targets "")
tandril_targets_below(${CMAKE_SOURCE_DIR} win_cxx_targets)
if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  tandril_use_pch(${win_cxx_targets})
endif()

# The test programs (TANDRIL_TEST) compiled a few files at a time, as one translation unit
# each (cmake/unity.cmake), which instantiates GoogleTest's and the standard library's
# templates once per batch; the libraries and the shipped programs are compiled file by file.
set(TANDRIL_UNITY_BATCH 8 CACHE STRING "Files per translation unit of the test programs (0: unity build off)")
include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)
set(win_test_targets "")
foreach(t ${win_cxx_targets})
  get_target_property(testing ${t} TANDRIL_TEST)
  if(testing)
    list(APPEND win_test_targets ${t})
  endif()
endforeach()
tandril_unity(${win_test_targets})

# The programs made of the test tree's files alone (test programs and their helpers) are
# linked by lld, in a fraction of GNU ld's time; the shipped programs keep GNU ld. The mingw
# compiler runs the linker it was configured with whatever -fuse-ld says: a collect2 of the
# build folder, found first through -B, runs ld.lld in its place.
find_program(TANDRIL_LLD NAMES ld.lld ld.lld-14)
if(TANDRIL_LLD)
  set(lld_dir ${CMAKE_BINARY_DIR}/lld)
  file(CONFIGURE OUTPUT ${lld_dir}/collect2 CONTENT "#!/bin/sh\nexec '@TANDRIL_LLD@' \"$@\"\n" @ONLY)
  file(CHMOD ${lld_dir}/collect2 PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -B${lld_dir}/ TANDRIL_WIN_HAVE_LLD)
endif()
if(TANDRIL_WIN_HAVE_LLD)
  foreach(t ${win_cxx_targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    set(test_code TRUE)
    foreach(s ${sources})
      string(FIND "${s}" "${S}/tests/" at)
      if(NOT at EQUAL 0)
        set(test_code FALSE)
      endif()
    endforeach()
    if(test_code)
      target_link_options(${t} PRIVATE -B${lld_dir}/)
    endif()
  endforeach()
endif()
