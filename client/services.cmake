# Services: voice helper control, version file and installer, diagnostics export and the
# registration for desktop notifications.
pkg_check_modules(SERVICES_MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
add_library(client_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/voice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diag.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp)
target_include_directories(client_services PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(client_services PUBLIC base client_core client_account client_httpc platform_services
  PRIVATE Boost::url PkgConfig::SERVICES_MINIZIP)
