# cmake -DCHECK=<cmake/unity_check.cmake> -DWORK=<scratch folder> -P unity_check_test.cmake
# Runs the unity check over small pairs of files: each case either passes or names the clash.
cmake_minimum_required(VERSION 3.25)

set(failures "")
# case NAME EXPECT A_TEXT B_TEXT: EXPECT is "" for a pass, else a text the refusal contains.
function(case name expect a b)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/a.cpp "${a}")
  file(WRITE ${dir}/b.cpp "${b}")
  file(WRITE ${dir}/list.txt "${dir}/a.cpp\n${dir}/b.cpp\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIST=${dir}/list.txt -DTARGET=${name}
                          -DSTAMP=${dir}/ok -P ${CHECK}
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${dir}/ok)
      set(failures "${failures}${name}: refused: ${err}\n" PARENT_SCOPE)
    endif()
  elseif(rc EQUAL 0 OR EXISTS ${dir}/ok)
    set(failures "${failures}${name}: passed, expected \"${expect}\"\n" PARENT_SCOPE)
  else()
    string(FIND "${err}" "${expect}" at)
    if(at LESS 0)
      set(failures "${failures}${name}: refused without \"${expect}\": ${err}\n" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Overloads that only the combined unit would see.
case(local_overload "f is declared in a.cpp, b.cpp"
  "namespace x {\nnamespace {\nint f(int v) { return v; }\n}  // namespace\n}  // namespace x\n"
  "namespace x {\nnamespace {\nlong f(long v) { return v + 1; }\n}\n}\n")
case(static_against_external "g is declared in a.cpp, b.cpp"
  "static int g(int v) { return v; }\n"
  "namespace y {\nstd::vector<int> g(const std::string& s, int n = {}) {\n  return {};\n}\n}\n")
case(template_overload "h is declared in a.cpp, b.cpp"
  "namespace {\ntemplate <typename T, typename = std::enable_if_t<(sizeof(T) > 1)>>\nT h(T v) { return v; }\n}\n"
  "namespace {\nint h(char c) { return c; }\n}\n")
case(using_declarations "pick is declared in a.cpp, b.cpp"
  "namespace t {\nusing lib::one::pick;\n}\n"
  "namespace t {\nusing lib::two::pick;\n}\n")
case(using_directive "a.cpp: using namespace fixture"
  "namespace t {\nnamespace {\nusing namespace fixture;\n}\n}\n"
  "int b() { return 0; }\n")
case(macro_left_defined "b.cpp: macro NEED_X is not undefined"
  "#define KEPT 1\n#undef KEPT\n"
  "#define NEED_X() \\\n  if (!x) return\nvoid f() { NEED_X(); }\n")

# What the compiler refuses itself or what stays inside its own scope passes.
case(clean ""
  [=[
#include <string>
#define GONE(x) x
using namespace std::chrono_literals;
using std::string;
namespace t {
namespace {
// int f(long) { "{" in a comment
const char* kBrace = "{ f( } \" {";
const char kOpen = '{';
const char* kRaw = R"(int f(long) { )";
struct Box {
  int f(long v) { return int(v); }
  static int f2(int v) { return v; }
};
auto lambda = [](int v) { return v; };
}  // namespace
int Box2::f(int v) { return v; }
Box2::~Box2() {}
TEST(Suite, Same) { EXPECT_EQ(1, 1); }
}  // namespace t
#undef GONE
]=]
  [=[
using std::string;
using namespace std::literals;
namespace t {
namespace {
struct Other {
  int f(long v) { return int(v); }
};
int used(int v) { return GONE2(v); }
}  // namespace
int Box2::g(int v) { return v; }
TEST(Suite, Same) { EXPECT_EQ(1, 1); }
std::string external(int v);
}  // namespace t
]=])

if(failures)
  message(FATAL_ERROR "unity check cases failed:\n${failures}")
endif()
