# The client's services: the voice helper's control, the version file and the installer,
# the diagnostics export and the registration for desktop notifications.
if(TARGET client_account)
  add_library(client_services STATIC ${S}/client/services/voice.cpp ${S}/client/services/update.cpp
    ${S}/client/services/diag.cpp ${S}/client/services/setup.cpp)
  target_link_libraries(client_services PUBLIC base client_core client_account client_httpc
    platform_core platform_media platform_services platform_shellexec PRIVATE win_boost win_minizip)
endif()
