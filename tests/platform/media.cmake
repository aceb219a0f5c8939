tandril_test(platform_media_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fileerr_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/proclist_test.cpp
  LIBS platform_media)
