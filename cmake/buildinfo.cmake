# Embeds the revision, commit time and modified flag into a generated header.
# The header is refreshed at every build so that the version text stays current.
set(TANDRIL_BUILDINFO_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TANDRIL_BUILDINFO_DIR})
add_custom_target(tandril_buildinfo_gen
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${TANDRIL_BUILDINFO_DIR}/buildinfo.h
          -P ${CMAKE_SOURCE_DIR}/cmake/write_buildinfo.cmake
  BYPRODUCTS ${TANDRIL_BUILDINFO_DIR}/buildinfo.h
  COMMENT "build information")
add_library(tandril_buildinfo INTERFACE)
target_include_directories(tandril_buildinfo INTERFACE ${TANDRIL_BUILDINFO_DIR})
add_dependencies(tandril_buildinfo tandril_buildinfo_gen)
