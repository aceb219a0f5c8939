/*
 * Turns paths into percent-encoded URIs and shows a file in the desktop's file manager. A reveal
 * first looks for a test hook under a mutex; without one it goes to the system form, which outside
 * Windows works through a list of commands on a background task and reports whether one succeeded.
 * The commands carry their paths as URIs built here.
 */
#include "platform/reveal.h"

#include <mutex>

#ifndef _WIN32
#include "base/process.h"
#include "base/task.h"
#else
#include <algorithm>

#include "base/pathutf8.h"
#endif

namespace platform {

namespace {

std::mutex g_revealMu;
std::function<void(const std::filesystem::path&)> g_hook;

}  // namespace

std::string FileURI(const std::filesystem::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
#ifdef _WIN32
  std::string path = base::PathToUTF8(p);
  std::replace(path.begin(), path.end(), '\\', '/');
  // A drive path gets an empty host; a network path's server is the host.
  if (path.rfind("//", 0) == 0)
    path.erase(0, 2);
  else
    out += '/';
  // Only a drive path such as "C:/a" may keep a colon, and only at index 1; any other colon
  // becomes %3A.
  const bool drive = path.size() >= 2 && path[1] == ':';
#else
  const std::string& path = p.native();
  const bool drive = false;
#endif
  for (size_t i = 0; i < path.size(); i++) {
    // Unsigned, so that a byte above 0x7F does not give a negative index into hex: 0xE4 becomes
    // "%E4", as 0xE4 >> 4 is 14 and 0xE4 & 15 is 4.
    const unsigned char c = path[i];
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/' || (drive && i == 1);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

#ifndef _WIN32
std::vector<std::vector<std::string>> RevealCommands(const std::filesystem::path& p) {
  const std::filesystem::path abs = std::filesystem::absolute(p).lexically_normal();
  const std::filesystem::path dir = abs.has_parent_path() ? abs.parent_path() : abs;
  // dbus-send splits an array argument at commas; FileURI writes a comma as %2C, so one path stays
  // one element.
  return {
      {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "--type=method_call",
       "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", "array:string:" + FileURI(abs),
       "string:"},
      {"xdg-open", FileURI(dir)},
      {"gio", "open", FileURI(dir)},
  };
}

void RevealWithSystem(const std::filesystem::path& p, RevealDone done) {
  auto cmds = RevealCommands(p);
  base::Go("打开文件夹", [cmds = std::move(cmds), done = std::move(done)] {
    const auto tell = [&done](bool shown) {
      if (done) done(shown);
    };
    // The file manager call answers at once; the openers may live as long as the window,
    // and one that finds no program for a folder ends within its first seconds.
    auto r = base::Run(cmds[0], std::chrono::seconds(10));
    // Only a clean exit counts here: a session without such a file manager makes the call fail,
    // and the openers get their turn.
    if (r.ok() && r->exit_code == 0) return tell(true);
    for (size_t i = 1; i < cmds.size(); ++i) {
      base::Command c;
      c.args = cmds[i];
      auto proc = base::Process::Start(c);
      if (!proc.ok()) continue;
      auto st = proc->Wait(std::chrono::seconds(3));
      // No status after 3 seconds means the opener is still running, which counts as shown; an
      // early exit with failure moves on to the next command.
      if (!st || st->Success()) return tell(true);
    }
    tell(false);
  });
}
#endif

void RevealInFileManager(const std::filesystem::path& p, RevealDone done) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard<std::mutex> l(g_revealMu);
    // Copied under the lock and called after its release, so a hook may itself call
    // SetRevealHookForTest without deadlock.
    hook = g_hook;
  }
  if (hook) {
    hook(p);
    // With a hook, done runs on the caller's thread before this function returns, not on a
    // background task.
    if (done) done(true);
    return;
  }
  RevealWithSystem(p, std::move(done));
}

void SetRevealHookForTest(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard<std::mutex> l(g_revealMu);
  g_hook = std::move(hook);
}

}  // namespace platform
