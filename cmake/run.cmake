# The build of scripts/run, given to CMake as its initial cache (cmake -C cmake/run.cmake):
# a Release without sanitizers or tests, of which the run builds only the programs it starts
# (tandril, tandril_voice, tandril-devservice). Its first start is mostly this build, so it
# is trimmed like the sanitized one: the shared precompiled headers (as every build), files
# compiled in batches of 8 (cmake/unity.cmake), gold as the linker, and -O2 (quicker to
# compile than CMake's -O3 for Release; GCC 12 also warns wrongly far less often there).
set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
set(TANDRIL_SANITIZE OFF CACHE BOOL "" FORCE)
set(BUILD_TESTING OFF CACHE BOOL "" FORCE)
set(TANDRIL_UNITY_BATCH 8 CACHE STRING "Files per translation unit (0: unity build off)" FORCE)
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
endforeach()
set(CMAKE_EXE_LINKER_FLAGS "-fuse-ld=gold" CACHE STRING "" FORCE)
# The Asio and Beast files, the shell and the panes at -O1 (see cmake/boost_heavy.cmake).
set(TANDRIL_QUICK_FLAGS -O1 CACHE STRING "" FORCE)
