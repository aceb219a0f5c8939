// Start-up's system part on POSIX: SIGINT and SIGTERM end the program in order.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "client/shell/startup_os.h"
#include "client/shell/ui.h"
#include "toolkit/app.h"

namespace tandril {

namespace {
sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

// Every thread made from here on leaves these two to the signal thread.
void prepareProcess() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void quitOnSystemRequests(toolkit::App& app, std::weak_ptr<UI> weak) {
  const sigset_t set = quitSignals();
  std::thread([set, &app, weak] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      const std::string why = sig == SIGTERM ? "收到结束请求(SIGTERM)" : "收到中断(SIGINT)";
      app.RunOnMain([weak, why] {
        if (auto ui = weak.lock()) ui->quit(why);
      });
    }
  }).detach();
}

void tellUser(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void printOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void endProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tandril
