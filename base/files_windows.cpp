// Files on Win32: CreateFileW with share modes, FlushFileBuffers and MoveFileExW. A File
// holds a C runtime descriptor over the handle, so that callers may use _read and _lseek.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/files_os.h"
#include "base/pathutf8.h"
#include "base/win32.h"

namespace base {

namespace {

Error PathError(const char* op, const std::filesystem::path& path, DWORD err) {
  return Errorf(std::string(op) + " " + base::PathToUTF8(path) + ": " + Win32ErrorText(err));
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

namespace files_os {

Result<File> CreateNew(const std::filesystem::path& path, mode_t mode, bool* name_taken) {
  // CREATE_NEW fails on any existing name; FILE_FLAG_OPEN_REPARSE_POINT keeps it from
  // following a symbolic link or junction there to create its target (O_EXCL | O_NOFOLLOW).
  // Others may read, rename or delete the file meanwhile, not write it.
  OwnerOnlySecurity owner_only;
  if (OwnerOnlyMode(mode) && owner_only.Failure()) return PathError("create", path, owner_only.Failure());
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           OwnerOnlyMode(mode) ? owner_only.Attributes() : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (name_taken) *name_taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
    return PathError("create", path, err);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    ::DeleteFileW(path.c_str());
    return PathError("create", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  return File(fd, path);
}

Error Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // WRITE_THROUGH returns once the rename is on the disk, as the folder's fsync does.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return PathError("rename", to, ::GetLastError());
  return {};
}

}  // namespace files_os

Error File::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return PathError("write", path_, ERROR_INVALID_HANDLE);
  const HANDLE h = HandleOf(fd_);
  size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + done, chunk, &n, nullptr)) return PathError("write", path_, ::GetLastError());
    if (n == 0) return PathError("write", path_, ERROR_DISK_FULL);
    done += n;
  }
  return {};
}

Error File::Sync() {
  if (fd_ < 0) return PathError("sync", path_, ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(HandleOf(fd_))) return PathError("sync", path_, ::GetLastError());
  return {};
}

Error File::Close() {
  if (fd_ < 0) return {};
  // The descriptor is gone even when closing reports an error; never retry it.
  ::SetLastError(0);
  if (::_close(std::exchange(fd_, -1)) < 0) return PathError("close", path_, ::GetLastError());
  return {};
}

Result<Bytes> ReadFile(const std::filesystem::path& path, size_t max_bytes) {
  // Links are followed, as open(2) does; writers, renames and deletes by others go on.
  // BACKUP_SEMANTICS lets a folder open, so that it is refused by name below.
  HandleCloser h{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                               nullptr)};
  if (h.h == INVALID_HANDLE_VALUE) return PathError("open", path, ::GetLastError());
  const bool disk = ::GetFileType(h.h) == FILE_TYPE_DISK;
  Bytes out;
  if (disk) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.h, &info)) return PathError("stat", path, ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Errorf("read " + PathToUTF8(path) + ": is a folder");
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return files_os::TooLarge(path, max_bytes);
    out.reserve(static_cast<size_t>(size));
  }
  uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;  // a pipe's writer has gone: its end
      return PathError("read", path, err);
    }
    if (n == 0) break;
    if (n > max_bytes - out.size()) return files_os::TooLarge(path, max_bytes);
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace base
