# base: the sources of base/CMakeLists.txt, each <name>_posix.cpp replaced by its
# <name>_windows.cpp.
file(GLOB WIN_BASE_SOURCES CONFIGURE_DEPENDS ${S}/base/*.cpp)
list(FILTER WIN_BASE_SOURCES EXCLUDE REGEX "_posix\\.cpp$")
# Asio and Beast are compiled once, in asio_impl.cpp and beast_impl.cpp, for every target.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
# Programs export their functions, as CMAKE_ENABLE_EXPORTS does on Linux, so that
# base::CurrentStack can name the frames of a fault report.
set(CMAKE_EXE_EXPORTS_CXX_FLAG "-Wl,--export-all-symbols")
add_library(base STATIC ${WIN_BASE_SOURCES})
target_include_directories(base PUBLIC ${S})
target_link_libraries(base PUBLIC Threads::Threads win_json
  PRIVATE win_boost win_openssl win_sodium win_argon2 advapi32 crypt32)

if(BUILD_TESTING)
  # The test programs of tests/base, with the Windows-only ones.
  file(GLOB WIN_BASE_TESTS CONFIGURE_DEPENDS ${S}/tests/base/*_test.cpp)
  # The WebSocket test server of base_tests and client_httpc_tests, compiled once (Beast's
  # templates make it the largest unit of the test programs).
  add_library(ws_test_server STATIC ${S}/tests/base/ws_test_server.cpp)
  target_link_libraries(ws_test_server PUBLIC base PRIVATE win_boost win_openssl)
  tandril_win_test(base_tests SOURCES ${WIN_BASE_TESTS} LIBS base ws_test_server win_boost win_openssl)
  # The child program of process_windows_test.cpp, beside the tests.
  add_executable(base_test_child ${S}/tests/base/process_child_windows.cpp)
  target_link_libraries(base_test_child PRIVATE base)
  target_link_options(base_test_child PRIVATE -municode)
  add_dependencies(base_tests base_test_child)
endif()
