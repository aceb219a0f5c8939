# Precompiled headers shared by many targets, built once each and reused:
#   tandril_pch       the standard library and nlohmann json, for libraries and programs
#   tandril_test_pch  the same plus GoogleTest and GoogleMock, for test programs
#   tandril_fuzz_pch  tandril_pch's headers for libraries a fuzz target instruments (clang
#                     refuses a header built without their flags)
# A target whose flags do not fit a header is still correct: the compiler then reads the
# headers as usual.
set(TANDRIL_PCH_STD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)

# The Windows build has its own json and GoogleTest targets (cmake/windows/libs.cmake).
if(WIN32)
  set(pch_json win_json)
  set(pch_gtest win_gtest)
else()
  set(pch_json nlohmann_json::nlohmann_json)
  set(pch_gtest GTest::gmock GTest::gtest)
endif()
add_library(tandril_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp)
target_link_libraries(tandril_pch PRIVATE ${pch_json})
target_precompile_headers(tandril_pch PRIVATE ${TANDRIL_PCH_STD} <nlohmann/json.hpp>)

add_library(tandril_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp)
target_link_libraries(tandril_test_pch PRIVATE ${pch_json} ${pch_gtest})
if(NOT WIN32)
  tandril_test_checks(tandril_test_pch)
endif()
target_precompile_headers(tandril_test_pch PRIVATE ${TANDRIL_PCH_STD} <nlohmann/json.hpp> <gtest/gtest.h>
  <gmock/gmock.h>)

# The flags of code under fuzzing (fuzz/CMakeLists.txt): coverage, and a little optimisation,
# for the fuzzers run for their speed.
set(TANDRIL_FUZZ_FLAGS -fsanitize=fuzzer-no-link -O1)
if(TANDRIL_FUZZ AND TANDRIL_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_library(tandril_fuzz_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch/anchor.cpp)
  target_link_libraries(tandril_fuzz_pch PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(tandril_fuzz_pch PRIVATE ${TANDRIL_FUZZ_FLAGS})
  target_precompile_headers(tandril_fuzz_pch PRIVATE ${TANDRIL_PCH_STD} <nlohmann/json.hpp>)
endif()

# Gives each of the targets named the shared header that fits it.
function(tandril_use_pch)
  foreach(t ${ARGN})
    get_target_property(has ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(has)
      continue()
    endif()
    get_target_property(testing ${t} TANDRIL_TEST)
    get_target_property(fuzzed ${t} TANDRIL_FUZZ_INSTRUMENTED)
    if(fuzzed AND TARGET tandril_fuzz_pch)
      target_precompile_headers(${t} REUSE_FROM tandril_fuzz_pch)
    elseif(testing)
      target_precompile_headers(${t} REUSE_FROM tandril_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM tandril_pch)
    endif()
  endforeach()
endfunction()
