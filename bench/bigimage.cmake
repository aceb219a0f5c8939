# Needs the engine host and the devservice fixture of the integration tests.
if(TARGET engine_host_driver)
  add_executable(bench_bigimage ${CMAKE_CURRENT_LIST_DIR}/bigimage.cpp)
  target_link_libraries(bench_bigimage PRIVATE engine_host_driver devservice_fixture client_account client_media)
endif()
