/*
 * Finds and kills this user's processes by executable name on Linux, and holds the fake used by
 * tests. Both system calls first narrow the process list to candidates, then ask /proc again about
 * each one, because the list is a snapshot that may be out of date. Killing also takes a pidfd
 * before that second look, so the check and the signal concern the same process. The constructor,
 * System and the fake are built on Windows too. The fake keeps its counts, error and call counters
 * under one mutex.
 */
#include "platform/tasks.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace platform {

// Only a reference is kept, so the list must outlive this object.
ProcImageTasks::ProcImageTasks(ProcessList& list) : list_(list) {}

ImageTasks& ImageTasks::System() {
  static ProcImageTasks tasks;
  return tasks;
}

#ifndef _WIN32
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdKill(int fd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0)); }

// The file name of the process's executable; empty when it has ended, is a zombie or
// is not ours to see.
std::string exeNameOf(pid_t pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts a long target silently, so a result that fills the buffer
  // may be incomplete and counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string_view s(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this mark when the executable's file was removed while the program runs, as an
  // update may do. "/opt/app/tool (deleted)" still gives "tool".
  if (s.size() > kDeleted.size() && s.substr(s.size() - kDeleted.size()) == kDeleted)
    s.remove_suffix(kDeleted.size());
  const size_t slash = s.find_last_of('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// The process runs `image` and belongs to this user.
bool isOurs(pid_t pid, std::string_view image) {
  struct stat st {};
  const std::string dir = "/proc/" + std::to_string(pid);
  // The owner of the /proc folder stands for the owner of the process. A process that has gone
  // fails the stat and so does not match.
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid() && exeNameOf(pid) == image;
}

// The processes of this user whose executable is named `image`, as listed.
base::Result<std::vector<ProcessInfo>> candidates(ProcessList& list, std::string_view image) {
  auto found = FindByExeName(list, image);
  if (!found) return found.error();
  std::vector<ProcessInfo> out;
  const uid_t me = ::getuid();
  // Leaving out our own id keeps KillAll from ending its caller when both run the same image;
  // Running does not count the caller either.
  for (auto& p : *found)
    if (p.uid == me && p.pid > 0 && p.pid != ::getpid()) out.push_back(p);
  return out;
}

}  // namespace

base::Result<bool> ProcImageTasks::Running(std::string_view image) {
  auto procs = candidates(list_, image);
  if (!procs) return procs.error();
  for (const auto& p : *procs)
    if (isOurs(p.pid, image)) return true;
  return false;
}

base::Result<int> ProcImageTasks::KillAll(std::string_view image) {
  auto procs = candidates(list_, image);
  if (!procs) return procs.error();
  int killed = 0;
  base::Error first;
  for (const auto& p : *procs) {
    const int fd = pidfdOpen(p.pid);
    if (fd < 0) continue;  // ended meanwhile
    // The handle pins one process: check that it is still one of ours before signalling.
    if (isOurs(p.pid, image)) {
      // ESRCH means the process ended after the check, which is neither a kill nor an error. Other
      // failures do not stop the loop, and the first is remembered.
      if (pidfdKill(fd) == 0) {
        ++killed;
      } else if (errno != ESRCH && !first) {
        first = base::Error("end " + std::string(image) + " (pid " + std::to_string(p.pid) + "): " +
                            std::strerror(errno));
      }
    }
    ::close(fd);
  }
  // An error is reported only when nothing was killed: with one process killed and one refused the
  // result is 1. No matching process gives 0.
  if (first && killed == 0) return first;
  return killed;
}
#endif

// Zero and negative counts remove the entry, so a name in the map means at least one process;
// Running relies on that.
void FakeImageTasks::SetRunning(const std::string& image, int count) {
  std::lock_guard<std::mutex> l(mu_);
  if (count > 0)
    running_[image] = count;
  else
    running_.erase(image);
}

void FakeImageTasks::Fail(base::Error err) {
  std::lock_guard<std::mutex> l(mu_);
  err_ = std::move(err);
}

base::Result<bool> FakeImageTasks::Running(std::string_view image) {
  std::lock_guard<std::mutex> l(mu_);
  // Counted before the error is looked at, so failed calls are included.
  ++running_calls_;
  if (err_) return err_;
  return running_.find(image) != running_.end();
}

base::Result<int> FakeImageTasks::KillAll(std::string_view image) {
  std::lock_guard<std::mutex> l(mu_);
  ++kill_calls_;
  if (err_) return err_;
  auto it = running_.find(image);
  // The entry stays: after SetRunning with 3, each KillAll returns 3 and Running stays true.
  return it == running_.end() ? 0 : it->second;
}

int FakeImageTasks::RunningCalls() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_calls_;
}

int FakeImageTasks::KillCalls() const {
  std::lock_guard<std::mutex> l(mu_);
  return kill_calls_;
}

}  // namespace platform
