#include "base/task.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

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
    hook = g_hook;
  }
  if (hook)
    hook(label, body);
  else
    defaultGuard(label, body);
}

void Go(std::string label, std::function<void()> body) {
  std::thread([label = std::move(label), body = std::move(body)] { RunGuarded(label, body); }).detach();
}

Task::Task(std::string label, std::function<void()> body)
    : t_([label = std::move(label), body = std::move(body)] { RunGuarded(label, body); }) {}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> syms(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = skip; i < n; i++) {
    std::string line = syms ? syms.get()[i] : "?";
    // "binary(mangled+0x1f) [0x...]": demangle the part between '(' and '+'.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                 std::free);
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out += "    " + line + "\n";
  }
  return out;
}

std::string CurrentExceptionText() {
  auto ep = std::current_exception();
  if (!ep) return "unknown fault";
  try {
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
