# The Win32 clipboard calls with an in-process implementation, and the portable layer.
add_library(platform_clip STATIC
  ${CMAKE_CURRENT_LIST_DIR}/winclip.cpp)
target_include_directories(platform_clip PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(platform_clip PUBLIC base)
