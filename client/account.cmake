# The shared HTTP client (account API, entrance probe, version file, installer download).
add_library(client_httpc STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/httpc.cpp)
target_include_directories(client_httpc PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(client_httpc PUBLIC base PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

# The account service client and the choice of service entrance.
add_library(client_account STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/account.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/entrance.cpp)
target_include_directories(client_account PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(client_account PUBLIC client_httpc client_core base PRIVATE Boost::url)
