# The exchange with a Windows engine host under wine: scripts/test-windows builds the host
# and names it in TANDRIL_WIN_ENGINE_HOST; without it the test is skipped.
tandril_test(integration_winsync_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/winsync_test.cpp
  LIBS engine_host_driver client_account client_media devservice_fixture)
