# The program tandril.exe and what only it needs: the one running program per profile.
add_library(platform_instance STATIC ${S}/platform/instance_windows.cpp)
target_link_libraries(platform_instance PUBLIC base platform_win32 user32)

if(BUILD_TESTING)
  # The program the tests start as the holder of a name, and as a later start.
  add_executable(instance_holder ${S}/tests/windows/instance_holder.cpp)
  target_link_libraries(instance_holder PRIVATE platform_instance)
  tandril_win_test(platform_instance_tests SOURCES ${S}/tests/windows/instance_windows_test.cpp
    LIBS platform_instance platform_core)
  add_dependencies(platform_instance_tests instance_holder)
  # The probe of a running client's windows, for the test that drives tandril.exe.
  add_executable(wintool ${S}/tests/windows/wintool.cpp)
  target_link_libraries(wintool PRIVATE base shell32 ole32 user32)
endif()

# The client's GUI: the global keys and screenshots, the panes and the shell, over the
# toolkit's Win32 form.
if(TARGET toolkit AND TARGET client_sync)
  set(C ${S}/client)
  add_library(platform_folderdialog STATIC ${S}/platform/folderdialog.cpp)
  target_link_libraries(platform_folderdialog PUBLIC base)

  add_library(client_snip STATIC ${C}/clip/hotkey.cpp ${C}/clip/snip.cpp ${C}/clip/snip_overlay.cpp)
  target_link_libraries(client_snip PUBLIC client_clip client_engine client_core client_media toolkit
    platform_desktop platform_services platform_shellexec base)

  # The shell and the two pane libraries link each other.
  add_library(client_roles STATIC ${C}/roles/ui_roles.cpp ${C}/roles/ui_card.cpp ${C}/roles/ui_devices.cpp
    ${C}/roles/ui_voice.cpp ${C}/roles/ui_stats.cpp ${C}/roles/ui_account.cpp ${C}/roles/ui_empty.cpp)
  add_library(client_transfers STATIC ${C}/transfers/transfers.cpp ${C}/transfers/ui_transfer.cpp
    ${C}/transfers/ui_feedback.cpp ${C}/transfers/ui_confirm.cpp ${C}/transfers/ui_quickpick.cpp
    ${C}/transfers/ui_folder.cpp ${C}/transfers/ui_drop.cpp ${C}/transfers/ui_update.cpp
    ${C}/transfers/ui_history.cpp)
  add_library(client_shell STATIC ${C}/shell/activity.cpp ${C}/shell/dispatch.cpp ${C}/shell/folderpick.cpp
    ${C}/shell/hotkeyrec.cpp ${C}/shell/notify.cpp ${C}/shell/settings.cpp ${C}/shell/startup.cpp
    ${C}/shell/startup_windows.cpp ${C}/shell/tray.cpp ${C}/shell/ui.cpp ${C}/shell/windows.cpp)
  foreach(t client_roles client_transfers client_shell)
    target_link_libraries(${t} PUBLIC client_ui client_account client_engine client_sync client_clip client_snip
      client_core toolkit platform_folderdialog platform_instance platform_services base PRIVATE win_boost)
  endforeach()
  target_link_libraries(client_roles PUBLIC client_shell)
  target_link_libraries(client_transfers PUBLIC client_shell client_roles)
  target_link_libraries(client_shell PUBLIC client_roles client_transfers)

  # The voice helper control, the update check, the diagnostics export and the notification
  # registration come from client_services.
  if(TARGET client_services)
    foreach(t client_roles client_transfers client_shell)
      target_link_libraries(${t} PUBLIC client_services)
    endforeach()

    # The GUI program: wWinMain, no console; the icon, version and manifest as resources.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(icon ${CMAKE_CURRENT_BINARY_DIR}/tandril.ico)
    add_custom_command(OUTPUT ${icon} COMMAND Python3::Interpreter ${C}/shell/make_icon.py ${icon}
      DEPENDS ${C}/shell/make_icon.py COMMENT "Drawing the program's icon")
    add_executable(tandril WIN32 ${C}/shell/main_windows.cpp ${icon})
    target_link_libraries(tandril PRIVATE client_shell shell32)
    target_link_options(tandril PRIVATE -municode)
    tandril_version_resource(tandril DESCRIPTION "Tandril" ORIGINAL_FILENAME "tandril.exe"
      ICON ${icon} MANIFEST ${C}/shell/tandril.manifest)
  endif()
endif()
