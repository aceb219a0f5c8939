#pragma once
// Copies of the test helper program (fake_helper.cpp) under names of a test's own, so that
// tests that find or end programs by name never touch another test's processes.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/process.h"

namespace testhelper {

// A fresh, unpredictable program name ("<prefix>-<pid>-<random>").
inline std::string UniqueName(const std::string& prefix) {
  std::random_device rd;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
}

#ifdef TANDRIL_FAKE_HELPER
// Copies the helper into dir as `name` and returns its path.
inline std::filesystem::path CopyFakeHelper(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path p = dir / name;
  std::filesystem::copy_file(TANDRIL_FAKE_HELPER, p, std::filesystem::copy_options::overwrite_existing);
  return p;
}

// Starts the helper at `path` in `mode` (see fake_helper.cpp), its output discarded.
inline base::Result<base::Process> StartFake(const std::filesystem::path& path, const std::string& mode) {
  base::Command c;
  c.args = {path.string()};
  c.env = {{"FAKE_HELPER_MODE", mode}};
  return base::Process::Start(c);
}
#endif

// The whole content of a file (empty when it cannot be read).
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testhelper
