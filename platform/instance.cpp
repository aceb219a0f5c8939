// The Linux form: a lock file in the profile's folder decides who holds the name and names
// the holder's socket, a Unix socket in a folder only this user can enter carries the
// request "raise" from a later start to the holder, which answers "ok"; the holder answers
// only this user's programs.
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
#include "platform/userdirs.h"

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

bool socketAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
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
  unixHold(int lockFd, int listenFd, const int wake[2], std::string sockPath, std::function<void()> onRaise,
           std::function<bool(int)> fromUser)
      : lock_(lockFd), listen_(listenFd), wake_{wake[0], wake[1]}, path_(std::move(sockPath)),
        fromUser_(std::move(fromUser)) {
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
      // Another user's program gets no answer and raises nothing.
      if (!fromUser_(c)) {
        ::close(c);
        continue;
      }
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
  std::function<bool(int)> fromUser_;
  base::Task task_;
};

class unixInstances : public Instances {
 public:
  explicit unixInstances(InstanceOwners owners) : owners_(std::move(owners)) {}

  base::Result<InstanceClaim> Claim(const std::string& name, std::function<void()> onRaise,
                                    const std::filesystem::path& profile) override {
    if (!validName(name)) return base::Error("instance name not usable: " + name);
    auto dir = folder();
    if (!dir) return dir.error();
    if (!profile.empty())
      if (base::Error err = MakeDirs(profile, 0700)) return err;
    const std::string lockPath = ((profile.empty() ? *dir : profile) / (name + ".lock")).string();
    const std::string sockPath = (*dir / (name + ".sock")).string();
    sockaddr_un addr{};
    if (!socketAddress(sockPath, addr)) return base::Error("instance socket path too long: " + sockPath);

    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return sysError("open " + lockPath);
    struct stat st {};
    if (::fstat(lock, &st) != 0 || !S_ISREG(st.st_mode) || owner(lockPath, st.st_uid) != ::geteuid()) {
      ::close(lock);
      return base::Error("instance lock " + lockPath + " is not a file of this user's");
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      // The socket's place, for a later start whose socket folder is another.
      if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, sockPath.data(), sockPath.size(), 0) != ssize_t(sockPath.size())) {
        base::Error err = sysError("write " + lockPath);
        ::close(lock);
        return err;
      }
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
      auto fromUser = [peer = owners_.peer](int c) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
        return (peer ? peer(cred.uid) : cred.uid) == ::geteuid();
      };
      return InstanceClaim{std::make_unique<unixHold>(lock, s, wake, sockPath, std::move(onRaise), fromUser)};
    }
    const bool held = errno == EWOULDBLOCK;
    base::Error lockErr = sysError("lock " + lockPath);
    if (!held) {
      ::close(lock);
      return lockErr;
    }
    // The holder's socket as its lock names it, when that lies in a folder of this user's
    // alone (a holder that has not written it yet: ours).
    std::string theirs = sockPath;
    char buf[sizeof addr.sun_path];
    const ssize_t n = ::pread(lock, buf, sizeof buf, 0);
    ::close(lock);
    if (n > 0) {
      const std::filesystem::path named(std::string(buf, size_t(n)));
      sockaddr_un at{};
      if (named.is_absolute() && privateFolder(named.parent_path()) && socketAddress(named.string(), at)) {
        theirs = named.string();
        addr = at;
      }
    }
    auto asked = askHolder(addr, theirs);
    if (!asked) return base::Error::Wrap("another start holds " + lockPath + ": " + asked.error().Text(), kInstanceUnreachable);
    return asked;
  }

 private:
  uid_t owner(const std::string& path, uid_t uid) const { return owners_.file ? owners_.file(path, uid) : uid; }

  // A folder of this user's alone (group and others have no access at all).
  bool privateFolder(const std::filesystem::path& dir) const {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && owner(dir.string(), st.st_uid) == ::geteuid() &&
           (st.st_mode & 077) == 0;
  }

  // The runtime folder when it is private; else a folder of our own in the user's cache
  // folder, made for the purpose and checked as the runtime folder is.
  base::Result<std::filesystem::path> folder() const {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && privateFolder(runtime)) return std::filesystem::path(runtime);
    auto cache = CacheDir();
    if (!cache) return base::Error("no folder for the instance lock: neither a private XDG_RUNTIME_DIR nor a cache folder");
    const std::filesystem::path own = *cache / "Tandril" / "instance";
    if (base::Error err = MakeDirs(own, 0700)) return err;
    if (!privateFolder(own))
      return base::Error("instance folder " + own.string() + " is open to other users or not this user's");
    return own;
  }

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

  InstanceOwners owners_;
};

}  // namespace

Instances& Instances::System() {
  static unixInstances s{InstanceOwners{}};
  return s;
}

std::unique_ptr<Instances> NewSystemInstances(InstanceOwners owners) {
  return std::make_unique<unixInstances>(std::move(owners));
}

}  // namespace platform
