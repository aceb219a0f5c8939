# The client below its GUI: the settings core with the log and its fault guards, images and
# files, the account's HTTP client, the engine with its relay, the clipboard watcher and
# the sync paths.
if(NOT TARGET tandril_buildinfo)
  include(${S}/cmake/buildinfo.cmake)
endif()

add_library(client_core STATIC ${S}/client/core/config.cpp ${S}/client/core/crashlog.cpp
  ${S}/client/core/crashlog_windows.cpp ${S}/client/core/crypto.cpp ${S}/client/core/i18n.cpp
  ${S}/client/core/i18n_table.cpp ${S}/client/core/roles.cpp ${S}/client/core/version.cpp)
target_link_libraries(client_core PUBLIC base platform_core win_json PRIVATE tandril_buildinfo)
# Through the precompiled header, g++ 12 takes the pairing salt's concatenation for a copy out
# of bounds (-Warray-bounds, a false positive inside std::string).
set_source_files_properties(${S}/client/core/crypto.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
# The throw hook goes into every program that links the core: the programs carry the C++
# runtime, whose throws the linker sends through the hook.
add_library(client_throw_hook OBJECT ${S}/client/core/crashlog_throw.cpp)
target_include_directories(client_throw_hook PRIVATE ${S})
set(is_program $<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>)
target_link_libraries(client_core INTERFACE $<${is_program}:$<TARGET_OBJECTS:client_throw_hook>>
  $<${is_program}:-Wl,--wrap=__cxa_throw>)

# Images and bitmaps, received files and read files.
add_library(client_media STATIC ${S}/client/media/imagefmt.cpp ${S}/client/media/imagefmt_codec.cpp
  ${S}/client/media/imagefmt_codec_png.cpp ${S}/client/media/dib.cpp ${S}/client/media/imageecho.cpp
  ${S}/client/media/filesave.cpp ${S}/client/media/fileread.cpp)
target_link_libraries(client_media PUBLIC base client_core platform_core platform_media PRIVATE win_codecs)

# The account's HTTP client needs libcurl.
if(TARGET win_curl)
  add_library(client_httpc STATIC ${S}/client/account/httpc.cpp)
  target_link_libraries(client_httpc PUBLIC base PRIVATE win_curl win_openssl)
  add_library(client_account STATIC ${S}/client/account/account.cpp ${S}/client/account/entrance.cpp)
  target_link_libraries(client_account PUBLIC client_httpc client_core base PRIVATE win_boost)

  add_library(client_engine STATIC ${S}/client/engine/engine.cpp ${S}/client/engine/engine_peers.cpp
    ${S}/client/engine/engine_recent.cpp ${S}/client/engine/engine_relay.cpp ${S}/client/engine/engine_resend.cpp
    ${S}/client/engine/engine_route.cpp ${S}/client/engine/loopguard.cpp ${S}/client/engine/protocol.cpp
    ${S}/client/engine/recvrecord.cpp)
  target_link_libraries(client_engine PUBLIC client_core client_media client_account base PRIVATE win_boost)
endif()

# The clipboard back end, watcher and writer, the marks of our own content and the conflicts.
add_library(client_clip STATIC ${S}/client/clip/winclip.cpp ${S}/client/clip/clipboard.cpp
  ${S}/client/clip/clipmark.cpp ${S}/client/clip/clipconflict.cpp)
target_link_libraries(client_clip PUBLIC client_core client_media platform_clip base)
if(TARGET client_engine)
  target_link_libraries(client_clip PUBLIC client_engine)
  add_library(client_sync STATIC ${S}/client/engine/engine_batch.cpp ${S}/client/engine/engine_files.cpp
    ${S}/client/engine/engine_recv.cpp ${S}/client/engine/engine_send.cpp ${S}/client/engine/engine_sync.cpp)
  target_link_libraries(client_sync PUBLIC client_engine client_clip client_media base)
endif()

if(BUILD_TESTING)
  set(T ${S}/tests/client)
  tandril_win_test(client_winclip_tests LOCK desktop
    SOURCES ${T}/clip/winclip_test.cpp ${S}/tests/windows/winclip_windows_test.cpp
    LIBS client_clip)
  # The tests of tests/client that use no temporary home: on Windows the user folders are
  # the shell's known folders, which the environment does not move.
  # Images, bitmaps and read files, with fixtures made by the codecs themselves.
  add_library(client_media_fixtures STATIC ${T}/media/media_fixtures.cpp)
  target_link_libraries(client_media_fixtures PUBLIC client_media PRIVATE win_codecs)
  tandril_win_test(client_media_tests
    SOURCES ${T}/media/imagefmt_test.cpp ${T}/media/dib_test.cpp ${T}/media/imageecho_test.cpp
    ${T}/media/fileread_test.cpp
    LIBS client_media client_media_fixtures win_codecs)
  tandril_win_test(client_core_tests LOCK user_folders
    SOURCES ${T}/core/crashlog_windows_test.cpp ${T}/core/crypto_test.cpp ${T}/core/roles_test.cpp
    ${T}/core/version_test.cpp
    LIBS client_core tandril_buildinfo)
  if(TARGET client_sync)
    tandril_win_test(client_engine_tests
      SOURCES ${T}/engine/engine_test.cpp ${T}/engine/recvrecord_test.cpp ${T}/engine/engine_targets_test.cpp ${T}/engine/loopguard_test.cpp
      ${T}/engine/protocol_test.cpp ${T}/engine/engine_peers_test.cpp ${T}/engine/engine_route_test.cpp
      LIBS client_engine)
    tandril_win_test(client_clipmark_tests SOURCES ${T}/clip/clipmark_test.cpp LIBS client_clip)
    # The send, receive and batch paths with the engine's fake relay and the real disk.
    # Compiled alone: the macros of its windows.h (CF_UNICODETEXT) would reach the files after it.
    set_source_files_properties(${T}/engine/engine_recv_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    tandril_win_test(client_sync_tests
      SOURCES ${T}/engine/engine_batch_test.cpp ${T}/engine/engine_files_test.cpp ${T}/engine/engine_recv_test.cpp
      ${T}/engine/engine_resend_test.cpp ${T}/engine/engine_send_test.cpp ${T}/engine/engine_sync_test.cpp
      LIBS client_sync)
  endif()
endif()

# The engine host of the integration tests, on the Win32 clipboard with --desktop-clip: the
# Windows side of the exchange that scripts/test-windows runs with a Linux host.
if(TARGET client_sync)
  add_executable(tandril-engine-host ${S}/tests/integration/engine_host.cpp
    ${S}/tests/integration/engine_host_windows.cpp)
  target_link_libraries(tandril-engine-host PRIVATE client_sync client_clip client_engine win_json)
  # The snipping tool needs the GUI toolkit, which is not built for Windows yet.
  target_compile_definitions(tandril-engine-host PRIVATE TANDRIL_ENGINE_HOST_NO_SNIP)
endif()

# The HTTP client's trust on Windows: the system's ROOT store and the extra authority file.
if(BUILD_TESTING AND TARGET client_httpc)
  tandril_win_test(client_httpc_tests LOCK root_store
    SOURCES ${T}/account/httpc_windows_test.cpp
    LIBS client_httpc platform_core ws_test_server win_boost win_openssl crypt32)
endif()
