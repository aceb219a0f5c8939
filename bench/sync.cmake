# Needs the engine host and the devservice fixture of the integration tests.
if(TARGET engine_host_driver)
  add_executable(bench_sync ${CMAKE_CURRENT_LIST_DIR}/sync.cpp)
  target_link_libraries(bench_sync PRIVATE engine_host_driver devservice_fixture client_account client_engine client_sync)
endif()
