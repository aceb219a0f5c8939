# Two engine hosts on the desktop's clipboard of two Xvfb displays, with xclip as the
# other program on each.
tandril_test(integration_desktop_clip_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_clip_test.cpp
  LIBS engine_host_driver client_account client_media devservice_fixture z)
