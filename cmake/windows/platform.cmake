# The clipboard: the in-process stand-in and the Win32 form.
add_library(platform_clip STATIC ${S}/platform/winclip.cpp ${S}/platform/winclip_windows.cpp
  ${S}/platform/win32_error.cpp)
target_link_libraries(platform_clip PUBLIC base user32 kernel32 shell32 gdi32)
# Hotkeys with injected keys, the screen, shell execution: fakes and Win32 forms.
add_library(platform_desktop STATIC ${S}/platform/hotkey_fake.cpp ${S}/platform/hotkey_windows.cpp
  ${S}/platform/screen_fake.cpp ${S}/platform/screen_windows.cpp)
target_link_libraries(platform_desktop PUBLIC base platform_clip user32 gdi32)
add_library(platform_shellexec STATIC ${S}/platform/shellexec.cpp ${S}/platform/shellexec_windows.cpp)
target_link_libraries(platform_shellexec PUBLIC base platform_clip shell32 ole32)

if(BUILD_TESTING)
  tandril_win_test(platform_clip_tests LOCK desktop
    SOURCES ${S}/tests/platform/winclip_test.cpp ${S}/tests/platform/winclip_conformance_test.cpp
    LIBS platform_clip)
  tandril_win_test(platform_desktop_tests LOCK desktop SOURCES ${S}/tests/windows/desktop_windows_test.cpp
    LIBS platform_desktop platform_shellexec)
endif()
