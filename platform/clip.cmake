# The Win32 clipboard calls with an in-process implementation and an X11 one (the
# desktop's CLIPBOARD selection), and the portable layer.
pkg_check_modules(CLIP_X11 REQUIRED IMPORTED_TARGET x11 x11-xcb xcb xfixes)
add_library(platform_clip ${TANDRIL_LIBRARY_TYPE}
  ${CMAKE_CURRENT_LIST_DIR}/winclip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/winclip_x11.cpp)
target_include_directories(platform_clip PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(platform_clip PUBLIC base PRIVATE PkgConfig::CLIP_X11 Threads::Threads)
