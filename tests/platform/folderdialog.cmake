tandril_test(platform_folderdialog_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/folderdialog_test.cpp
  LIBS platform_folderdialog)
target_compile_definitions(platform_folderdialog_tests PRIVATE TANDRIL_FAKE_HELPER="$<TARGET_FILE:tandril_fake_helper>")
add_dependencies(platform_folderdialog_tests tandril_fake_helper)
