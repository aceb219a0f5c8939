#pragma once
// The user's data protection: seals small secrets so that only this user on this computer
// can open them. The Linux implementation uses AES-256-GCM under a random 32-byte key kept
// in a file that only the owner can read; on Windows the system's user-scope data protection
// (DPAPI) seals them under a key that the user's login protects.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The sealed form of plain.
  virtual base::Result<base::Bytes> Protect(std::span<const uint8_t> plain) = 0;
  // The plain form; an error when the data was not sealed by this protector or was changed.
  virtual base::Result<base::Bytes> Unprotect(std::span<const uint8_t> sealed) = 0;
};

#ifndef _WIN32
// Seals under the key in key_file. Protect creates the key (folder 0700, file 0600) when it
// is missing, and replaces it when what has its name can never be a key (a size other than
// 32 bytes, not a regular file, a symbolic link, another user's file): the damaged file is
// moved aside to "<name>.bad" (never deleted), a new key takes its place, and one line goes
// to the protection log. What was sealed under the old key then no longer opens. A key file
// of ours with the right size is never replaced: when it cannot be read for now (an I/O
// error, no descriptors left), the call fails and the next one tries again; one we may not
// read gets the owner's access back. Unprotect never creates or replaces the key.
class FileKeyProtector : public DataProtector {
 public:
  explicit FileKeyProtector(std::filesystem::path key_file);
  base::Result<base::Bytes> Protect(std::span<const uint8_t> plain) override;
  base::Result<base::Bytes> Unprotect(std::span<const uint8_t> sealed) override;

 private:
  base::Result<base::Bytes> key(bool create);
  std::filesystem::path file_;
  std::mutex mu_;
  base::Bytes key_;  // loaded once
};
#else
// The user-scope data protection of the system (CryptProtectData): what it seals opens only
// for this user, and only where the user's login opens the user's master key.
class SystemProtector : public DataProtector {
 public:
  base::Result<base::Bytes> Protect(std::span<const uint8_t> plain) override;
  base::Result<base::Bytes> Unprotect(std::span<const uint8_t> sealed) override;
};
#endif

// An in-process protector for tests: a random key that lives as long as the object (on
// Windows the system's protection with that key as its additional secret).
class FakeProtector : public DataProtector {
 public:
  FakeProtector();
  base::Result<base::Bytes> Protect(std::span<const uint8_t> plain) override;
  base::Result<base::Bytes> Unprotect(std::span<const uint8_t> sealed) override;

 private:
  base::Bytes key_;
};

#ifndef _WIN32
// The user's key file: DataDir()/Tandril/protect.key; none without a home folder.
std::optional<std::filesystem::path> UserKeyFile();
#endif

// The process-wide protector (a FileKeyProtector on UserKeyFile, on Windows a
// SystemProtector; made on first use).
std::shared_ptr<DataProtector> UserProtector();
// Replaces the process-wide protector (null restores the default).
void SetUserProtector(std::shared_ptr<DataProtector> p);

// Where FileKeyProtector's log lines go (a replaced key); they never hold key material.
// Without a sink (null), a line goes to standard error.
void SetProtectLog(std::function<void(const std::string&)> sink);

}  // namespace platform
