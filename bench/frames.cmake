add_executable(bench_frames ${CMAKE_CURRENT_LIST_DIR}/frames.cpp)
target_link_libraries(bench_frames PRIVATE client_engine)
