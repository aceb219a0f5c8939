# tandril_suite_tests(TARGET [SERIAL] [LOCK name]): one ctest test per GoogleTest suite of the
# test program TARGET, listed by cmake/gtest_suites.cmake once the program is built (under
# CMAKE_CROSSCOMPILING_EMULATOR where there is one). Each case has 300 s.
function(tandril_suite_tests target)
  cmake_parse_arguments(S "SERIAL" "LOCK" "" ${ARGN})
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(serial OFF)
  if(S_SERIAL)
    set(serial ON)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOUT=${suites} -DNAME=${target}
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR}
            -DTIMEOUT=300 -DSERIAL=${serial} "-DLOCK=${S_LOCK}" -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${suites} VERBATIM)
  # A program not built yet shows as a test that fails.
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include} "if(EXISTS [==[${suites}]==])\n  include([==[${suites}]==])\nelse()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()
