#pragma once
// File access whose errors say why they failed: busy (held by another program),
// permission, not found, already there, or something else. The real implementation
// works on the local file system; FakeFileAccess lets tests hold a file busy, deny it,
// or make writes fail. On Windows the real one calls CreateFileW and its kin; a mode without
// group or other bits gives what it creates a DACL for the user alone.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace platform {

// Identities carried (wrapped) by the errors of FileAccess.
inline const base::Error kFileBusy = base::Error::Sentinel("file is in use by another program");
inline const base::Error kFileDenied = base::Error::Sentinel("permission denied");
inline const base::Error kFileNotFound = base::Error::Sentinel("file does not exist");
inline const base::Error kFileExists = base::Error::Sentinel("file already exists");

enum class FileErrorKind { kNone, kBusy, kPermission, kNotFound, kExists, kOther };

FileErrorKind ClassifyFileError(const base::Error& err);

// "<op> <path>: <system text>", wrapping the identity that fits the error number
// (EBUSY and ETXTBSY count as busy).
base::Error FileErrorFromErrno(const std::string& op, const std::filesystem::path& path, int errnum);
// A file held open by another program (on Windows the sharing and lock violations).
base::Error BusyFileError(const std::string& op, const std::filesystem::path& path);
#ifdef _WIN32
// The same from a Win32 error code (GetLastError): the sharing and lock violations count as
// busy, access denied as permission, a missing file or folder as not found, a taken name as
// already there; a full disk, a name too long and the rest are other errors, as ENOSPC and
// ENAMETOOLONG are.
base::Error FileErrorFromWin32(const std::string& op, const std::filesystem::path& path, unsigned long code);
#endif

// A file being written; the destructor closes it.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  virtual base::Error Close() = 0;
};

// A file written before it has a name. It takes one only through Publish; dropped
// unpublished, it is gone and leaves nothing behind.
class SpoolFile {
 public:
  virtual ~SpoolFile() = default;
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Gives the written file the name path, whose folder must exist; kFileExists when
  // anything already has that name (the file stays unnamed, for another try).
  virtual base::Error Publish(const std::filesystem::path& path) = 0;
};

// A regular file read in pieces; the destructor closes it.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // The size when it was opened.
  virtual int64_t Size() const = 0;
  // Up to buf.size() bytes; 0 at the end of the file.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Back to the first byte.
  virtual base::Error Rewind() = 0;
};

class FileAccess {
 public:
  virtual ~FileAccess() = default;
  // The whole regular file; one longer than max_bytes, a pipe or a device is refused.
  virtual base::Result<base::Bytes> ReadAll(const std::filesystem::path& path, size_t max_bytes) = 0;
  // The same, in one buffer behind prefix (prefix || file); max_bytes bounds the file's part.
  // With `read`, the file is read in pieces and told, after each, the buffer and how many
  // of its bytes are in place, so that another task may work on the bytes told while the
  // rest is read. Before the buffer goes away (the read failed) or moves (the file grew
  // past its size), the read tells (nullptr, 0) and the buffer may go once that call
  // returns; what is told afterwards is in a new buffer, from its start.
  using readProgress = std::function<void(const uint8_t* buffer, size_t done)>;
  virtual base::Result<base::Bytes> ReadAllAfter(std::span<const uint8_t> prefix, const std::filesystem::path& path,
                                                 size_t max_bytes, const readProgress& read = {});
  // Creates path for writing; kFileExists when anything already has that name.
  virtual base::Result<std::unique_ptr<FileWriter>> CreateNew(const std::filesystem::path& path, mode_t mode) = 0;
  virtual base::Error Remove(const std::filesystem::path& path) = 0;
  // Creates the folder and its missing parents with mode; an existing folder is fine.
  virtual base::Error MakeDirs(const std::filesystem::path& path, mode_t mode) = 0;
  virtual bool IsDir(const std::filesystem::path& path) = 0;
  // Anything has that name, a dangling link too; false only when nothing has it. A name
  // that cannot be checked (too long, a folder above it unreadable...) is an error.
  virtual base::Result<bool> Exists(const std::filesystem::path& path);
  // Opens a regular file for reading in pieces; a folder, pipe or device is refused
  // without waiting for a writer.
  virtual base::Result<std::unique_ptr<FileReader>> OpenRead(const std::filesystem::path& path);
  // OpenRead on the local file system, and while the reader lives nobody may write, rename
  // or remove the file (Windows' share modes; POSIX has none, and opens it as OpenRead).
  static base::Result<std::unique_ptr<FileReader>> OpenReadDenyingWriters(const std::filesystem::path& path);
  // A spool for a file meant to be published as `intended` or beside it. It is written
  // unnamed in the nearest folder above `intended` that exists (so on the same file
  // system); where unnamed files are not supported, under a hidden temporary name there.
  virtual base::Result<std::unique_ptr<SpoolFile>> CreateSpool(const std::filesystem::path& intended, mode_t mode);

  // The local file system.
  static FileAccess& Real();
};

// The real file system, with faults that tests switch on per path.
class FakeFileAccess : public FileAccess {
 public:
  explicit FakeFileAccess(base::Clock& clock) : clock_(clock) {}

  // Reads of path fail as busy until the clock reaches `until`.
  void HoldBusy(const std::filesystem::path& path, base::TimePoint until);
  // Reads of path fail with a permission error.
  void Deny(const std::filesystem::path& path);
  // Writes to files created under this name, and to spools meant for it, fail once
  // `after` bytes are written.
  void FailWritesAfter(const std::filesystem::path& path, size_t after);
  // Number of ReadAll and ReadAllAfter calls for path so far.
  int Reads(const std::filesystem::path& path) const;
  // Number of IsDir, Exists and MakeDirs calls so far, for any path.
  int FolderChecks() const { return folderChecks_.load(); }
  // Once `after` bytes were read through OpenRead readers of path (counted over all of
  // them), the file on disk is cut or grown to `size` bytes; once.
  void ResizeWhileRead(const std::filesystem::path& path, uint64_t after, uint64_t size);
  // Reads through OpenRead readers of path fail once `after` bytes were read.
  void FailReadsAfter(const std::filesystem::path& path, uint64_t after);

  base::Result<base::Bytes> ReadAll(const std::filesystem::path& path, size_t max_bytes) override;
  base::Result<base::Bytes> ReadAllAfter(std::span<const uint8_t> prefix, const std::filesystem::path& path,
                                         size_t max_bytes, const readProgress& read = {}) override;
  base::Result<std::unique_ptr<FileWriter>> CreateNew(const std::filesystem::path& path, mode_t mode) override;
  base::Error Remove(const std::filesystem::path& path) override;
  base::Error MakeDirs(const std::filesystem::path& path, mode_t mode) override;
  bool IsDir(const std::filesystem::path& path) override;
  base::Result<bool> Exists(const std::filesystem::path& path) override;
  base::Result<std::unique_ptr<FileReader>> OpenRead(const std::filesystem::path& path) override;
  base::Result<std::unique_ptr<SpoolFile>> CreateSpool(const std::filesystem::path& intended, mode_t mode) override;

 private:
  std::atomic<int> folderChecks_{0};
  class faultyReader;
  struct readFault {
    uint64_t done = 0;
    std::optional<std::pair<uint64_t, uint64_t>> resize;  // (after, size)
    std::optional<uint64_t> failAfter;
  };
  std::map<std::filesystem::path, readFault> readFaults_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::filesystem::path, base::TimePoint> busy_;
  std::map<std::filesystem::path, bool> denied_;
  std::map<std::filesystem::path, size_t> failAfter_;
  std::map<std::filesystem::path, int> reads_;
};

}  // namespace platform
