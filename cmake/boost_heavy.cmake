# Files that instantiate Beast's and Asio's templates. Under the sanitizers, UBSan's vptr,
# alignment, null and pointer-overflow checks more than double their compile time while
# looking almost only at Boost's own code; these files keep ASan and the other checks.
function(tandril_boost_heavy)
  if(TANDRIL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS
      -fno-sanitize=vptr,alignment,null,pointer-overflow)
  endif()
endfunction()
