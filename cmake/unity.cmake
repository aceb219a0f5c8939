# In the sanitized build, libraries and programs are compiled a few files at a time, as
# one translation unit each (CMake's unity build): the templates of GoogleTest, json and
# the standard library are then instantiated and instrumented once per batch, not once
# per file. So does the Release of scripts/run (cmake/run.cmake sets the batch). Other
# builds compile file by file, so that a file missing an include still fails there.
#
# Files that share a batch share one scope. The compiler refuses most clashes (two types,
# variables or same-signature functions of one name); cmake/unity_check.cmake refuses the
# rest (see there), in every build, before a target's files are compiled. A file with its
# own compile options is compiled alone, as is one marked SKIP_UNITY_BUILD_INCLUSION or
# SKIP_PRECOMPILE_HEADERS.
if(TANDRIL_SANITIZE)
  set(batch 8)
else()
  set(batch 0)
endif()
set(TANDRIL_UNITY_BATCH ${batch} CACHE STRING "Files per translation unit (0: unity build off)")

# Batches the files of each of the targets named.
function(tandril_unity)
  foreach(t ${ARGN})
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    set(together "")
    foreach(s ${sources})
      get_filename_component(path ${s} ABSOLUTE BASE_DIR ${source_dir})
      if(NOT s MATCHES "\\.cpp$")
        # Only .cpp files are checked, so only they are combined.
        if(s MATCHES "\\.(c|cc|cxx)$")
          set_source_files_properties(${path} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
        continue()
      endif()
      set(alone FALSE)
      # A file kept out of the precompiled header must come first in its unit too.
      foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION
                SKIP_PRECOMPILE_HEADERS)
        get_source_file_property(v ${path} TARGET_DIRECTORY ${t} ${p})
        if(v)
          set(alone TRUE)
        endif()
      endforeach()
      if(alone)
        set_source_files_properties(${path} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      else()
        list(APPEND together ${path})
      endif()
    endforeach()
    list(LENGTH together n)
    if(n LESS 2)
      continue()
    endif()
    if(TANDRIL_UNITY_BATCH GREATER 0)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TANDRIL_UNITY_BATCH})
    endif()
    set(list_file ${CMAKE_BINARY_DIR}/unity_check/${t}.txt)
    set(stamp ${CMAKE_BINARY_DIR}/unity_check/${t}.ok)
    list(JOIN together "\n" content)
    file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}\n" @ONLY)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DTARGET=${t} -DSTAMP=${stamp}
              -P ${CMAKE_SOURCE_DIR}/cmake/unity_check.cmake
      DEPENDS ${together} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/unity_check.cmake
      COMMENT "Checking that the files of ${t} can share one scope" VERBATIM)
    add_custom_target(${t}_unity_check DEPENDS ${stamp})
    add_dependencies(${t} ${t}_unity_check)
  endforeach()
endfunction()
