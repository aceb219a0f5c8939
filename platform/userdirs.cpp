/*
 * Works out the user's folders from environment variables, the password database and the user-dirs
 * file, and creates folders on request. The XDG folders share one path: the variable if it is
 * usable, otherwise a default joined to HomeDir. DownloadsDir builds on both HomeDir and
 * ConfigDir, and CrashDumpDir on StateDir. Lookups return nothing when no home can be found, and
 * they do not check that a folder exists; creating it is left to MakeDirs.
 */
#include "platform/userdirs.h"
#include "base/pathutf8.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace platform {

namespace {

std::optional<path> absEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<path> xdg(const char* var, const char* rel) {
  if (auto p = absEnv(var)) return p;
  // The home folder is looked up only when the variable gives nothing, so a usable variable works
  // even without a home.
  auto home = HomeDir();
  if (!home) return std::nullopt;
  return *home / rel;
}

// Expands one value of user-dirs.dirs: "$HOME/Downloads" or "/abs/path", in double quotes.
std::optional<path> userDirsValue(std::string_view v, const path& home) {
  // The length test comes first because a lone quote would pass as both the opening and the
  // closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash makes the next character literal; one at the very end is kept as it is.
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += v[i];
    }
  }
  if (out.rfind("$HOME", 0) == 0) {
    std::string rest = out.substr(5);
    // Rejects names that merely begin the same way, such as "$HOMEWORK/x".
    if (!rest.empty() && rest[0] != '/') return std::nullopt;
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    // "$HOME/" alone names the home folder, which the user-dirs rules treat as "not set".
    if (rest.empty()) return std::nullopt;
    // The leading slashes had to go: joining an absolute path would replace the home folder
    // instead of extending it. "$HOME//dl" gives "dl" under home.
    return home / rest;
  }
  path p(out);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<path> HomeDir() {
  if (auto p = absEnv("HOME")) return p;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  // A user without an entry gives a return value of 0 with res null, so both are tested. pw_dir
  // points into buf, which must live until the path is built.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir) {
    path p(res->pw_dir);
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

std::optional<path> ConfigDir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<path> CacheDir() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::optional<path> StateDir() { return xdg("XDG_STATE_HOME", ".local/state"); }
std::optional<path> DataDir() { return xdg("XDG_DATA_HOME", ".local/share"); }

path TempDir() {
  if (auto p = absEnv("TMPDIR")) return *p;
  return "/tmp";
}

std::optional<path> DownloadsDir() {
  auto home = HomeDir();
  if (!home) return std::nullopt;
  if (auto cfg = ConfigDir()) {
    // A missing or unreadable file simply yields no lines, and the default below applies.
    std::ifstream in(*cfg / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      std::string_view l(line);
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      if (l.empty() || l.front() == '#') continue;
      constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
      if (l.substr(0, key.size()) != key) continue;
      l.remove_prefix(key.size());
      while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
      // The first usable entry wins; a malformed one is passed over and the search goes on.
      if (auto p = userDirsValue(l, *home)) return p;
    }
  }
  return *home / "Downloads";
}

std::optional<path> CrashDumpDir() {
  auto s = StateDir();
  if (!s) return std::nullopt;
  return *s / "CrashDumps";
}

base::Error MakeDirs(const path& p, mode_t mode) {
  if (p.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return {};
  const path parent = p.parent_path();
  // The root is its own parent, so the comparison ends the recursion there. Parents are made
  // first: for "/a/b" with neither present, "/a" is created before "/a/b".
  if (!parent.empty() && parent != p) {
    if (auto err = MakeDirs(parent, mode)) return err;
  }
  // EEXIST is accepted because another process may have created the folder since the check above.
  // It is also what a plain file of that name gives, so the next test confirms a folder is there.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST)
    return base::Errorf("mkdir " + base::PathToUTF8(p) + ": " + std::strerror(errno));
  if (!std::filesystem::is_directory(p, ec)) return base::Errorf("mkdir " + base::PathToUTF8(p) + ": not a folder");
  return {};
}

base::Result<path> ExecutablePath() {
  std::error_code ec;
  path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("executable path: " + ec.message());
  return p;
}

base::Result<std::string> HostName() {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, since a name that is cut short may come without
  // a terminator.
  if (gethostname(buf, sizeof buf - 1) != 0) return base::Errorf(std::string("host name: ") + std::strerror(errno));
  return std::string(buf);
}

}  // namespace platform
