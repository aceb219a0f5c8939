#pragma once
// A private X server for tests that grab keys, inject input or capture the screen, which
// must not share a display with other tests running at the same time. Xvfb picks a free
// display number itself; DISPLAY points at it for the rest of the process.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testenv {

class PrivateXvfb {
 public:
  // The server of this process, started on first use; empty when Xvfb cannot run.
  static const std::string& Display() {
    static PrivateXvfb x;
    return x.display_;
  }

  // Display() and DISPLAY set to it; false when there is none.
  static bool Use() {
    const std::string& d = Display();
    if (d.empty()) return false;
    ::setenv("DISPLAY", d.c_str(), 1);
    return true;
  }

 private:
  PrivateXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    // Xvfb writes the display number and a newline once it accepts connections.
    std::string num;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~PrivateXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testenv
