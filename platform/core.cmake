# User folders, locale, data protection, the file manager and the one running instance.
add_library(platform_core ${TANDRIL_LIBRARY_TYPE}
  ${CMAKE_CURRENT_LIST_DIR}/userdirs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/locale.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reveal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance_fake.cpp)
target_include_directories(platform_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(platform_core PUBLIC base)
