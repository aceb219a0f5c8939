# Sync engine: engine record and lifecycle, relay frames and reassembly, loop guards.
add_library(client_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_peers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_route.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loopguard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp)
target_include_directories(client_engine PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(client_engine PUBLIC client_core client_media client_account base PRIVATE Boost::url)
