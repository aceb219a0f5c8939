tandril_test(client_relay_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine_peers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_relay_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine_route_test.cpp
  LIBS client_engine)
