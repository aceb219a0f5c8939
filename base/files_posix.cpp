/*
 * Implements the File methods, the bounded read and the files_os calls with POSIX descriptors.
 * Errors pass through PathError, which joins operation, path and errno text. A descriptor from
 * CreateNew goes straight into a File, which then owns it and closes it once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/files_os.h"
#include "base/pathutf8.h"

namespace base {

namespace {

// Takes errno by value, so building the text cannot change the code being reported.
Error PathError(const char* op, const std::filesystem::path& path, int err) {
  return Errorf(std::string(op) + " " + base::PathToUTF8(path) + ": " + std::strerror(err));
}

Error WriteAll(int fd, std::span<const uint8_t> data, const std::filesystem::path& path) {
  size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from done; a signal before
    // anything was written just repeats the call.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

namespace files_os {

Result<File> CreateNew(const std::filesystem::path& path, mode_t mode, bool* name_taken) {
  // O_EXCL with O_CREAT makes the existence check and the creation one step, and fails on a
  // symbolic link even if it dangles.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return File(fd, path);
  if (name_taken) *name_taken = errno == EEXIST;
  return PathError("create", path, errno);
}

Error Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename swaps the name atomically within one file system, so readers see the old file or the
  // new one, never a mix.
  if (::rename(from.c_str(), to.c_str()) < 0) return PathError("rename", to, errno);
  // Make the rename itself durable; not every file system can sync a folder.
  const std::filesystem::path dir = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace files_os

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
  // EINTR counts as closed, because the descriptor has already been given up.
  if (rc < 0 && errno != EINTR) return PathError("close", path_, errno);
  return {};
}

Result<Bytes> ReadFile(const std::filesystem::path& path, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  // From here on f owns the descriptor, so each return below closes it.
  File f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) < 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  // Refuses an oversized regular file before reading it. Pipes and devices have no useful size
  // here and rely on the check in the loop.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) return files_os::TooLarge(path, max_bytes);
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
    // Also catches a file that grows after fstat. out never exceeds max_bytes, so the subtraction
    // cannot wrap: with a limit of 100000 and 65536 bytes read, a further 34464 still fit.
    if (static_cast<size_t>(n) > max_bytes - out.size()) return files_os::TooLarge(path, max_bytes);
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace base
