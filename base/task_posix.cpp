// Detached threads, and stack traces through glibc's backtrace; names come from the program's
// exported symbols.
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/task.h"
#include "base/task_stack.h"

namespace base {

void StartDetached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

[[gnu::noinline]] std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> syms(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = FirstFrame(frames, n, __builtin_return_address(0), skip); i < n; i++) {
    std::string line = syms ? syms.get()[i] : "?";
    // "binary(mangled+0x1f) [0x...]": demangle the part between '(' and '+'.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      line = line.substr(0, open + 1) + Demangled(line.substr(open + 1, plus - open - 1)) + line.substr(plus);
    }
    out += "    " + line + "\n";
  }
  return out;
}

}  // namespace base
