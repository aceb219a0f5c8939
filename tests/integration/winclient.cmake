# tandril.exe under wine beside tandril on Linux, through the devservice (scripts/test-windows
# runs it with the Windows programs; skipped without them).
tandril_test(integration_winclient_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/winclient_test.cpp
  LIBS client_core client_account client_media devservice_fixture toolkit_testing z)
target_compile_definitions(integration_winclient_tests PRIVATE TANDRIL_PROGRAM_PATH="$<TARGET_FILE:tandril>")
add_dependencies(integration_winclient_tests tandril)
