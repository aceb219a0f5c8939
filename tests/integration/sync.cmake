# Engines in step: tandril-engine-host runs one engine per process (each has its own
# clipboard, receive folder and poll pause); the tests drive two or more through the
# devservice relay.
add_executable(tandril-engine-host ${CMAKE_CURRENT_LIST_DIR}/engine_host.cpp)
target_link_libraries(tandril-engine-host PRIVATE client_sync client_snip client_engine)

add_library(engine_host_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/engine_host_driver.cpp)
target_include_directories(engine_host_driver PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(engine_host_driver PUBLIC base GTest::gtest)
target_compile_definitions(engine_host_driver PRIVATE
  TANDRIL_ENGINE_HOST_PATH="$<TARGET_FILE:tandril-engine-host>")
add_dependencies(engine_host_driver tandril-engine-host)

tandril_test(integration_sync_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_test.cpp
  LIBS engine_host_driver client_account client_media devservice_fixture z)
