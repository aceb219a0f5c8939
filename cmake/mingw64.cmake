# Windows programs built on Linux with mingw-w64 (posix threads); their tests run under
# wine64 (through scripts/windows/wine-run). TANDRIL_WIN_PREFIX names the folder of the
# third-party libraries built for it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(DEFINED ENV{TANDRIL_WIN_PREFIX})
  set(TANDRIL_WIN_PREFIX $ENV{TANDRIL_WIN_PREFIX} CACHE PATH "Third-party libraries built for Windows")
endif()
if(TANDRIL_WIN_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TANDRIL_WIN_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${TANDRIL_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs carry their C and C++ runtimes, so that wine needs no DLL path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run)
