tandril_test(client_services_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/voice_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diag_test.cpp
  LIBS client_services PkgConfig::SERVICES_MINIZIP)
target_compile_definitions(client_services_tests PRIVATE TANDRIL_FAKE_HELPER="$<TARGET_FILE:tandril_fake_helper>")
add_dependencies(client_services_tests tandril_fake_helper)
