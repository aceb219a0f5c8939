#pragma once
// The system's side of base/files.cpp: files_posix.cpp and files_windows.cpp.
#include <filesystem>

#include "base/error.h"
#include "base/files.h"

namespace base::files_os {

// Creates path for writing, never through a link at its name; name_taken tells when the
// failure was that something already has that name.
Result<File> CreateNew(const std::filesystem::path& path, mode_t mode, bool* name_taken);

// Renames from over to (a link at `to` is replaced, not its target) and makes the rename durable.
Error Replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The error of a read that would pass max_bytes.
Error TooLarge(const std::filesystem::path& path, size_t max_bytes);

}  // namespace base::files_os
