# The tools of the test of tandril.exe beside a Linux client (scripts/test-windows): the
# desktop tool and the probe it loads into the running program.
add_executable(tandril-wintool ${S}/tests/windows/wintool.cpp)
target_link_libraries(tandril-wintool PRIVATE base shell32 ole32 uuid)
target_link_options(tandril-wintool PRIVATE -municode)
add_library(tandril-winprobe SHARED ${S}/tests/windows/winprobe.cpp)
set_target_properties(tandril-winprobe PROPERTIES PREFIX "")
target_link_libraries(tandril-winprobe PRIVATE shell32 user32)
target_link_options(tandril-winprobe PRIVATE -static -static-libgcc -static-libstdc++)
