tandril_test(platform_clip_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/winclip_test.cpp ${CMAKE_CURRENT_LIST_DIR}/winclip_conformance_test.cpp
  LIBS platform_clip)
