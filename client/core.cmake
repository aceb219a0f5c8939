# Settings core: configuration, log and fault guards, message table, version, keys, roles.
add_library(client_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crashlog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crashlog_throw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/i18n.cpp
  ${CMAKE_CURRENT_LIST_DIR}/i18n_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/roles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version.cpp)
target_include_directories(client_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(client_core PUBLIC base platform_core PRIVATE tandril_buildinfo ${CMAKE_DL_LIBS})
