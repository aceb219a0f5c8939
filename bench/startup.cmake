pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(bench_startup PRIVATE toolkit toolkit_testing base PkgConfig::BENCH_X11)
