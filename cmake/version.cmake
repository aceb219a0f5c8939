# The program's version: the constant kVersionNumber in client/core/version.cpp, or
# TANDRIL_VERSION_OVERRIDE, which a build sets to report another version (the update test
# builds a newer one). Sets TANDRIL_VERSION ("4.3.3") and TANDRIL_VERSION_COMMA ("4,3,3,0").
file(STRINGS ${CMAKE_SOURCE_DIR}/client/core/version.cpp tandril_version_line
  REGEX "kVersionNumber = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" TANDRIL_VERSION "${tandril_version_line}")
if(NOT TANDRIL_VERSION)
  message(FATAL_ERROR "no version number in client/core/version.cpp")
endif()

set(TANDRIL_VERSION_OVERRIDE "" CACHE STRING "A version number to build instead of the one in client/core/version.cpp")
# The header is made in every build, empty unless it overrides the number, so that the
# builds compile alike and share ccache's objects: only client/core/version.cpp, which alone
# includes it, differs between a build and its override.
set(tandril_override_dir ${CMAKE_BINARY_DIR}/version_override)
set(tandril_override_text "#pragma once\n")
if(TANDRIL_VERSION_OVERRIDE)
  if(NOT TANDRIL_VERSION_OVERRIDE MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "TANDRIL_VERSION_OVERRIDE must be three numbers: ${TANDRIL_VERSION_OVERRIDE}")
  endif()
  set(TANDRIL_VERSION ${TANDRIL_VERSION_OVERRIDE})
  string(APPEND tandril_override_text "#define TANDRIL_VERSION_OVERRIDE \"${TANDRIL_VERSION}\"\n")
endif()
file(CONFIGURE OUTPUT ${tandril_override_dir}/tandril_version_override.h CONTENT "${tandril_override_text}")
include_directories(${tandril_override_dir})
string(REPLACE "." "," TANDRIL_VERSION_COMMA "${TANDRIL_VERSION},0")

# A Windows program's version resource, with its icon and manifest when given.
#   tandril_version_resource(<target> DESCRIPTION <text> ORIGINAL_FILENAME <name>
#                            [ICON <file.ico>] [MANIFEST <file.manifest>])
function(tandril_version_resource target)
  cmake_parse_arguments(V "" "DESCRIPTION;ORIGINAL_FILENAME;ICON;MANIFEST" "" ${ARGN})
  if(NOT V_DESCRIPTION OR NOT V_ORIGINAL_FILENAME)
    message(FATAL_ERROR "tandril_version_resource(${target}) needs DESCRIPTION and ORIGINAL_FILENAME")
  endif()
  set(extra "")
  if(V_ICON)
    string(APPEND extra "1 ICON \"${V_ICON}\"\n")
  endif()
  if(V_MANIFEST)
    string(APPEND extra "1 24 \"${V_MANIFEST}\"\n")
  endif()
  set(TANDRIL_RC_DESCRIPTION ${V_DESCRIPTION})
  set(TANDRIL_RC_ORIGINAL_FILENAME ${V_ORIGINAL_FILENAME})
  set(TANDRIL_RC_EXTRA ${extra})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${V_ICON};${V_MANIFEST}")
endfunction()
