# The update of the Windows client under wine: scripts/test-windows builds the installers of
# this version and of a newer one and names them in TANDRIL_WIN_SETUP and
# TANDRIL_WIN_SETUP_NEW; without them the tests are skipped.
tandril_test(integration_winupdate_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/winupdate_test.cpp
  LIBS client_account client_httpc devservice_fixture)
