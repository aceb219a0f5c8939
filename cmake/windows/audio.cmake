# The voice helper Tandril语音.exe: the sources of audio/CMakeLists.txt with the Windows
# form of its console output, GStreamer's webrtcbin and SDL2's audio (WASAPI) built static.
set(A ${S}/audio)
add_library(voice_core STATIC ${A}/codec.cpp ${A}/conout_windows.cpp ${A}/crypto.cpp ${A}/device.cpp ${A}/gate.cpp
  ${A}/interactive.cpp ${A}/jitter.cpp ${A}/options.cpp ${A}/pump.cpp ${A}/signal.cpp ${A}/vad.cpp)
target_include_directories(voice_core PUBLIC ${S})
target_link_libraries(voice_core PUBLIC base PRIVATE platform_core win_boost)

add_library(voice_peer STATIC ${A}/peer.cpp)
target_link_libraries(voice_peer PUBLIC voice_core PRIVATE win_gstreamer win_openssl)

add_library(voice_sdl STATIC ${A}/device_sdl.cpp)
target_link_libraries(voice_sdl PUBLIC voice_core PRIVATE win_sdl2)
# The device code calls no SDL_main.
target_compile_definitions(voice_sdl PRIVATE SDL_MAIN_HANDLED)

# A console program with wmain: its arguments as UTF-16.
add_executable(tandril_voice ${A}/main.cpp)
set_target_properties(tandril_voice PROPERTIES OUTPUT_NAME "Tandril语音")
target_link_options(tandril_voice PRIVATE -municode)
target_link_libraries(tandril_voice PRIVATE voice_peer voice_sdl voice_core)
tandril_version_resource(tandril_voice DESCRIPTION "Tandril 语音助手" ORIGINAL_FILENAME "Tandril语音.exe")

if(BUILD_TESTING)
  set(T ${S}/tests/audio)
  # The helper's core: codec, keys and box, devices as records and frames, gate, console
  # questions, jitter buffer, command line, send pump and the audio path through them.
  tandril_win_test(voice_tests
    SOURCES ${T}/audio_path_test.cpp ${T}/codec_test.cpp ${T}/crypto_test.cpp ${T}/device_test.cpp ${T}/gate_test.cpp
      ${T}/interactive_test.cpp ${T}/jitter_test.cpp ${T}/options_test.cpp ${T}/pump_test.cpp
    LIBS voice_core)
  set_source_files_properties(${T}/audio_path_test.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  # Two WebRTC peers in one program through the in-test relay, on 127.0.0.1.
  add_library(room_relay STATIC ${T}/room_relay.cpp)
  target_include_directories(room_relay PUBLIC ${S})
  target_link_libraries(room_relay PUBLIC base PRIVATE win_boost win_openssl)
  tandril_win_test(voice_peer_tests SOURCES ${T}/peer_test.cpp LIBS voice_peer room_relay win_gstreamer win_openssl)
  # Through the precompiled header, g++ 12 takes the copies of its room names for reads out of
  # bounds (-Warray-bounds, a false positive inside std::string).
  set_source_files_properties(${T}/peer_test.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endif()
