// File access on Win32: CreateFileW and its kin, Win32 error codes classified as the POSIX
// form classifies errno.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "base/pathutf8.h"
#include "base/win32.h"
#include "platform/fileerr.h"
#include "platform/fileerr_real.h"
#include "platform/win32_error.h"

namespace platform {

namespace fs = std::filesystem;

base::Error FileErrorFromWin32(const std::string& op, const fs::path& path, unsigned long code) {
  const std::string text = op + " " + base::PathToUTF8(path) + ": " + Win32ErrorText(code);
  switch (code) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_BUSY:
    case ERROR_DRIVE_LOCKED:
      return base::Error::Wrap(text, kFileBusy);
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANT_ACCESS_FILE:
      return base::Error::Wrap(text, kFileDenied);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return base::Error::Wrap(text, kFileNotFound);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return base::Error::Wrap(text, kFileExists);
    default:  // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL, ERROR_FILENAME_EXCED_RANGE, ...
      return base::Error(text);
  }
}

namespace {

base::Error lastError(const std::string& op, const fs::path& path) {
  return FileErrorFromWin32(op, path, ::GetLastError());
}

// An open file handle, closed when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  bool reset() {
    const bool ok = !h_ || ::CloseHandle(h_);
    h_ = nullptr;
    return ok;
  }

 private:
  HANDLE h_ = nullptr;
};

base::Error writeAll(HANDLE h, const fs::path& path, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const DWORD n = DWORD(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), n, &done, nullptr)) return lastError("write", path);
    data = data.subspan(done);
  }
  return {};
}

// A new file, never one that is there already (a link of any kind counts as there); its
// errors name `shown`.
// A mode without group and other bits makes it the user's alone.
base::Result<Handle> createNew(const fs::path& path, mode_t mode, DWORD access, DWORD attrs, const fs::path& shown) {
  base::OwnerOnlySecurity ownerOnly;
  if (base::OwnerOnlyMode(mode) && ownerOnly.Failure()) return FileErrorFromWin32("create", shown, ownerOnly.Failure());
  Handle h(::CreateFileW(path.c_str(), access, FILE_SHARE_READ, base::OwnerOnlyMode(mode) ? ownerOnly.Attributes() : nullptr,
                         CREATE_NEW, attrs | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return lastError("create", shown);
  return h;
}

class RealWriter : public FileWriter {
 public:
  RealWriter(Handle h, fs::path path) : h_(std::move(h)), path_(std::move(path)) {}
  base::Error Write(std::span<const uint8_t> data) override {
    if (!h_) return base::Error("write " + base::PathToUTF8(path_) + ": closed");
    return writeAll(h_.get(), path_, data);
  }
  base::Error Close() override {
    if (!h_) return {};
    if (!h_.reset()) return lastError("close", path_);
    return {};
  }

 private:
  Handle h_;
  fs::path path_;
};

class RealReader : public FileReader {
 public:
  RealReader(Handle h, fs::path path, int64_t size) : h_(std::move(h)), path_(std::move(path)), size_(size) {}
  int64_t Size() const override { return size_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    DWORD got = 0;
    const DWORD n = DWORD(std::min<size_t>(buf.size(), 1u << 30));
    if (!::ReadFile(h_.get(), buf.data(), n, &got, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) return size_t(0);
      return lastError("read", path_);
    }
    return size_t(got);
  }
  base::Error Rewind() override {
    if (!::SetFilePointerEx(h_.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return lastError("seek", path_);
    return {};
  }

 private:
  Handle h_;
  fs::path path_;
  int64_t size_;
};

// A spool under a hidden temporary name in the folder; renamed by its handle when
// published, deleted when dropped unpublished.
class RealSpool : public SpoolFile {
 public:
  RealSpool(Handle h, fs::path temp, mode_t mode) : h_(std::move(h)), temp_(std::move(temp)), mode_(mode) {}
  ~RealSpool() override {
    if (published_) return;
    FILE_DISPOSITION_INFO del{TRUE};
    ::SetFileInformationByHandle(h_.get(), FileDispositionInfo, &del, sizeof del);
    h_.reset();
    ::DeleteFileW(temp_.c_str());
  }

  base::Error Write(std::span<const uint8_t> data) override {
    if (published_) return base::Error("write " + base::PathToUTF8(temp_) + ": already published");
    return writeAll(h_.get(), temp_, data);
  }

  base::Error Publish(const fs::path& path) override {
    if (published_) return base::Error("publish " + base::PathToUTF8(path) + ": already published");
    const std::wstring name = fs::absolute(path).native();
    std::vector<uint8_t> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    if (!::SetFileInformationByHandle(h_.get(), FileRenameInfo, info, DWORD(buf.size()))) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return FileErrorFromWin32("create", path, code);
      // Another volume below the folder: the bytes are copied instead.
      if (base::Error e = copyInto(path)) return e;
    } else {
      FILE_BASIC_INFO basic{};
      basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      ::SetFileInformationByHandle(h_.get(), FileBasicInfo, &basic, sizeof basic);
    }
    published_ = true;
    h_.reset();
    ::DeleteFileW(temp_.c_str());  // left behind by a copy
    return {};
  }

 private:
  // Copies the spool's bytes into a new file at path (removed again when the copy fails).
  base::Error copyInto(const fs::path& path) {
    auto out = createNew(path, mode_, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, path);
    if (!out) return out.error();
    base::Error err;
    if (!::SetFilePointerEx(h_.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) err = lastError("seek", temp_);
    std::vector<uint8_t> buf(65536);
    while (!err) {
      DWORD n = 0;
      if (!::ReadFile(h_.get(), buf.data(), DWORD(buf.size()), &n, nullptr)) {
        err = lastError("read", temp_);
        break;
      }
      if (n == 0) break;
      err = writeAll(out->get(), path, std::span<const uint8_t>(buf.data(), n));
    }
    if (!out->reset() && !err) err = lastError("close", path);
    if (err) ::DeleteFileW(path.c_str());
    return err;
  }

  Handle h_;
  fs::path temp_;
  mode_t mode_;
  bool published_ = false;
};

std::string randomTag() {
  uint8_t r[8] = {};
  (void)::BCryptGenRandom(nullptr, r, sizeof r, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  char tag[17];
  for (size_t i = 0; i < sizeof r; i++) std::snprintf(tag + 2 * i, 3, "%02x", r[i]);
  return tag;
}

class RealFileAccess : public LocalFileAccess {
 public:
  base::Result<std::unique_ptr<FileWriter>> CreateNew(const fs::path& path, mode_t mode) override {
    auto h = createNew(path, mode, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, path);
    if (!h) return h.error();
    return std::unique_ptr<FileWriter>(new RealWriter(std::move(*h), path));
  }

  base::Error Remove(const fs::path& path) override {
    if (!::DeleteFileW(path.c_str())) return lastError("remove", path);
    return {};
  }

  base::Error MakeDirs(const fs::path& path, mode_t mode) override {
    if (path.empty()) return {};
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
      return FileErrorFromWin32("mkdir", path, ERROR_DIRECTORY);
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (base::Error e = MakeDirs(parent, mode)) return e;
    }
    base::OwnerOnlySecurity ownerOnly;
    if (base::OwnerOnlyMode(mode) && ownerOnly.Failure()) return FileErrorFromWin32("mkdir", path, ownerOnly.Failure());
    if (!::CreateDirectoryW(path.c_str(), base::OwnerOnlyMode(mode) ? ownerOnly.Attributes() : nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
      return lastError("mkdir", path);
    return {};
  }
};

}  // namespace

// Refuses anything that is not a regular file: a folder, a pipe or a device. Opening a pipe
// never waits for its writer.
namespace {

base::Result<std::unique_ptr<FileReader>> openRead(const fs::path& path, DWORD share) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    const DWORD code = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return base::Error("read " + base::PathToUTF8(path) + ": is a folder");
    return FileErrorFromWin32("open", path, code);
  }
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return base::Error("read " + base::PathToUTF8(path) + ": not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return lastError("stat", path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::Error("read " + base::PathToUTF8(path) + ": is a folder");
  const int64_t size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return std::unique_ptr<FileReader>(new RealReader(std::move(h), path, size));
}

}  // namespace

base::Result<std::unique_ptr<FileReader>> FileAccess::OpenRead(const fs::path& path) {
  return openRead(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
}

base::Result<std::unique_ptr<FileReader>> FileAccess::OpenReadDenyingWriters(const fs::path& path) {
  return openRead(path, FILE_SHARE_READ);
}

// The spool is written in the nearest folder above `intended` that exists.
base::Result<std::unique_ptr<SpoolFile>> FileAccess::CreateSpool(const fs::path& intended, mode_t mode) {
  fs::path dir = intended.parent_path();
  for (;;) {
    const DWORD attrs = dir.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(dir.c_str());
    if (dir.empty() || (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))) break;
    const fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = up;
  }
  if (dir.empty()) dir = L".";
  const std::string base = base::PathToUTF8(intended.filename()).substr(0, 64);
  const fs::path temp = dir / base::PathFromUTF8("." + base + "." + randomTag() + ".part");
  auto h = createNew(temp, mode, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY,
                     intended);
  if (!h) return h.error();
  return std::unique_ptr<SpoolFile>(new RealSpool(std::move(*h), temp, mode));
}

FileAccess& FileAccess::Real() {
  static RealFileAccess real;
  return real;
}

}  // namespace platform
