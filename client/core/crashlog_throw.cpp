// Keeps the stack of each exception thrown inside a guard, so that the guard can log where a
// fault began rather than where it was caught.
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <exception>
#include <string>
#include <typeinfo>

#include "base/task.h"

namespace tandril::crashlog_detail {

namespace {

struct ThrowSite {
  const void* object = nullptr;
  std::string stack;
};

thread_local int t_guardDepth = 0;
thread_local ThrowSite t_sites[4];
thread_local unsigned t_next = 0;

}  // namespace

void enterGuard() { ++t_guardDepth; }
void leaveGuard() { --t_guardDepth; }

void recordThrow(const void* object) {
  if (t_guardDepth <= 0) return;
  ThrowSite& s = t_sites[t_next++ % 4];
  s.object = object;
  s.stack = base::CurrentStack(3);
}

// The stack recorded when the exception being handled was thrown; empty when unknown.
std::string throwStack() {
  std::exception_ptr ep = std::current_exception();
  static_assert(sizeof(ep) == sizeof(void*));
  // The exception pointer holds the address of the thrown object.
  const void* object = *reinterpret_cast<void* const*>(&ep);
  if (!object) return {};
  // Newest first: a freed exception's address is often reused by the next one.
  for (unsigned i = 1; i <= 4; i++) {
    ThrowSite& s = t_sites[(t_next - i) % 4];
    if (s.object == object) return s.stack;
  }
  return {};
}

}  // namespace tandril::crashlog_detail

#ifdef _WIN32
// The static C++ runtime is linked into each program: the programs link with
// --wrap=__cxa_throw, which sends every throw here and names the runtime's own __real_.
extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  tandril::crashlog_detail::recordThrow(object);
  __real___cxa_throw(object, type, destroy);
}
#else
extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  tandril::crashlog_detail::recordThrow(object);
  next(object, type, destroy);
  __builtin_unreachable();
}
#endif
