# The GUI toolkit. Its Win32 core (the notification-area icon with its menu and balloon,
# toasts, and the colour settings) needs only Win32 and base; the rest needs the GUI
# libraries (win_cairo, win_pango, win_glfw).
add_library(toolkit_win32 STATIC ${S}/toolkit/notifyicon_windows.cpp ${S}/toolkit/toast_windows.cpp
  ${S}/toolkit/wintheme_windows.cpp)
target_include_directories(toolkit_win32 PUBLIC ${S})
target_link_libraries(toolkit_win32 PUBLIC base platform_win32 user32 shell32 gdi32 advapi32)

if(BUILD_TESTING)
  # The desktop lock: the menu's modal loop and the broadcasts reach every window.
  tandril_win_test(toolkit_win32_tests LOCK desktop SOURCES ${S}/tests/toolkit/notifyicon_windows_test.cpp
    LIBS toolkit_win32)
endif()

# The toolkit over the GUI libraries: the sources of toolkit/CMakeLists.txt with the Win32
# forms in place of the D-Bus and X11 ones.
if(TARGET win_pango AND TARGET win_glfw)
  file(GLOB WIN_TOOLKIT_SOURCES CONFIGURE_DEPENDS ${S}/toolkit/*.cpp)
  list(FILTER WIN_TOOLKIT_SOURCES EXCLUDE REGEX "/(tray|notify|appearance|dbus_worker|window_x11)\\.cpp$")
  list(FILTER WIN_TOOLKIT_SOURCES EXCLUDE REGEX "/(notifyicon|toast|wintheme)_windows\\.cpp$")
  add_library(toolkit STATIC ${WIN_TOOLKIT_SOURCES})
  target_include_directories(toolkit PUBLIC ${S})
  target_link_libraries(toolkit PUBLIC base toolkit_win32 win_pango PRIVATE win_glfw platform_core platform_win32 shell32 opengl32 imm32)

  if(BUILD_TESTING)
    set(TT ${S}/tests/toolkit)
    # What needs no X server nor session bus, with the Win32 window, tray, notices and
    # colour settings; librsvg is missing here, so the icons are checked against its digests.
    tandril_win_test(toolkit_tests LOCK desktop
      SOURCES ${TT}/canvas_test.cpp ${TT}/entry_test.cpp ${TT}/layouts_test.cpp ${TT}/popup_test.cpp
      ${TT}/render_test.cpp ${TT}/widgets_test.cpp ${TT}/svg_test.cpp ${TT}/toolkit_windows_test.cpp
      LIBS toolkit win_glfw)
    target_compile_definitions(toolkit_tests PRIVATE TANDRIL_NO_RSVG)
  endif()

  # The client's widget kit and its render tests (client_media comes from client.cmake).
  file(GLOB WIN_CLIENT_UI_SOURCES CONFIGURE_DEPENDS ${S}/client/ui/*.cpp)
  add_library(client_ui STATIC ${WIN_CLIENT_UI_SOURCES})
  target_link_libraries(client_ui PUBLIC base toolkit client_media)
  if(BUILD_TESTING)
    file(GLOB WIN_CLIENT_UI_TESTS CONFIGURE_DEPENDS ${S}/tests/client/ui/*_test.cpp)
    tandril_win_test(client_ui_tests LOCK desktop SOURCES ${WIN_CLIENT_UI_TESTS} LIBS client_ui)
    target_compile_definitions(client_ui_tests PRIVATE TANDRIL_NO_RSVG)
    # Pictures of a kit window as Wine shows it, in both languages (run by hand).
    add_executable(toolkit_shot ${S}/tests/windows/toolkit_shot.cpp)
    target_link_libraries(toolkit_shot PRIVATE client_ui client_core)
  endif()
endif()
