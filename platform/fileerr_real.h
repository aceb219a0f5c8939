#pragma once
// The local file system's FileAccess: the reads, shared by every system, over the system's
// OpenRead. Each system's form derives from it (fileerr.cpp, fileerr_windows.cpp).
#include "platform/fileerr.h"

namespace platform {

class LocalFileAccess : public FileAccess {
 public:
  base::Result<base::Bytes> ReadAll(const std::filesystem::path& path, size_t max_bytes) override;
  base::Result<base::Bytes> ReadAllAfter(std::span<const uint8_t> prefix, const std::filesystem::path& path,
                                         size_t max_bytes, const readProgress& read = {}) override;
  bool IsDir(const std::filesystem::path& path) override;
};

}  // namespace platform
