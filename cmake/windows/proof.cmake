# The tools of the test of tandril.exe beside a Linux client (scripts/test-windows) and of
# scripts/run-windows: the desktop tool and the probe it loads into the running program.
add_executable(tandril-desktool ${S}/tests/windows/desk_tool.cpp)
target_link_libraries(tandril-desktool PRIVATE base user32)
target_link_options(tandril-desktool PRIVATE -municode)
add_library(tandril-trayprobe SHARED ${S}/tests/windows/tray_probe.cpp)
set_target_properties(tandril-trayprobe PROPERTIES PREFIX "")
target_link_libraries(tandril-trayprobe PRIVATE shell32 user32)
target_link_options(tandril-trayprobe PRIVATE -static -static-libgcc -static-libstdc++)

# The main window of a logged-in client as Wine shows it, in both languages (the pictures
# stay in the build folder).
if(BUILD_TESTING AND TARGET client_shell)
  tandril_win_test(client_main_shot_tests LOCK desktop SOURCES ${S}/tests/windows/main_window_shot_test.cpp
    LIBS client_shell)
  target_compile_definitions(client_main_shot_tests PRIVATE TANDRIL_ARTIFACT_DIR="${CMAKE_CURRENT_BINARY_DIR}/shots")
endif()

# Every window and pane in both languages and variants as Wine's fonts draw them, each text
# checked to be seen whole (the pictures stay in the build folder). Its cases run in one
# process, each with a temporary home that the shell's folders follow, in a Wine prefix of its
# own: what its hundreds of windows and its tray icon leave in the desktop's processes slowed
# every window test after it.
if(BUILD_TESTING AND TARGET client_shell)
  add_executable(client_shell_textsfit_tests ${S}/tests/client/shell/textsfit_test.cpp
    ${S}/tests/windows/shell_folders_windows.cpp ${S}/tests/windows/wine_desktop_windows.cpp)
  target_link_libraries(client_shell_textsfit_tests PRIVATE client_shell win_gtest)
  set_target_properties(client_shell_textsfit_tests PROPERTIES TANDRIL_TEST ON)
  target_compile_definitions(client_shell_textsfit_tests PRIVATE
    TANDRIL_ARTIFACT_DIR="${CMAKE_CURRENT_BINARY_DIR}/test-artifacts/textsfit")
  add_test(NAME client_shell_textsfit_tests:TextsFit COMMAND client_shell_textsfit_tests)
  set_tests_properties(client_shell_textsfit_tests:TextsFit PROPERTIES TIMEOUT 1200 RESOURCE_LOCK desktop
    ENVIRONMENT WINEPREFIX=${CMAKE_BINARY_DIR}/wine-textsfit-tests)
endif()
