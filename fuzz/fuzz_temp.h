// A folder of this process's own in the temporary folder, made on first use and removed,
// with what it holds, when the process exits.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzztemp {

inline const std::filesystem::path& Folder(const char* name) {
  struct owned {
    std::filesystem::path path;
    explicit owned(const char* name)
        : path(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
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
