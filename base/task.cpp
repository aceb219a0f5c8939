/*
 * Runs task bodies under a replaceable fault guard and turns exceptions and symbols into readable
 * text. Go and Task both pass through RunGuarded, on the new thread, to the installed hook or the
 * default printer. The hook is looked up as each body starts, so replacing it leaves running tasks
 * alone.
 */
#include "base/task.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/task_stack.h"

namespace base {

namespace {

std::shared_mutex g_mu;
GuardHook g_hook;

void defaultGuard(const std::string& label, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    std::string what = CurrentExceptionText();
    std::fprintf(stderr, "!!! task %s failed: %s\n%s", label.c_str(), what.c_str(), CurrentStack().c_str());
  }
}

}  // namespace

void SetGuardHook(GuardHook hook) {
  std::unique_lock<std::shared_mutex> l(g_mu);
  g_hook = std::move(hook);
}

void RunGuarded(const std::string& label, const std::function<void()>& body) {
  GuardHook hook;
  {
    std::shared_lock<std::shared_mutex> l(g_mu);
    // Copied so that the lock is free while body runs; otherwise SetGuardHook would wait for
    // running tasks to end.
    hook = g_hook;
  }
  if (hook)
    hook(label, body);
  else
    defaultGuard(label, body);
}

void Go(std::string label, std::function<void()> body) {
  StartDetached([label = std::move(label), body = std::move(body)] { RunGuarded(label, body); });
}

Task::Task(std::string label, std::function<void()> body)
    : t_([label = std::move(label), body = std::move(body)] { RunGuarded(label, body); }) {}

std::string Demangled(const std::string& name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && dem ? std::string(dem.get()) : name;
}

int FirstFrame(void* const* frames, int n, const void* caller, int skip) {
  // With caller at index 2, skip 1 gives 2 and skip 0 gives 1, CurrentStack's own frame.
  for (int i = 0; i < n; i++)
    if (frames[i] == caller) return i + skip - 1 < 0 ? 0 : i + skip - 1;
  return skip;
}

std::string CurrentExceptionText() {
  auto ep = std::current_exception();
  if (!ep) return "unknown fault";
  try {
    // Rethrown so that the handlers below can tell its type.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* s) {
    return s;
  } catch (const std::string& s) {
    return s;
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace base
