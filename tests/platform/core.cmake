tandril_test(platform_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/userdirs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/protect_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reveal_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/instance_test.cpp
  LIBS platform_core)
