tandril_test(client_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/i18n_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crashlog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/roles_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp
  LIBS client_core tandril_buildinfo)
