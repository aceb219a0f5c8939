# Options for the heaviest code whose speed nobody notices, outside the sanitized build:
# the files that instantiate Asio's and Beast's templates (they move a connection's bytes
# with Beast's simple loops), the shell and the panes (widget trees and callbacks) and the
# devservice (a local test server). cmake/run.cmake sets -O1, which compiles them in about
# a quarter less time than -O2.
set(TANDRIL_QUICK_FLAGS "" CACHE STRING "Compile options of the Asio and Beast files and the panes outside the sanitized build")

# Gives the targets named TANDRIL_QUICK_FLAGS.
function(tandril_quick)
  if(TANDRIL_QUICK_FLAGS AND NOT TANDRIL_SANITIZE)
    foreach(t ${ARGN})
      target_compile_options(${t} PRIVATE ${TANDRIL_QUICK_FLAGS})
    endforeach()
  endif()
endfunction()

# Files that instantiate Beast's and Asio's templates. Under the sanitizers, UBSan's vptr,
# alignment, null and pointer-overflow checks more than double their compile time while
# looking almost only at Boost's own code; these files keep ASan and the other checks.
# The checks those files drop; test programs drop them too (see tandril_test_checks).
set(TANDRIL_COSTLY_UBSAN -fno-sanitize=vptr,alignment,null,pointer-overflow)

# Elsewhere they are kept out of the unity batches (the Release of scripts/run): each is a
# large translation unit of its own, and together they made one of over two minutes.
function(tandril_boost_heavy)
  if(TANDRIL_SANITIZE)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS ${TANDRIL_COSTLY_UBSAN})
  else()
    set_property(SOURCE ${ARGN} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    if(TANDRIL_QUICK_FLAGS AND NOT TANDRIL_SANITIZE)
      set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS ${TANDRIL_QUICK_FLAGS})
    endif()
  endif()
endfunction()

# The tests' and benchmarks' own code (every target under tests/ and bench/, from the root
# CMakeLists.txt, and their precompiled header): the code under test keeps every check; the
# harness keeps ASan and the cheap UBSan checks, which halves its compile time.
function(tandril_test_checks target)
  if(TANDRIL_SANITIZE)
    target_compile_options(${target} PRIVATE ${TANDRIL_COSTLY_UBSAN})
  endif()
endfunction()

# The shell and the panes: widget trees, callbacks and text, no byte buffers of their own.
# A null dereference there is still reported by ASan; the alignment, null and
# pointer-overflow checks cost a third of their compile time. vptr stays: they cast widgets.
function(tandril_gui_checks target)
  if(TANDRIL_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=alignment,null,pointer-overflow)
  else()
    tandril_quick(${target})
  endif()
endfunction()
