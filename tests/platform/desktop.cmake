pkg_check_modules(PLATT_X11 REQUIRED IMPORTED_TARGET x11 xtst)
tandril_test(platform_desktop_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_test.cpp
  LIBS platform_desktop PkgConfig::PLATT_X11)
