# Third-party libraries built for Windows by scripts/test-windows, static, in link order.
# The image codecs.
add_library(win_codecs INTERFACE)
target_include_directories(win_codecs INTERFACE ${W}/include)
foreach(lib tiff jpeg png16 webp gif z stb)
  find_library(WIN_LIB_${lib} NAMES ${lib} lib${lib}.a PATHS ${W}/lib NO_DEFAULT_PATH REQUIRED)
  target_link_libraries(win_codecs INTERFACE ${WIN_LIB_${lib}})
endforeach()
add_library(win_gtest INTERFACE)
target_include_directories(win_gtest INTERFACE ${W}/include)
foreach(lib gmock gtest_main gtest)
  find_library(WIN_LIB_${lib} NAMES ${lib} PATHS ${W}/lib NO_DEFAULT_PATH REQUIRED)
  target_link_libraries(win_gtest INTERFACE ${WIN_LIB_${lib}})
endforeach()
