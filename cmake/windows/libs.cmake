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
# The static libraries LIBS of ${W}/lib (in link order) as the INTERFACE target ${target},
# with what they need: SYSTEM (system libraries or other targets) and DEFINES. Each library
# is an imported target that needs the next one, so that the linker sees them in order.
function(tandril_win_lib target)
  cmake_parse_arguments(L "" "" "LIBS;SYSTEM;DEFINES" ${ARGN})
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${W}/include)
  target_compile_definitions(${target} INTERFACE ${L_DEFINES})
  set(previous ${target})
  foreach(lib ${L_LIBS})
    find_library(WIN_LIB_${lib} NAMES lib${lib}.a PATHS ${W}/lib NO_DEFAULT_PATH REQUIRED)
    add_library(win_lib_${lib} STATIC IMPORTED)
    set_target_properties(win_lib_${lib} PROPERTIES IMPORTED_LOCATION ${WIN_LIB_${lib}})
    target_link_libraries(${previous} INTERFACE win_lib_${lib})
    set(previous win_lib_${lib})
  endforeach()
  target_link_libraries(${previous} INTERFACE ${L_SYSTEM})
endfunction()
# libssl and libcrypto, with the system libraries they call.
tandril_win_lib(win_openssl LIBS ssl crypto SYSTEM ws2_32 gdi32 crypt32 bcrypt advapi32 user32)
tandril_win_lib(win_sodium LIBS sodium SYSTEM advapi32 DEFINES SODIUM_STATIC)
tandril_win_lib(win_argon2 LIBS argon2)
# Boost's headers (Asio, Beast, URL), Boost.URL's compiled part, and the socket libraries of Asio.
tandril_win_lib(win_boost LIBS boost_url SYSTEM ws2_32 mswsock)
tandril_win_lib(win_json)
