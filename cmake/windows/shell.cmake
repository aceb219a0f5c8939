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
endif()
