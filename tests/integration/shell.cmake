pkg_check_modules(SHELLIT_X11 REQUIRED IMPORTED_TARGET x11)
tandril_test(integration_shell_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp ${CMAKE_SOURCE_DIR}/tests/toolkit/x_events.cpp
  LIBS client_core devservice_fixture toolkit_testing PkgConfig::SHELLIT_X11)
target_compile_definitions(integration_shell_tests PRIVATE TANDRIL_PROGRAM_PATH="$<TARGET_FILE:tandril>")
add_dependencies(integration_shell_tests tandril)
