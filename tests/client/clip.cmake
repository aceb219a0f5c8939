tandril_test(client_clip_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/winclip_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipmark_test.cpp
  LIBS client_clip)
