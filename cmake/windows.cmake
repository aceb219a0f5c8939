# The Windows build (cmake/mingw64.cmake, scripts/test-windows): the platform layer and the
# clipboard back end on the Win32 calls, with their test programs run under wine64.
option(TANDRIL_WERROR "Treat warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(TANDRIL_WERROR)
  add_compile_options(-Werror -Wno-error=maybe-uninitialized)
endif()
# Wide Win32 calls, no min/max macros, Windows 10 declarations.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
set(TANDRIL_LIBRARY_TYPE STATIC)

if(NOT TANDRIL_WIN_PREFIX)
  message(FATAL_ERROR "TANDRIL_WIN_PREFIX must name the third-party libraries built for Windows")
endif()
set(W ${TANDRIL_WIN_PREFIX})
# The image codecs, static, in link order.
add_library(win_codecs INTERFACE)
target_include_directories(win_codecs INTERFACE ${W}/include)
foreach(lib tiff jpeg png16 webp gif z stb)
  find_library(WIN_LIB_${lib} NAMES ${lib} lib${lib}.a PATHS ${W}/lib NO_DEFAULT_PATH REQUIRED)
  target_link_libraries(win_codecs INTERFACE ${WIN_LIB_${lib}})
endforeach()
add_library(win_gtest INTERFACE)
target_include_directories(win_gtest INTERFACE ${W}/include)
foreach(lib gmock gtest_main gtest)
  find_library(WIN_LIB_${lib} NAMES ${lib} PATHS ${W}/lib NO_DEFAULT_PATH REQUIRED)
  target_link_libraries(win_gtest INTERFACE ${WIN_LIB_${lib}})
endforeach()

include(CTest)
include(GoogleTest)

set(S ${CMAKE_SOURCE_DIR})
# The base pieces the platform and clipboard code use.
add_library(base STATIC ${S}/base/format.cpp ${S}/base/utf.cpp ${S}/base/bytes.cpp ${S}/base/clock.cpp
  ${S}/base/context.cpp ${S}/base/pathutf8.cpp)
target_include_directories(base PUBLIC ${S})
target_link_libraries(base PUBLIC Threads::Threads)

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

# Images and bitmaps, and the clipboard back end.
add_library(client_media STATIC ${S}/client/media/imagefmt.cpp ${S}/client/media/imagefmt_codec.cpp
  ${S}/client/media/imagefmt_codec_png.cpp ${S}/client/media/dib.cpp)
target_link_libraries(client_media PUBLIC base PRIVATE win_codecs)
add_library(client_winclip STATIC ${S}/client/clip/winclip.cpp)
target_link_libraries(client_winclip PUBLIC client_media platform_clip base)

if(BUILD_TESTING)
  # LOCK: the programs share the desktop's clipboard, keyboard and screen, one at a time.
  function(tandril_win_test name)
    cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} win_gtest)
    set(props TIMEOUT 300)
    if(T_LOCK)
      list(APPEND props RESOURCE_LOCK ${T_LOCK})
    endif()
    # Listed by the program itself when it is built: discovery at test time would start
    # wine once more for every program.
    gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
  endfunction()
  tandril_win_test(base_path_tests SOURCES ${S}/tests/base/pathutf8_test.cpp ${S}/tests/base/utf_test.cpp
    ${S}/tests/base/format_test.cpp LIBS base)
  tandril_win_test(platform_clip_tests LOCK desktop
    SOURCES ${S}/tests/platform/winclip_test.cpp ${S}/tests/platform/winclip_conformance_test.cpp
    LIBS platform_clip)
  tandril_win_test(platform_desktop_tests LOCK desktop SOURCES ${S}/tests/windows/desktop_windows_test.cpp
    LIBS platform_desktop platform_shellexec)
  tandril_win_test(client_winclip_tests LOCK desktop
    SOURCES ${S}/tests/client/clip/winclip_test.cpp ${S}/tests/windows/winclip_windows_test.cpp
    ${S}/tests/windows/log_stand_in.cpp
    LIBS client_winclip)
endif()
