add_library(client_media_fixtures STATIC ${CMAKE_CURRENT_SOURCE_DIR}/media_fixtures.cpp)
target_link_libraries(client_media_fixtures PUBLIC client_media PRIVATE PkgConfig::MEDIA_CODECS)
tandril_test(client_media_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/imagefmt_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dib_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/imageecho_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/filesave_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fileread_test.cpp
  LIBS client_media client_media_fixtures)
tandril_test(client_imageecho_engine_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/imageecho_engine_test.cpp
  LIBS client_engine)
