# The voice group of the Windows libraries (sourced by scripts/test-windows): the WebRTC
# stack of the voice helper (libsrtp2, libnice and GStreamer with only the plugins it uses:
# coreelements, app, rtp, rtpmanager, nice, webrtc, dtls, srtp) and SDL2 for its audio
# devices (WASAPI, DirectSound, winmm). All static: every part is compiled with
# GST_STATIC_COMPILATION, and the program registers the plugins itself. It needs OpenSSL
# and zlib of base and GLib of glib.
voice_needs="base glib"
voice_key_files=""
voice_steps="fetch_sources pc_setup meson_list meson_lib meson_skip cpu_ticks lib_start lib_done cmake_lib
  voice_gstreamer voice_srtp voice_nice voice_gst_plugins voice_sdl2"

# What every GStreamer build leaves out: tools, tests, examples, documentation, translations.
voice_gst_common=(-Dauto_features=disabled -Dtests=disabled -Dexamples=disabled -Ddoc=disabled -Dnls=disabled)

# GStreamer's core without its pipeline parser (no flex or bison) and its tools, and the
# base libraries with the app plugin.
voice_gstreamer() {
  lib_start gstreamer
  cflags="-O1 -DGST_STATIC_COMPILATION" meson_lib "$work/gstreamer" "${voice_gst_common[@]}" -Dgst_parse=false \
    -Dintrospection=disabled -Dtools=disabled -Dbenchmarks=disabled -Dcheck=disabled -Dcoretracers=disabled \
    -Dptp-helper-permissions=none
  lib_done

  lib_start gst-plugins-base
  cflags="-O1 -DGST_STATIC_COMPILATION" meson_lib "$work/gst-base" "${voice_gst_common[@]}" -Dtools=disabled \
    -Dintrospection=disabled -Dapp=enabled -Dgl=disabled -Dorc=disabled
  lib_done
}

# libsrtp2 over OpenSSL's ciphers (AES-GCM as well as AES-CM).
voice_srtp() {
  lib_start libsrtp2
  cflags="-O2" meson_lib "$work/srtp" -Dcrypto-library=openssl -Dcrypto-library-kdf=disabled -Dtests=disabled \
    -Ddoc=disabled
  lib_done
}

# libnice over OpenSSL, with its GStreamer elements (the nice plugin).
voice_nice() {
  lib_start libnice
  cflags="-O1 -DGST_STATIC_COMPILATION" meson_lib "$work/nice" -Dcrypto-library=openssl -Dgstreamer=enabled \
    -Dgupnp=disabled -Dexamples=disabled -Dtests=disabled -Dintrospection=disabled -Dgtk_doc=disabled
  lib_done
}

# gst-plugins-good (rtp, rtpmanager) and gst-plugins-bad (webrtc, dtls, srtp; no SCTP, so
# no data channels). gst-plugins-bad's Direct3D 11 and CUDA libraries, which it builds
# whenever their headers are found, are left out, and so are its libraries that none of
# those plugins needs (it builds every one of them whatever plugins are on).
voice_gst_plugins() {
  lib_start gst-plugins-good
  cflags="-O1 -DGST_STATIC_COMPILATION" meson_lib "$work/gst-good" "${voice_gst_common[@]}" -Drtp=enabled \
    -Drtpmanager=enabled -Dorc=disabled
  lib_done

  lib_start gst-plugins-bad
  local lib
  for lib in d3d11 cuda; do
    sed -i "/^gst${lib}_dep = dependency('', required : false)/a subdir_done()" \
      "$work/gst-bad/gst-libs/gst/$lib/meson.build"
  done
  meson_skip "$work/gst-bad/gst-libs/gst" uridownloader adaptivedemux audio basecamerabinsrc codecparsers codecs \
    insertbin interfaces isoff mpegts play player transcoder
  # Nor its one program, gst-transcoder, which it builds whatever the options say.
  meson_skip "$work/gst-bad" tools
  cflags="-O1 -DGST_STATIC_COMPILATION" meson_lib "$work/gst-bad" "${voice_gst_common[@]}" -Dwebrtc=enabled \
    -Ddtls=enabled -Dsrtp=enabled -Dsctp=disabled -Dorc=disabled -Dgpl=disabled \
    -Dintrospection=disabled
  lib_done
}

# SDL2's audio alone, over WASAPI, DirectSound and winmm. Its dynamic API table would name
# every subsystem (video among them): it is off, as for a program that carries SDL inside.
voice_sdl2() {
  lib_start SDL2
  sed -i 's/^#define SDL_DYNAMIC_API 1$/#define SDL_DYNAMIC_API 0/' "$work/sdl2/src/dynapi/SDL_dynapi.h"
  opt=-O1 cmake_lib "$work/sdl2" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_CCACHE=OFF \
    -DSDL_AUDIO=ON -DSDL_WASAPI=ON -DSDL_DIRECTX=ON -DSDL_VIDEO=OFF -DSDL_RENDER=OFF -DSDL_JOYSTICK=OFF \
    -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF -DSDL_LOCALE=OFF -DSDL_MISC=OFF \
    -DSDL_FILESYSTEM=OFF -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF -DSDL_RENDER_D3D=OFF \
    -DSDL2_DISABLE_SDL2MAIN=ON -DSDL_DISABLE_INSTALL_DOCS=ON
  lib_done
}

build_voice() {
  fetch_sources libsrtp2:srtp gstreamer1.0:gstreamer gst-plugins-base1.0:gst-base gst-plugins-good1.0:gst-good \
    gst-plugins-bad1.0:gst-bad libnice:nice libsdl2:sdl2
  voice_gstreamer
  voice_srtp
  voice_nice
  voice_gst_plugins
  voice_sdl2
}
