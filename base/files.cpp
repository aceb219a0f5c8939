/*
 * Builds the portable file operations on the system calls behind files_os. An atomic write goes to
 * a temporary file in the target's folder, is synced and closed, and then replaces the target.
 * Failed writes remove the file they created, and the first error is the one returned.
 */
#include "base/files.h"

#include <string>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/files_os.h"
#include "base/pathutf8.h"

namespace base {

namespace {

// Opens a new temporary file beside path.
Result<File> CreateTemp(const std::filesystem::path& path, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Appended, not "." + name + ".": GCC 12 at -O3 wrongly sees a copy of over PTRDIFF_MAX
  // bytes in that concatenation (-Wstringop-overflow).
  const std::string base = std::string(".").append(base::PathToUTF8(path.filename())).append(".");
  // For "a.txt" the name is ".a.txt.", 16 hex digits and ".tmp". Only a name collision leads to
  // another try, at most nine in all; other errors return at once.
  for (int attempt = 0;; ++attempt) {
    Result<Bytes> r = RandomBytes(8);
    if (!r) return Error::Wrapf("create temporary for " + base::PathToUTF8(path), r.error());
    bool taken = false;
    Result<File> f = files_os::CreateNew(dir / base::PathFromUTF8(base + ToHex(*r) + ".tmp"), mode, &taken);
    if (f || !taken || attempt >= 8) return f;
  }
}

// Best effort: the error code is dropped, so the caller's original error stands.
void Remove(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

Error files_os::TooLarge(const std::filesystem::path& path, size_t max_bytes) {
  return Errorf("read " + base::PathToUTF8(path) + ": larger than " + std::to_string(max_bytes) + " bytes");
}

File::~File() { Close(); }

File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far, which would otherwise leak when overwritten.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Error WriteFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode) {
  Result<File> tmp = CreateTemp(path, mode);
  if (!tmp) return tmp.error();
  const std::filesystem::path tmp_path = tmp->path();
  Error e = tmp->Write(data);
  if (!e) e = tmp->Sync();
  // Close runs even after a failed write or sync, but its error counts only if there was none
  // before.
  if (Error c = tmp->Close(); !e) e = c;
  if (!e) e = files_os::Replace(tmp_path, path);
  if (e) Remove(tmp_path);
  return e;
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, AsBytes(data), mode);
}

Result<File> CreateExclusive(const std::filesystem::path& path, mode_t mode) {
  return files_os::CreateNew(path, mode, nullptr);
}

Error WriteNewFile(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode) {
  Result<File> f = CreateExclusive(path, mode);
  // Returns without Remove, since the name may belong to someone else's file.
  if (!f) return f.error();
  Error e = f->Write(data);
  if (Error c = f->Close(); !e) e = c;
  if (e) Remove(path);
  return e;
}

}  // namespace base
