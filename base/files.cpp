#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/pathutf8.h"

namespace base {

namespace {

Error PathError(const char* op, const std::filesystem::path& path, int err) {
  return Errorf(std::string(op) + " " + base::PathToUTF8(path) + ": " + std::strerror(err));
}

Error WriteAll(int fd, std::span<const uint8_t> data, const std::filesystem::path& path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Opens a new temporary file beside path.
Result<File> CreateTemp(const std::filesystem::path& path, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Appended, not "." + name + ".": GCC 12 at -O3 wrongly sees a copy of over PTRDIFF_MAX
  // bytes in that concatenation (-Wstringop-overflow).
  const std::string base = std::string(".").append(base::PathToUTF8(path.filename())).append(".");
  for (int attempt = 0;; ++attempt) {
    Result<Bytes> r = RandomBytes(8);
    if (!r) return Error::Wrapf("create temporary for " + base::PathToUTF8(path), r.error());
    std::filesystem::path tmp = dir / base::PathFromUTF8(base + ToHex(*r) + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd, std::move(tmp));
    if (errno != EEXIST || attempt >= 8) return PathError("create", tmp, errno);
  }
}

}  // namespace

File::~File() { Close(); }

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Error File::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return PathError("write", path_, EBADF);
  return WriteAll(fd_, data, path_);
}

Error File::Sync() {
  if (fd_ < 0) return PathError("sync", path_, EBADF);
  if (::fsync(fd_) < 0) return PathError("sync", path_, errno);
  return {};
}

Error File::Close() {
  if (fd_ < 0) return {};
  // The descriptor is gone even when close reports an error; never retry it.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc < 0 && errno != EINTR) return PathError("close", path_, errno);
  return {};
}

Error WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode) {
  Result<File> tmp = CreateTemp(path, mode);
  if (!tmp) return tmp.error();
  const std::filesystem::path tmp_path = tmp->path();
  Error e = tmp->Write(data);
  if (!e) e = tmp->Sync();
  if (Error c = tmp->Close(); !e) e = c;
  if (!e && ::rename(tmp_path.c_str(), path.c_str()) < 0) e = PathError("rename", path, errno);
  if (e) {
    ::unlink(tmp_path.c_str());
    return e;
  }
  // Make the rename itself durable; not every file system can sync a folder.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, AsBytes(data), mode);
}

Result<File> CreateExclusive(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathError("create", path, errno);
  return File(fd, path);
}

Error WriteNewFile(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode) {
  Result<File> f = CreateExclusive(path, mode);
  if (!f) return f.error();
  Error e = f->Write(data);
  if (Error c = f->Close(); !e) e = c;
  if (e) ::unlink(path.c_str());
  return e;
}

Result<Bytes> ReadFile(const std::filesystem::path& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  File f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) < 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  const auto too_large = [&] {
    return Errorf("read " + base::PathToUTF8(path) + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  Bytes out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > max_bytes - out.size()) return too_large();
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace base
