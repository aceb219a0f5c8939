#pragma once
// A private X display for one test: Xvfb on the first free number of the range in
// $TANDRIL_TEST_DISPLAYS ("first-last", default 200-299), so that tests running at once
// never share a clipboard. Several may be started for tests that need two desktops.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace testhelper {

class Xvfb {
 public:
  // None when Xvfb is missing or no number of the range is free.
  static std::unique_ptr<Xvfb> Start() {
    int first = 200, last = 299;
    if (const char* r = std::getenv("TANDRIL_TEST_DISPLAYS")) {
      const std::string s = r;
      const size_t dash = s.find('-');
      first = std::atoi(s.substr(0, dash).c_str());
      last = dash == std::string::npos ? first : std::atoi(s.substr(dash + 1).c_str());
    }
    for (int n = first; n <= last; n++) {
      if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
      auto x = std::unique_ptr<Xvfb>(new Xvfb());
      if (x->launch(n)) return x;
    }
    return nullptr;
  }

  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // ":231"
  const std::string& Name() const { return name_; }

 private:
  Xvfb() = default;

  // Xvfb writes the number to -displayfd once it serves; it exits without a word when
  // the number is taken.
  bool launch(int n) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(fds[0]);
      const std::string num = ":" + std::to_string(n), fd = std::to_string(fds[1]);
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, 1), ::dup2(devnull, 2);
      ::execlp("Xvfb", "Xvfb", num.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp", "-displayfd",
               fd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    while (got.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[16];
      const ssize_t k = ::read(fds[0], buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, size_t(k));
    }
    ::close(fds[0]);
    if (got.find('\n') == std::string::npos) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    pid_ = pid;
    name_ = ":" + std::to_string(n);
    return true;
  }

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace testhelper
