#pragma once
// Test helpers: environment variables set for one scope, and a temporary home folder
// whose XDG folders (on Windows: the shell's user folders) point inside it.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace testenv {

#ifdef _WIN32
// An empty value removes a variable there, as unsetting does.
inline void setVar(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }
inline void unsetVar(const std::string& name) { ::_putenv_s(name.c_str(), ""); }
#else
inline void setVar(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
inline void unsetVar(const std::string& name) { ::unsetenv(name.c_str()); }
#endif

// A new folder named prefix plus a random suffix in the temporary folder.
inline std::filesystem::path makeTempDir(const std::string& prefix) {
#ifdef _WIN32
  std::random_device rd;
  for (int i = 0; i < 100; i++) {
    const auto p = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p;
  }
  return {};
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  const char* made = ::mkdtemp(tmpl.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
#endif
}

// Sets (or, with nullopt, unsets) variables and restores them when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setVar(it->first, *it->second);
      else
        unsetVar(it->first);
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      setVar(name, *value);
    else
      unsetVar(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#ifdef _WIN32
// The shell's roaming application data, local application data and Downloads of this
// process moved to root's config, local and Downloads (tests/windows/shell_folders_windows.cpp),
// as the environment does not move them; false, with nothing moved, when the shell does not
// follow. restoreShellFolders puts them back.
bool moveShellFolders(const std::filesystem::path& root);
void restoreShellFolders(const std::filesystem::path& root);
#endif

// A fresh folder used as HOME, with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME and
// XDG_CACHE_HOME below it (on Windows the shell's folders too, when it follows); removed
// with everything in it at the end.
class TempHome {
 public:
  TempHome() {
    root_ = makeTempDir("tandril-test-");
#ifdef _WIN32
    moved_ = !root_.empty() && moveShellFolders(root_);
#endif
    env_.Set("HOME", root_.string());
    env_.Set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.Set("XDG_DATA_HOME", (root_ / "data").string());
    env_.Set("XDG_STATE_HOME", (root_ / "state").string());
    env_.Set("XDG_CACHE_HOME", (root_ / "cache").string());
  }
  ~TempHome() {
#ifdef _WIN32
    if (moved_) restoreShellFolders(root_);
#endif
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  ScopedEnv& env() { return env_; }

 private:
  std::filesystem::path root_;
#ifdef _WIN32
  bool moved_ = false;
#endif
  ScopedEnv env_;
};

}  // namespace testenv
