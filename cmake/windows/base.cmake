# base: the sources of base/CMakeLists.txt, each <name>_posix.cpp replaced by its
# <name>_windows.cpp.
file(GLOB WIN_BASE_SOURCES CONFIGURE_DEPENDS ${S}/base/*.cpp)
list(FILTER WIN_BASE_SOURCES EXCLUDE REGEX "_posix\\.cpp$")
# Until the third-party libraries they need are built for Windows.
list(FILTER WIN_BASE_SOURCES EXCLUDE REGEX "/(crypto|json|asio_impl|beast_impl|ws_[a-z_]+)\\.cpp$")
# Programs export their functions, as CMAKE_ENABLE_EXPORTS does on Linux, so that
# base::CurrentStack can name the frames of a fault report.
set(CMAKE_EXE_EXPORTS_CXX_FLAG "-Wl,--export-all-symbols")
add_library(base STATIC ${WIN_BASE_SOURCES})
target_include_directories(base PUBLIC ${S})
target_link_libraries(base PUBLIC Threads::Threads PRIVATE advapi32)

if(BUILD_TESTING)
  # The test programs of tests/base, with the Windows-only ones.
  file(GLOB WIN_BASE_TESTS CONFIGURE_DEPENDS ${S}/tests/base/*_test.cpp)
  # Until the third-party libraries they need are built for Windows.
  list(FILTER WIN_BASE_TESTS EXCLUDE REGEX "/(crypto|json|ws_client|files)_test\\.cpp$")
  tandril_win_test(base_tests SOURCES ${WIN_BASE_TESTS} LIBS base)
  # The child program of process_windows_test.cpp, beside the tests.
  add_executable(base_test_child ${S}/tests/base/process_child_windows.cpp)
  target_link_libraries(base_test_child PRIVATE base)
  target_link_options(base_test_child PRIVATE -municode)
  add_dependencies(base_tests base_test_child)
endif()
