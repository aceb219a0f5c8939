/*
 * Lists processes from a /proc-style folder and finds those that run a given executable.
 * ReadProcFolder takes each numbered subfolder, reads its status file and exe link, and falls back
 * to the command line or the kernel's short name when the link cannot be read. FindByExeName works
 * on whichever ProcessList it is handed, so the filter is the same for the system's list and the
 * fake. Name comparison and path separators differ by platform and are chosen at compile time.
 */
#include "platform/proclist.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf.h"
#else
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/files.h"
#endif

namespace platform {

namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "\\/";

bool sameName(std::string_view a, std::string_view b) {
  // Both sides are widened because the ordinal comparison, with TRUE for ignoring case, takes
  // UTF-16. A failed comparison returns 0, which counts as different.
  const std::wstring wa = base::ToWide(a), wb = base::ToWide(b);
  return ::CompareStringOrdinal(wa.data(), int(wa.size()), wb.data(), int(wb.size()), TRUE) == CSTR_EQUAL;
}
#else
constexpr const char* kSeparators = "/";

bool sameName(std::string_view a, std::string_view b) { return a == b; }
#endif

std::string lastElement(std::string_view p) {
  // Without a separator the whole text is the name; "/usr/bin/cat" gives "cat".
  const size_t slash = p.find_last_of(kSeparators);
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

#ifndef _WIN32
constexpr size_t kMaxProcFile = 64 * 1024;

std::string readText(const std::string& path) {
  auto r = base::ReadFile(path, kMaxProcFile);
  // An unreadable file and an empty one look the same to callers, which fits files that can vanish
  // at any moment.
  if (!r) return {};
  return std::string(r->begin(), r->end());
}

// The value after "<key>:" in a status file, trimmed; empty when missing.
std::string statusField(const std::string& status, std::string_view key) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + pos, end - pos);
    // The colon is tested right after the key, so "Uid" cannot match a longer field name that
    // starts with it. The size check keeps that index inside the line.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return std::string(line);
    }
    pos = end + 1;
  }
  return {};
}

std::string readLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink does not report truncation, so a completely filled buffer is treated as a failure
  // rather than as a shortened path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string s(buf, static_cast<size_t>(n));
  // Linux adds this to the link of a process whose executable was removed or replaced on disk.
  // Cutting it off lets such a process still be found by name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.size() > kDeleted.size() && s.compare(s.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    s.resize(s.size() - kDeleted.size());
  return s;
}

bool allDigits(const char* s) {
  // Without this check an empty name would pass the loop. "1234" is accepted, "self" is not.
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

class SystemProcessList : public ProcessList {
 public:
  base::Result<std::vector<ProcessInfo>> List() override { return ReadProcFolder("/proc"); }
};
#endif

}  // namespace

#ifndef _WIN32

base::Result<std::vector<ProcessInfo>> ReadProcFolder(const std::string& root) {
  // The smart pointer closes the folder on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return base::Error("list processes: " + root + ": " + std::strerror(errno));
  std::vector<ProcessInfo> out;
  while (dirent* ent = ::readdir(dir.get())) {
    if (!allDigits(ent->d_name)) continue;
    const std::string base = root + "/" + ent->d_name;
    const std::string status = readText(base + "/status");
    if (status.empty()) continue;  // ended meanwhile
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::strtol(ent->d_name, nullptr, 10));
    const std::string uids = statusField(status, "Uid");
    // The field holds several ids separated by tabs, the real one first; strtoul stops at the
    // first tab.
    p.uid = static_cast<uid_t>(std::strtoul(uids.c_str(), nullptr, 10));
    p.exe = readLink(base + "/exe");
    if (!p.exe.empty()) {
      p.name = lastElement(p.exe);
    } else {
      const std::string cmdline = readText(base + "/cmdline");
      // Arguments are separated by null bytes, so this takes the first. With no null byte, find
      // gives npos and the whole text is used.
      const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
      p.name = argv0.empty() ? statusField(status, "Name") : lastElement(argv0);
    }
    out.push_back(std::move(p));
  }
  return out;
}

ProcessList& ProcessList::System() {
  static SystemProcessList list;
  return list;
}
#endif

base::Result<std::vector<ProcessInfo>> FindByExeName(ProcessList& list, std::string_view exeName) {
  auto procs = list.List();
  if (!procs) return procs.error();
  std::vector<ProcessInfo> out;
  for (auto& p : *procs) {
    // The path wins over the name, as a list may carry a name that differs from the executable's.
    const std::string name = p.exe.empty() ? p.name : lastElement(p.exe);
    if (sameName(name, exeName)) out.push_back(p);
  }
  return out;
}

void FakeProcessList::Set(std::vector<ProcessInfo> procs) {
  std::lock_guard<std::mutex> l(mu_);
  procs_ = std::move(procs);
}

void FakeProcessList::Fail(base::Error err) {
  std::lock_guard<std::mutex> l(mu_);
  err_ = std::move(err);
}

int FakeProcessList::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

base::Result<std::vector<ProcessInfo>> FakeProcessList::List() {
  std::lock_guard<std::mutex> l(mu_);
  // Counted before the error check, so failed calls show up in Calls() as well.
  ++calls_;
  if (err_) return err_;
  return procs_;
}

}  // namespace platform
