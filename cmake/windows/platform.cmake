# Win32 error texts and owner-only access, for the forms below.
add_library(platform_win32 STATIC ${S}/platform/win32_error.cpp ${S}/platform/winproc_windows.cpp)
target_link_libraries(platform_win32 PUBLIC base advapi32)
# The clipboard: the in-process stand-in and the Win32 form.
add_library(platform_clip STATIC ${S}/platform/winclip.cpp ${S}/platform/winclip_windows.cpp)
target_link_libraries(platform_clip PUBLIC base platform_win32 user32 kernel32 shell32 gdi32)
# User folders, locale, data protection and the file manager.
add_library(platform_core STATIC ${S}/platform/userdirs_windows.cpp ${S}/platform/locale_windows.cpp
  ${S}/platform/protect_windows.cpp ${S}/platform/reveal.cpp ${S}/platform/reveal_windows.cpp)
target_link_libraries(platform_core PUBLIC base platform_win32 platform_media shell32 ole32 crypt32 bcrypt)
# Hotkeys with injected keys, the screen, shell execution: fakes and Win32 forms.
add_library(platform_desktop STATIC ${S}/platform/hotkey_fake.cpp ${S}/platform/hotkey_windows.cpp
  ${S}/platform/screen_fake.cpp ${S}/platform/screen_windows.cpp)
target_link_libraries(platform_desktop PUBLIC base platform_clip user32 gdi32)
# File access with classified errors, and the running-process list.
add_library(platform_media STATIC ${S}/platform/fileerr.cpp ${S}/platform/fileerr_windows.cpp
  ${S}/platform/proclist.cpp ${S}/platform/proclist_windows.cpp)
target_link_libraries(platform_media PUBLIC base platform_win32 bcrypt)
# Programs by image name, and the registration for desktop notifications.
add_library(platform_services STATIC ${S}/platform/tasks.cpp ${S}/platform/tasks_windows.cpp
  ${S}/platform/notifyreg.cpp ${S}/platform/notifyreg_windows.cpp)
target_link_libraries(platform_services PUBLIC base platform_core platform_media ole32 shell32 uuid propsys)
add_library(platform_shellexec STATIC ${S}/platform/shellexec.cpp ${S}/platform/shellexec_windows.cpp)
target_link_libraries(platform_shellexec PUBLIC base platform_clip shell32 ole32)

if(BUILD_TESTING)
  # The helper program that tests start: prints its arguments, fails like a helper, or runs until ended.
  if(NOT TARGET tandril_fake_helper)
    add_executable(tandril_fake_helper ${S}/tests/platform/fake_helper.cpp)
  endif()
  tandril_win_test(platform_clip_tests LOCK desktop
    SOURCES ${S}/tests/platform/winclip_test.cpp ${S}/tests/platform/winclip_conformance_test.cpp
    LIBS platform_clip)
  tandril_win_test(platform_core_tests SOURCES ${S}/tests/platform/core_windows_test.cpp
    ${S}/tests/platform/reveal_windows_test.cpp LIBS platform_core)
  tandril_win_test(platform_media_tests SOURCES ${S}/tests/platform/fileerr_test.cpp
    ${S}/tests/platform/fileerr_windows_test.cpp LIBS platform_media)
  tandril_win_test(platform_services_tests SOURCES ${S}/tests/platform/services_windows_test.cpp
    ${S}/tests/platform/notifyreg_windows_test.cpp LIBS platform_services)
  add_dependencies(platform_services_tests tandril_fake_helper)
  tandril_win_test(platform_desktop_tests LOCK desktop SOURCES ${S}/tests/windows/desktop_windows_test.cpp
    LIBS platform_desktop platform_shellexec)
endif()
