#pragma once
// File helpers: atomic replacement, exclusive creation, bounded reads.
// Error texts name the path and the system's reason.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

// Writes data to a fresh, unpredictable temporary name in the same folder, syncs it and
// renames it over path. On any failure the temporary is removed and an old file stays as it was.
// The mode is subject to the umask.
Error WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode = 0600);
Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// An open file descriptor, closed when the object goes away.
class File {
 public:
  File() = default;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Writes all of data.
  Error Write(std::span<const uint8_t> data);
  Error Sync();
  // Closes the file; an error from close is returned (a second Close does nothing).
  Error Close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Creates path for writing; fails when anything (a file or a link) already has that name.
Result<File> CreateExclusive(const std::filesystem::path& path, mode_t mode = 0600);

// Creates path exclusively and writes data; an existing file is never touched, and a partly
// written new file is removed on failure.
Error WriteNewFile(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode = 0600);

// Reads a whole file; refuses one longer than max_bytes.
Result<Bytes> ReadFile(const std::filesystem::path& path, size_t max_bytes);

}  // namespace base
