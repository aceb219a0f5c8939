tandril_test(client_engine_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/loopguard_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protocol_test.cpp
  LIBS client_engine)
