# The test helper program: prints its arguments, fails like a helper, or runs until ended.
add_executable(tandril_fake_helper ${CMAKE_CURRENT_LIST_DIR}/fake_helper.cpp)

tandril_test(platform_services_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tasks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notifyreg_test.cpp
  LIBS platform_services)
target_compile_definitions(platform_services_tests PRIVATE TANDRIL_FAKE_HELPER="$<TARGET_FILE:tandril_fake_helper>")
add_dependencies(platform_services_tests tandril_fake_helper)
