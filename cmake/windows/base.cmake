# The base pieces the platform and clipboard code use.
add_library(base STATIC ${S}/base/format.cpp ${S}/base/utf.cpp ${S}/base/bytes.cpp ${S}/base/clock.cpp
  ${S}/base/context.cpp ${S}/base/pathutf8.cpp)
target_include_directories(base PUBLIC ${S})
target_link_libraries(base PUBLIC Threads::Threads)

if(BUILD_TESTING)
  tandril_win_test(base_path_tests SOURCES ${S}/tests/base/pathutf8_test.cpp ${S}/tests/base/utf_test.cpp
    ${S}/tests/base/format_test.cpp LIBS base)
endif()
