# Files that instantiate Beast's and Asio's templates. Under the sanitizers, UBSan's vptr,
# alignment, null and pointer-overflow checks more than double their compile time while
# looking almost only at Boost's own code; these files keep ASan and the other checks.
# The checks those files drop; test programs drop them too (see tandril_test_checks).
set(TANDRIL_COSTLY_UBSAN -fno-sanitize=vptr,alignment,null,pointer-overflow)

# Elsewhere they are kept out of the unity batches (the Release of scripts/run): each is a
# large translation unit of its own, and together they made one of over two minutes.
function(tandril_boost_heavy)
  if(TANDRIL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS ${TANDRIL_COSTLY_UBSAN})
  else()
    set_property(SOURCE ${ARGN} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# The tests' and benchmarks' own code (every target under tests/ and bench/, from the root
# CMakeLists.txt, and their precompiled header): the code under test keeps every check; the
# harness keeps ASan and the cheap UBSan checks, which halves its compile time.
function(tandril_test_checks target)
  if(TANDRIL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE ${TANDRIL_COSTLY_UBSAN})
  endif()
endfunction()

# The shell and the panes: widget trees, callbacks and text, no byte buffers of their own.
# A null dereference there is still reported by ASan; the alignment, null and
# pointer-overflow checks cost a third of their compile time. vptr stays: they cast widgets.
function(tandril_gui_checks target)
  if(TANDRIL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-sanitize=alignment,null,pointer-overflow)
  endif()
endfunction()
