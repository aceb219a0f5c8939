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
