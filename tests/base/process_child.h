/*
 * Builds the commands that process tests run, with the same helper names and parameters on both
 * platforms, so a shared test needs no platform branch. Each helper only fills in a Command; the
 * test starts it. TempDir and Slurp serve the files those children write.
 */
#pragma once
// The children the process tests start: POSIX shell scripts, or on Windows the steps of
// process_child_windows.cpp's program (base_test_child.exe, beside the test program).
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"

#ifdef _WIN32
#include <windows.h>

#include "base/pathutf8.h"
#endif

namespace base::testutil {

// A fresh folder, removed with what it holds when the object goes.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() / ("prim-proc-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(path_);
  }
  // The error_code form keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Gives an empty string when the file cannot be opened, so a test can poll for a file not written
// yet. Binary mode keeps line endings as they are.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#ifdef _WIN32
// The call fills buf and returns the length before the string is built from both.
inline std::filesystem::path BesideTests(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  return std::filesystem::path(std::wstring(buf, ::GetModuleFileNameW(nullptr, buf, MAX_PATH))).parent_path() / name;
}

inline std::string ChildProgram() { return PathToUTF8(BesideTests(L"base_test_child.exe")); }

inline Command Child(const std::vector<std::string>& steps) {
  Command c;
  c.args = {ChildProgram()};
  c.args.insert(c.args.end(), steps.begin(), steps.end());
  return c;
}

inline Command Sleeper() { return Child({"--sleep"}); }
inline Command Exits(int code) { return Child({"--exit", std::to_string(code)}); }
inline Command Writes(const std::string& out, const std::string& err) { return Child({"--out", out, "--err", err}); }
// Standard error is written first, so a reader that drained only standard output would leave the
// child stuck.
inline Command WritesLarge(size_t out, size_t err) {
  return Child({"--big-err", std::to_string(err), "--big-out", std::to_string(out)});
}
#else
// The last "sh" becomes $0, so extra starts at $1: Writes("a", "b") prints $1 and $2.
inline Command Sh(const std::string& script, std::vector<std::string> extra = {}) {
  Command c;
  c.args = {"/bin/sh", "-c", script, "sh"};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  return c;
}

// exec replaces the shell, so a signal reaches the sleeping process itself.
inline Command Sleeper() { return Sh("exec sleep 60"); }
inline Command Exits(int code) { return Sh("exit " + std::to_string(code)); }
inline Command Writes(const std::string& out, const std::string& err) {
  return Sh("printf %s \"$1\"; printf %s \"$2\" >&2", {out, err});
}
inline Command WritesLarge(size_t out, size_t err) {
  return Sh("head -c " + std::to_string(err) + " /dev/zero >&2; head -c " + std::to_string(out) + " /dev/zero");
}
#endif

}  // namespace base::testutil
