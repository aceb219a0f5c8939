# The GUI toolkit. Its Win32 core (the notification-area icon with its menu and balloon,
# and the colour settings) needs only Win32 and base; the rest needs the GUI libraries
# (win_cairo, win_pango, win_glfw).
add_library(toolkit_win32 STATIC ${S}/toolkit/notifyicon_windows.cpp ${S}/toolkit/wintheme_windows.cpp)
target_include_directories(toolkit_win32 PUBLIC ${S})
target_link_libraries(toolkit_win32 PUBLIC base platform_win32 user32 shell32 gdi32 advapi32)

if(BUILD_TESTING)
  # The desktop lock: the menu's modal loop and the broadcasts reach every window.
  tandril_win_test(toolkit_win32_tests LOCK desktop SOURCES ${S}/tests/toolkit/notifyicon_windows_test.cpp
    LIBS toolkit_win32)
endif()
