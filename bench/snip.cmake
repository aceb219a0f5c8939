pkg_check_modules(BENCH_SNIP REQUIRED IMPORTED_TARGET x11 libpng)
add_executable(bench_snip ${CMAKE_CURRENT_LIST_DIR}/snip.cpp)
target_link_libraries(bench_snip PRIVATE client_snip client_ui PkgConfig::BENCH_SNIP)
