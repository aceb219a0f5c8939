# The system's folder dialog: the PowerShell form and a fake for tests.
add_library(platform_folderdialog ${TANDRIL_LIBRARY_TYPE} ${CMAKE_CURRENT_LIST_DIR}/folderdialog.cpp)
target_include_directories(platform_folderdialog PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(platform_folderdialog PUBLIC base)
