# The desktop's global hotkeys with injected keystrokes, and the screen for screenshots:
# the X11 forms, and in-process fakes for tests.
pkg_check_modules(PLAT_X11 REQUIRED IMPORTED_TARGET x11 x11-xcb xcb xcb-shm xtst xrandr)
add_library(platform_desktop ${TANDRIL_LIBRARY_TYPE}
  ${CMAKE_CURRENT_LIST_DIR}/hotkey_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hotkey_fake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_fake.cpp)
target_include_directories(platform_desktop PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(platform_desktop PUBLIC base PRIVATE PkgConfig::PLAT_X11)
