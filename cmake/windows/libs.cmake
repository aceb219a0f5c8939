# Third-party libraries built for Windows by scripts/test-windows, static, in link order.
# The image codecs.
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
# The static libraries LIBS of ${W}/lib (in link order) as the INTERFACE target ${target},
# with what they need: SYSTEM (system libraries or other targets), DEFINES and INCLUDES.
# Each library is an imported target that needs the next one, so that the linker sees them
# in order.
function(tandril_win_lib target)
  cmake_parse_arguments(L "" "" "LIBS;SYSTEM;DEFINES;INCLUDES" ${ARGN})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${W}/include ${L_INCLUDES})
  target_compile_definitions(${target} INTERFACE ${L_DEFINES})
  set(previous ${target})
  foreach(lib ${L_LIBS})
    find_library(WIN_LIB_${lib} NAMES lib${lib}.a PATHS ${W}/lib ${W}/lib/gstreamer-1.0 NO_DEFAULT_PATH REQUIRED)
    add_library(win_lib_${lib} STATIC IMPORTED)
    set_target_properties(win_lib_${lib} PROPERTIES IMPORTED_LOCATION ${WIN_LIB_${lib}})
    target_link_libraries(${previous} INTERFACE win_lib_${lib})
    set(previous win_lib_${lib})
  endforeach()
  target_link_libraries(${previous} INTERFACE ${L_SYSTEM})
endfunction()
# libssl and libcrypto, with the system libraries they call.
tandril_win_lib(win_openssl LIBS ssl crypto SYSTEM ws2_32 gdi32 crypt32 bcrypt advapi32 user32)
tandril_win_lib(win_sodium LIBS sodium SYSTEM advapi32 DEFINES SODIUM_STATIC)
tandril_win_lib(win_argon2 LIBS argon2)
# Boost's headers (Asio, Beast, URL), Boost.URL's compiled part, and the socket libraries of Asio.
tandril_win_lib(win_boost LIBS boost_url SYSTEM ws2_32 mswsock)
tandril_win_lib(win_json)
# libcurl for HTTP and HTTPS, over OpenSSL.
tandril_win_lib(win_curl LIBS curl SYSTEM win_openssl ws2_32 crypt32 bcrypt DEFINES CURL_STATICLIB)
# minizip (zip.h, unzip.h and iowin32.h for wide file names) over zlib.
tandril_win_lib(win_minizip LIBS minizip z INCLUDES ${W}/include/minizip)
# GLib, GObject, GIO and GModule with PCRE2, libffi and the libintl that leaves messages as
# they are.
tandril_win_lib(win_glib LIBS gio-2.0 gmodule-2.0 gobject-2.0 glib-2.0 intl pcre2-8 ffi
  SYSTEM win_codecs ws2_32 ole32 shlwapi shell32 dnsapi iphlpapi winmm uuid advapi32 user32
  INCLUDES ${W}/include/glib-2.0 ${W}/lib/glib-2.0/include)
# Cairo's image and win32 surfaces and win32 fonts, over pixman and libpng (of the codecs).
# _FORTIFY_SOURCE in its build calls libssp.
tandril_win_lib(win_cairo LIBS cairo pixman-1 SYSTEM win_codecs gdi32 msimg32 user32 ssp
  DEFINES CAIRO_WIN32_STATIC_BUILD INCLUDES ${W}/include/cairo ${W}/include/pixman-1)
# Pango with its Cairo and win32 forms, HarfBuzz and FriBidi.
tandril_win_lib(win_pango LIBS pangocairo-1.0 pangowin32-1.0 pango-1.0 harfbuzz fribidi
  SYSTEM win_cairo win_glib usp10 dwrite gdi32 user32
  INCLUDES ${W}/include/pango-1.0 ${W}/include/harfbuzz ${W}/include/fribidi)
# GLFW's Win32 form with WGL contexts.
tandril_win_lib(win_glfw LIBS glfw3 SYSTEM opengl32 gdi32 user32 shell32)
# GStreamer with the voice helper's plugins, static: the program registers them after
# gst_init_check (coreelements, app, rtpmanager, rtp, nice, webrtc, dtls, srtp). Over
# libnice, libsrtp2 and OpenSSL.
tandril_win_lib(win_gstreamer LIBS gstwebrtc gstdtls gstsrtp gstnice gstrtpmanager gstrtp gstapp
  gstcoreelements gstwebrtcnice-1.0 gstwebrtc-1.0 gstsctp-1.0 nice srtp2 gstsdp-1.0 gstrtp-1.0 gstapp-1.0 gstpbutils-1.0
  gstvideo-1.0 gstaudio-1.0 gsttag-1.0 gstnet-1.0 gstbase-1.0 gstreamer-1.0
  SYSTEM win_glib win_openssl ws2_32 iphlpapi mswsock winmm dbghelp
  DEFINES GST_STATIC_COMPILATION GST_USE_UNSTABLE_API INCLUDES ${W}/include/gstreamer-1.0 ${W}/include/nice)
# SDL2's audio (WASAPI, DirectSound, winmm).
tandril_win_lib(win_sdl2 LIBS SDL2 SYSTEM winmm ole32 oleaut32 uuid imm32 version setupapi shell32 user32 gdi32 advapi32
  INCLUDES ${W}/include/SDL2)

# The GUI libraries at work: text laid out and drawn, a GL window opened.
tandril_win_test(gui_libs_tests LOCK desktop
  SOURCES ${S}/tests/windows/pango_windows_test.cpp ${S}/tests/windows/glfw_windows_test.cpp
  LIBS win_pango win_glfw)

# The voice libraries at work: the static plugins registered, a webrtcbin's offer, SDL's
# audio drivers.
tandril_win_test(voice_libs_tests SOURCES ${S}/tests/windows/voice_libs_windows_test.cpp LIBS win_gstreamer win_sdl2)
