# tandril.exe under wine against the devservice: scripts/test-windows builds it and names it
# in TANDRIL_WIN_TANDRIL; without it the test is skipped.
tandril_test(integration_winshell_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/winshell_test.cpp
  LIBS devservice_fixture base)
