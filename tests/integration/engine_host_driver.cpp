/*
 * Runs a host program as a child process and turns its line-based output into queues that a test
 * can wait on. A reader thread sorts lines by prefix into events, confirmations, the newest status
 * and command replies, all guarded by mu_, and wakes waiters through cv_. Do sends a command and
 * collects replies up to "ok" or "err "; it takes cmdMu_ before mu_, so replies of two commands
 * don't mix. The end of the child's output sets ended_, which releases calls waiting for replies,
 * events or confirmations.
 */
#include "tests/integration/engine_host_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#ifndef TANDRIL_ENGINE_HOST_PATH
#error "TANDRIL_ENGINE_HOST_PATH must name the tandril-engine-host program"
#endif

extern char** environ;

namespace tandril::testing {

base::Result<std::unique_ptr<EngineHost>> EngineHost::Start(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env) {
  return StartProgram({TANDRIL_ENGINE_HOST_PATH}, args, env);
}

base::Result<std::unique_ptr<EngineHost>> EngineHost::StartProgram(const std::vector<std::string>& command,
                                                                 const std::vector<std::string>& args,
                                                                 const std::vector<std::string>& env) {
  if (command.empty()) return base::Error("no program");
  // A host that ended must not end the test with SIGPIPE: its writes fail instead.
  ::signal(SIGPIPE, SIG_IGN);
  int toHost[2], fromHost[2];
  // Close-on-exec keeps these ends out of other children. A second host that inherited the write
  // end would keep the first one from seeing its input end.
  if (::pipe2(toHost, O_CLOEXEC) != 0) return base::Error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(fromHost, O_CLOEXEC) != 0) {
    ::close(toHost[0]);
    ::close(toHost[1]);
    return base::Error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 don't carry close-on-exec, so the child keeps descriptors 0 and 1
  // while the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, toHost[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromHost[1], 1);
  // argv and envp borrow the callers' strings, which must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string_view have(*e);
    // The comparison includes the "=", so "HOME=/x" replaces "HOME=/root" but leaves "HOMEPAGE=y"
    // alone. An entry without "=" replaces nothing.
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& n) {
      const size_t eq = n.find('=');
      return eq != std::string::npos && have.substr(0, eq + 1) == std::string_view(n).substr(0, eq + 1);
    });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& n : env) envp.push_back(const_cast<char*>(n.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn takes a path and doesn't search PATH. It returns the error number instead of
  // setting errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, command[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child's ends are closed here on success and failure alike. If fromHost[1] stayed open, the
  // reader would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(toHost[0]);
  ::close(fromHost[1]);
  if (rc != 0) {
    ::close(toHost[1]);
    ::close(fromHost[0]);
    return base::Error(std::string("spawn: ") + std::strerror(rc));
  }
  std::unique_ptr<EngineHost> h(new EngineHost());
  h->pid_ = pid;
  h->in_ = toHost[1];
  h->out_ = fromHost[0];
  // Started last, when out_ is set. The raw pointer stays valid because the destructor joins the
  // thread.
  h->reader_ = std::thread([p = h.get()] { p->readLoop(); });
  return h;
}

EngineHost::~EngineHost() {
  if (in_ >= 0) {
    const char q[] = "quit\n";
    (void)!::write(in_, q, sizeof q - 1);
    ::close(in_);
  }
  int st = 0;
  bool reaped = false;
  // 1000 polls of 10 ms give the host about 10 seconds to exit before SIGKILL.
  for (int i = 0; i < 1000 && !reaped; i++) {
    reaped = ::waitpid(pid_, &st, WNOHANG) == pid_;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  // Joining comes after the child has ended, since that is what ends the blocking read. out_ is
  // closed after the join, so the thread can't read a reused descriptor.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

namespace {

// The top-level "kind" of an event line: the host's lines are compact, and inside a string
// every quote is escaped, so `{"kind":` and `,"kind":` only ever begin that key.
int kindOf(const std::string& line) {
  // Both keys are 8 characters long, so at + 8 is where the number starts: {"kind":9} gives 9. A
  // line without the key gives 0.
  for (const char* key : {"{\"kind\":", ",\"kind\":"})
    if (size_t at = line.find(key); at != std::string::npos) return std::atoi(line.c_str() + at + 8);
  return 0;
}

}  // namespace

void EngineHost::readLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t at = 0;
    // A read may stop inside a line. With "ok\neve" in buf, "ok" is handled and "eve" waits for
    // the next chunk.
    for (size_t nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = buf.substr(at, nl - at);
      std::lock_guard<std::mutex> l(mu_);
      if (line.rfind("event ", 0) == 0) {
        const int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        raw_.push_back({line.substr(6), kindOf(line), at});
      }
      else if (line.rfind("ask ", 0) == 0)
        asks_.push_back(nlohmann::json::parse(line.substr(4), nullptr, false));
      else if (line.rfind("status ", 0) == 0)
        status_ = std::atoi(line.c_str() + 7);
      else
        replies_.push_back(line);
      // Waiters with different conditions share cv_, so waking just one could wake the wrong one.
      cv_.notify_all();
    }
    buf.erase(0, at);
  }
  std::lock_guard<std::mutex> l(mu_);
  ended_ = true;
  cv_.notify_all();
}

base::Result<std::vector<std::string>> EngineHost::Do(const std::string& line, std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> one(cmdMu_);
  std::string l = line + "\n";
  if (::write(in_, l.data(), l.size()) != ssize_t(l.size())) return base::Error("engine host: write failed");
  std::vector<std::string> got;
  std::unique_lock<std::mutex> lk(mu_);
  // The deadline is set once and covers the whole answer, not each line of it.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!cv_.wait_until(lk, until, [&] { return !replies_.empty() || ended_; }))
      return base::Error("engine host: no answer to " + line);
    if (replies_.empty()) return base::Error("engine host ended");
    std::string r = std::move(replies_.front());
    replies_.pop_front();
    if (r == "ok") return got;
    if (r.rfind("err ", 0) == 0) return base::Error(r.substr(4));
    got.push_back(std::move(r));
  }
}

void EngineHost::Set(const std::string& key, const std::string& value) {
  auto r = Do("set " + key + " " + value);
  EXPECT_TRUE(r.ok()) << key << ": " << r.error().Text();
}

void EngineHost::Cmd(const std::string& line) {
  auto r = Do(line);
  EXPECT_TRUE(r.ok()) << line << ": " << r.error().Text();
}

// The caller must hold mu_. events_[i] is the parsed raw_[i], so parsing resumes at
// events_.size().
void EngineHost::parseNew() {
  for (size_t i = events_.size(); i < raw_.size(); i++) {
    // With exceptions off, bad JSON becomes a discarded value that still takes its slot, which
    // keeps the indexes aligned.
    events_.push_back(nlohmann::json::parse(raw_[i].json, nullptr, false));
    if (events_.back().is_object()) events_.back()["at_us"] = raw_[i].at_us;
  }
}

std::vector<nlohmann::json> EngineHost::Events(size_t from) {
  std::lock_guard<std::mutex> l(mu_);
  parseNew();
  if (from >= events_.size()) return {};
  return std::vector<nlohmann::json>(events_.begin() + ptrdiff_t(from), events_.end());
}

size_t EngineHost::EventCount() {
  std::lock_guard<std::mutex> l(mu_);
  return raw_.size();
}

// from is a zero-based index that is itself included, and n counts from 1: kinds 3, 10, 10 with
// kind 10, from 1 and n 2 give the third event.
std::optional<int64_t> EngineHost::KindAt(int kind, size_t from, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  size_t seen = 0;
  for (size_t i = from; i < raw_.size(); i++)
    if (raw_[i].kind == kind && ++seen == n) return raw_[i].at_us;
  return std::nullopt;
}

// pred runs with mu_ held, so it must not call methods of this host that lock it. Each call
// searches from the first event again; within a call, from keeps wake-ups from testing an event
// twice.
std::optional<nlohmann::json> EngineHost::WaitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                                    std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  size_t from = 0;
  std::optional<nlohmann::json> found;
  cv_.wait_for(lk, limit, [&] {
    parseNew();
    for (; from < events_.size(); from++)
      if (pred(events_[from])) {
        found = events_[from];
        return true;
      }
    return ended_;
  });
  return found;
}

std::optional<nlohmann::json> EngineHost::WaitKind(int kind, std::chrono::milliseconds limit) {
  return WaitEvent([kind](const nlohmann::json& ev) { return ev.value("kind", 0) == kind; }, limit);
}

std::optional<nlohmann::json> EngineHost::WaitAsk(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  // A confirmation already queued is still returned after the host has ended.
  if (!cv_.wait_for(lk, limit, [&] { return !asks_.empty() || ended_; }) || asks_.empty()) return std::nullopt;
  nlohmann::json j = std::move(asks_.front());
  asks_.pop_front();
  return j;
}

bool EngineHost::WaitStatus(int s, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return status_ == s; });
}

std::vector<std::tuple<std::string, size_t, std::string>> EngineHost::Clip() {
  std::vector<std::tuple<std::string, size_t, std::string>> out;
  auto r = Do("clip");
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r) return out;
  for (const auto& line : *r) {
    // "clip <name> <size> <sha>"; a registered name may hold blanks.
    size_t shaAt = line.rfind(' '), sizeAt = line.rfind(' ', shaAt - 1);
    // Fields are cut from the right: "clip HTML Format 12 ab" gives "HTML Format", 12 and "ab".
    out.emplace_back(line.substr(5, sizeAt - 5), std::stoull(line.substr(sizeAt + 1, shaAt - sizeAt - 1)),
                     line.substr(shaAt + 1));
  }
  return out;
}

}  // namespace tandril::testing
