// The Linux form: a lock file decides who holds the name, a Unix socket beside it carries
// the request "raise" from a later start to the holder, which answers "ok".
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/task.h"
#include "platform/instance.h"

namespace platform {

namespace {

constexpr char kRequest[] = "raise\n";
constexpr char kAnswer[] = "ok\n";
// A holder that has just taken the lock may not listen yet.
constexpr int kConnectTries = 40;
constexpr auto kConnectPause = std::chrono::milliseconds(50);
constexpr int kIOTimeoutMs = 2000;

base::Error sysError(const std::string& what) { return base::Error(what + ": " + std::strerror(errno)); }

bool validName(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return n != "." && n != "..";
}

void setTimeouts(int fd) {
  timeval tv{kIOTimeoutMs / 1000, (kIOTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads up to max bytes or a line feed; false on an error or the end before one.
bool readLine(int fd, std::string& out, size_t max) {
  char c;
  while (out.size() < max) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += c;
    if (c == '\n') return true;
  }
  return false;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

class unixHold : public InstanceHold {
 public:
  unixHold(int lockFd, int listenFd, const int wake[2], std::string sockPath, std::function<void()> onRaise)
      : lock_(lockFd), listen_(listenFd), wake_{wake[0], wake[1]}, path_(std::move(sockPath)) {
    task_ = base::Task("单实例", [this, raise = std::move(onRaise)] { serve(raise); });
  }
  ~unixHold() override {
    (void)!::write(wake_[1], "x", 1);
    task_.Join();
    // Still holding the lock: the socket is ours to remove.
    ::unlink(path_.c_str());
    ::close(listen_);
    for (int fd : wake_) ::close(fd);
    ::close(lock_);
  }

 private:
  void serve(const std::function<void()>& onRaise) {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      setTimeouts(c);
      std::string line;
      if (readLine(c, line, sizeof kRequest) && line == kRequest) {
        if (onRaise) onRaise();
        writeAll(c, kAnswer);
      }
      ::close(c);
    }
  }

  int lock_, listen_;
  int wake_[2];
  std::string path_;
  base::Task task_;
};

class unixInstances : public Instances {
 public:
  base::Result<InstanceClaim> Claim(const std::string& name, std::function<void()> onRaise) override {
    if (!validName(name)) return base::Error("instance name not usable: " + name);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return base::Error("no XDG_RUNTIME_DIR");
    const std::filesystem::path dir(runtime);
    const std::string lockPath = (dir / (name + ".lock")).string();
    const std::string sockPath = (dir / (name + ".sock")).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sockPath.size() >= sizeof addr.sun_path) return base::Error("instance socket path too long: " + sockPath);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);

    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return sysError("open " + lockPath);
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(sockPath.c_str());  // left by a holder that ended without cleaning up
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) {
        base::Error err = sysError("socket");
        ::close(lock);
        return err;
      }
      if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(sockPath.c_str(), 0600) != 0 ||
          ::listen(s, 8) != 0) {
        base::Error err = sysError("listen on " + sockPath);
        ::close(s);
        ::unlink(sockPath.c_str());
        ::close(lock);
        return err;
      }
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC) != 0) {
        base::Error err = sysError("pipe");
        ::close(s);
        ::unlink(sockPath.c_str());
        ::close(lock);
        return err;
      }
      return InstanceClaim{std::make_unique<unixHold>(lock, s, wake, sockPath, std::move(onRaise))};
    }
    const bool held = errno == EWOULDBLOCK;
    base::Error lockErr = sysError("lock " + lockPath);
    ::close(lock);
    if (!held) return lockErr;
    return askHolder(addr, sockPath);
  }

 private:
  static base::Result<InstanceClaim> askHolder(const sockaddr_un& addr, const std::string& sockPath) {
    base::Error last;
    for (int i = 0; i < kConnectTries; i++) {
      if (i) std::this_thread::sleep_for(kConnectPause);
      const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return sysError("socket");
      if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        last = sysError("connect " + sockPath);
        ::close(s);
        if (errno == ENOENT || errno == ECONNREFUSED) continue;
        return last;
      }
      setTimeouts(s);
      std::string answer;
      const bool ok = writeAll(s, kRequest) && readLine(s, answer, sizeof kAnswer) && answer == kAnswer;
      ::close(s);
      if (!ok) return base::Error("the running instance did not answer on " + sockPath);
      return InstanceClaim{};
    }
    return last;
  }
};

}  // namespace

Instances& Instances::System() {
  static unixInstances s;
  return s;
}

}  // namespace platform
