/*
 * Starts children with posix_spawn and follows each one with detached threads. Start opens the
 * descriptors, maps them onto 0, 1 and 2 of the child, spawns it and closes its own write ends.
 * ReapLoop then records the exit status, and ReadLoop, run only when output is captured, drains
 * the pipes. The threads hold State by shared_ptr, so it outlives the handles; they change it
 * under m and notify the waiters, and a full wait needs both reaped and io_done.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/process.h"
#include "base/process_state.h"

extern char** environ;

namespace base {

static_assert(SIGKILL == kKillSignal && SIGTERM == kTerminateSignal);

Process::State::~State() {
  if (stop_fd >= 0) close(stop_fd);
}

// The reaper reaps under m, so the pid cannot have been reused while we hold it.
bool Process::State::Signal(int sig) {
  std::lock_guard<std::mutex> l(m);
  // kill treats 0 and negative values as groups of processes, so those must not reach it.
  if (reaped || pid <= 0) return false;
  return ::kill(pid, sig) == 0;
}

void Process::State::StopReader() {
  if (stop_fd < 0) return;
  // The counter is never read back, so one write keeps the descriptor readable and the stop cannot
  // be missed.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stop_fd, &one, sizeof one);
}

namespace {

Error ErrnoError(const std::string& what, int err) { return Errorf(what + ": " + std::strerror(err)); }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Waits for the child to end without reaping it, then reaps it under the state mutex.
void ReapLoop(const std::shared_ptr<Process::State>& s) {
  const pid_t pid = s->pid;
  siginfo_t si{};
  // Blocks without m, or Signal would stall for the child's whole life. WNOWAIT keeps the pid
  // reserved until the waitpid under the lock.
  while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> l(s->m);
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid && WIFEXITED(st)) {
    s->status = {WEXITSTATUS(st), 0};
  } else if (r == pid && WIFSIGNALED(st)) {
    s->status = {-1, WTERMSIG(st)};
  }  // otherwise reaped elsewhere: status unknown
  // Set after status and under the same lock, so whoever sees reaped also sees the final status.
  s->reaped = true;
  s->waiters.NotifyAll();
}

// Collects captured output until both pipes reach end of file or the reader is stopped.
void ReadLoop(const std::shared_ptr<Process::State>& s, int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  char buf[65536];
  bool stopped = false;
  while (!stopped && (fds[0] >= 0 || fds[1] >= 0)) {
    // poll skips negative descriptors, so a closed or uncaptured pipe keeps its slot.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {s->stop_fd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The round is still finished, so a pipe that is ready gets one more read.
    if (p[2].revents) stopped = true;
    for (int i = 0; i < 2; ++i) {
      // Takes any event, not just POLLIN: a closed pipe may report POLLHUP alone, and the read
      // then returns 0.
      if (fds[i] < 0 || !p[i].revents) continue;
      const ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> l(s->m);
        (i == 0 ? s->out : s->err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fds[i]);
      }
    }
  }
  CloseFd(fds[0]);
  CloseFd(fds[1]);
  std::lock_guard<std::mutex> l(s->m);
  s->io_done = true;
  s->waiters.NotifyAll();
}

// File descriptors the parent opens for one start; closed when it goes out of scope.
struct StartFds {
  // Members stay -1 until opened, so an early return in Start closes just what it had opened.
  int null_fd = -1;
  int out_file = -1, err_file = -1;
  int out_r = -1, out_w = -1, err_r = -1, err_w = -1;
  ~StartFds() {
    for (int* fd : {&null_fd, &out_file, &err_file, &out_r, &out_w, &err_r, &err_w}) CloseFd(*fd);
  }
};

Error OpenOutput(const Output& o, int& file_fd, int& r, int& w) {
  if (o.kind == Output::Kind::kFile) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (o.append ? O_APPEND : O_TRUNC);
    file_fd = open(o.path.c_str(), flags, 0600);
    if (file_fd < 0) return ErrnoError("open " + o.path, errno);
  } else if (o.kind == Output::Kind::kCapture) {
    int p[2];
    // Close-on-exec keeps a child started by another thread from inheriting the write end and
    // holding off end of file.
    if (pipe2(p, O_CLOEXEC) < 0) return ErrnoError("pipe", errno);
    r = p[0];
    w = p[1];
  }
  return {};
}

// Our environment with cmd.env added; the strings must outlive the spawn.
std::vector<std::string> BuildEnv(const Command& cmd) {
  std::set<std::string> names;
  for (const auto& [k, v] : cmd.env) names.insert(k);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    if (!names.count(name)) env.emplace_back(*e);
  }
  for (const auto& [k, v] : cmd.env) env.push_back(k + "=" + v);
  return env;
}

struct SpawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<Process> Process::Start(const Command& cmd) {
  if (cmd.args.empty() || cmd.args[0].empty()) return Errorf("start: no program given");
  if (cmd.out.kind == Output::Kind::kStdout) return Errorf("start: standard output cannot follow itself");
  const std::string what = "start " + cmd.args[0] + (cmd.dir.empty() ? "" : " in " + cmd.dir);

  StartFds fds;
  fds.null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fds.null_fd < 0) return ErrnoError("open /dev/null", errno);
  if (Error e = OpenOutput(cmd.out, fds.out_file, fds.out_r, fds.out_w)) return e;
  // Two separate opens in truncate mode would have separate offsets and overwrite each other, so
  // one descriptor is shared. Paths are compared as text.
  const bool same_file = cmd.err.kind == Output::Kind::kFile && cmd.out.kind == Output::Kind::kFile &&
                         cmd.err.path == cmd.out.path && cmd.err.append == cmd.out.append;
  if (!same_file)
    if (Error e = OpenOutput(cmd.err, fds.err_file, fds.err_r, fds.err_w)) return e;

  auto target = [&](const Output& o, int file_fd, int pipe_w) {
    switch (o.kind) {
      case Output::Kind::kNull: return fds.null_fd;
      case Output::Kind::kFile: return file_fd;
      case Output::Kind::kCapture: return pipe_w;
      default: return -1;
    }
  };
  SpawnAttrs sa;
  int rc = 0;
  // Output files are already open by now, so their relative paths resolve against our folder, not
  // cmd.dir.
  if (!cmd.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&sa.fa, cmd.dir.c_str());
  if (!rc) rc = posix_spawn_file_actions_adddup2(&sa.fa, fds.null_fd, 0);
  if (const int fd = target(cmd.out, fds.out_file, fds.out_w); !rc && fd >= 0)
    rc = posix_spawn_file_actions_adddup2(&sa.fa, fd, 1);
  if (cmd.err.kind == Output::Kind::kStdout) {
    // Must follow the step that sets up 1, as actions run in the order added.
    if (!rc) rc = posix_spawn_file_actions_adddup2(&sa.fa, 1, 2);
  } else if (const int fd = target(cmd.err, same_file ? fds.out_file : fds.err_file, fds.err_w); !rc && fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&sa.fa, fd, 2);
  }
  // Comes last, since the copies above are made from descriptors it closes.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3);
  // The child would otherwise inherit our blocked and ignored signals; it gets an empty mask and
  // default actions. SIGKILL and SIGSTOP cannot be changed, so they leave the set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (!rc) rc = posix_spawnattr_setsigmask(&sa.attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (!rc) rc = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc) return ErrnoError(what, rc);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!cmd.env.empty()) {
    env_strings = BuildEnv(cmd);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  std::vector<char*> argv;
  std::vector<std::string> args = cmd.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const bool capture = fds.out_r >= 0 || fds.err_r >= 0;
  auto s = std::make_shared<State>();
  if (capture) {
    // Made before the spawn, so a failure here leaves no child behind.
    s->stop_fd = eventfd(0, EFD_CLOEXEC);
    if (s->stop_fd < 0) return ErrnoError("eventfd", errno);
  }
  pid_t pid = -1;
  const bool search = cmd.args[0].find('/') == std::string::npos;
  rc = search ? posix_spawnp(&pid, argv[0], &sa.fa, &sa.attr, argv.data(), env)
              : posix_spawn(&pid, argv[0], &sa.fa, &sa.attr, argv.data(), env);
  if (rc) return ErrnoError(what, rc);
  s->pid = pid;
  // No thread has s yet, so no lock is needed. Without capture there is no reader, and Wait
  // depends on reaped alone.
  s->io_done = !capture;
  // The child holds its own copies now.
  CloseFd(fds.out_w);
  // Had we kept a write end, the reader would never see end of file.
  CloseFd(fds.err_w);

  try {
    std::thread([s] { ReapLoop(s); }).detach();
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    // No reaper thread exists, so the child is reaped here to leave no zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Errorf(what + ": " + e.what());
  }
  if (capture) {
    // The reader thread takes ownership, so StartFds must not close these on return.
    const int r_out = std::exchange(fds.out_r, -1), r_err = std::exchange(fds.err_r, -1);
    try {
      std::thread([s, r_out, r_err] { ReadLoop(s, r_out, r_err); }).detach();
    } catch (const std::system_error& e) {
      for (int fd : {r_out, r_err})
        if (fd >= 0) close(fd);
      // The reaper is already running and will collect the child, so the signal goes through the
      // locked path.
      s->Signal(SIGKILL);
      return Errorf(what + ": " + e.what());
    }
  }
  return Process(std::move(s));
}

}  // namespace base
