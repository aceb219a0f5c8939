add_executable(bench_compress ${CMAKE_CURRENT_LIST_DIR}/compress.cpp)
target_link_libraries(bench_compress PRIVATE client_media)
