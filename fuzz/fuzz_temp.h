// A folder of this process's own in the temporary folder, made on first use and removed,
// with what it holds, when the process exits.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/platform/scoped_env.h"

namespace fuzztemp {

inline const std::filesystem::path& Folder(const char* name) {
  struct owned {
    std::filesystem::path path;
    explicit owned(const char* name) : path(testenv::makeTempDir(std::string(name) + "-")) {
      if (path.empty()) throw std::runtime_error(std::string("cannot make a temporary folder for ") + name);
    }
    ~owned() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const owned folder(name);
  return folder.path;
}

}  // namespace fuzztemp
