# Images and bitmaps, and the clipboard back end.
add_library(client_media STATIC ${S}/client/media/imagefmt.cpp ${S}/client/media/imagefmt_codec.cpp
  ${S}/client/media/imagefmt_codec_png.cpp ${S}/client/media/dib.cpp)
target_link_libraries(client_media PUBLIC base PRIVATE win_codecs)
add_library(client_winclip STATIC ${S}/client/clip/winclip.cpp)
target_link_libraries(client_winclip PUBLIC client_media platform_clip base)

if(BUILD_TESTING)
  tandril_win_test(client_winclip_tests LOCK desktop
    SOURCES ${S}/tests/client/clip/winclip_test.cpp ${S}/tests/windows/winclip_windows_test.cpp
    ${S}/tests/windows/log_stand_in.cpp
    LIBS client_winclip)
endif()

# The log, crash markers and fault guards.
add_library(client_core STATIC ${S}/client/core/crashlog.cpp ${S}/client/core/crashlog_windows.cpp)
target_link_libraries(client_core PUBLIC base platform_core)
# The throw hook goes into every program that links the core: the programs carry the C++
# runtime, whose throws the linker sends through the hook.
add_library(client_throw_hook OBJECT ${S}/client/core/crashlog_throw.cpp)
target_include_directories(client_throw_hook PRIVATE ${S})
set(is_program $<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>)
target_link_libraries(client_core INTERFACE $<${is_program}:$<TARGET_OBJECTS:client_throw_hook>>
  $<${is_program}:-Wl,--wrap=__cxa_throw>)

if(BUILD_TESTING)
  tandril_win_test(client_core_tests LOCK user_folders
    SOURCES ${S}/tests/client/core/crashlog_windows_test.cpp ${S}/tests/windows/core_stand_ins.cpp
    LIBS client_core)
endif()
