# Images and received files: receive folder and file access, image formats, bitmaps,
# compression, image echo fingerprints.
pkg_check_modules(MEDIA_CODECS REQUIRED IMPORTED_TARGET GLOBAL libpng libjpeg libtiff-4 libwebp libgif stb zlib)
add_library(client_media STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/imagefmt.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/imagefmt_codec.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dib.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/imageecho.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/filesave.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fileread.cpp)
target_link_libraries(client_media PUBLIC base client_core platform_core platform_media PRIVATE PkgConfig::MEDIA_CODECS)
