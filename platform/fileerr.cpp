/*
 * Turns failed file system calls into errors whose wrapped identity tells callers why they failed,
 * and does the reading, creating and spooling behind them. Whole-file reads pass through
 * readAfter, which pulls pieces from a FileReader into one buffer and reports progress to an
 * optional follower. A spool is opened, written, then published by a hard link, or by a copy where
 * linking fails. FakeFileAccess keeps its faults per path under one mutex and hands the work to
 * the real file system, so its files really exist on disk. Write faults are looked up at creation
 * and must be set before it.
 */
#include "platform/fileerr.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#ifndef _WIN32
#include "base/crypto.h"
#include "base/files.h"
#endif
#include "base/pathutf8.h"
#include "platform/fileerr_real.h"

namespace platform {

namespace fs = std::filesystem;

// Looks for the wrapped identity, not at the text, so an error may be wrapped again on its way up
// and still be told apart. One without an identity, such as a full disk (ENOSPC), ends as kOther.
FileErrorKind ClassifyFileError(const base::Error& err) {
  if (!err) return FileErrorKind::kNone;
  if (err.Is(kFileBusy)) return FileErrorKind::kBusy;
  if (err.Is(kFileDenied)) return FileErrorKind::kPermission;
  if (err.Is(kFileNotFound)) return FileErrorKind::kNotFound;
  if (err.Is(kFileExists)) return FileErrorKind::kExists;
  return FileErrorKind::kOther;
}

base::Error BusyFileError(const std::string& op, const fs::path& path) {
  return base::Error::Wrap(op + " " + base::PathToUTF8(path) + ": the file is in use by another program", kFileBusy);
}

// The number comes in by value, so calls made while the text is built cannot change it, as they
// could change errno itself.
base::Error FileErrorFromErrno(const std::string& op, const fs::path& path, int errnum) {
  const std::string text = op + " " + base::PathToUTF8(path) + ": " + std::strerror(errnum);
  switch (errnum) {
    case EBUSY:
    case ETXTBSY:
      return base::Error::Wrap(text, kFileBusy);
    case EACCES:
    case EPERM:
      return base::Error::Wrap(text, kFileDenied);
    case ENOENT:
    // ENOTDIR means that a part of the path above the last name is not a folder, so nothing can
    // exist under that path: it counts as not found.
    case ENOTDIR:
      return base::Error::Wrap(text, kFileNotFound);
    case EEXIST:
      return base::Error::Wrap(text, kFileExists);
    default:
      return base::Error(text);
  }
}

namespace {

// Example: a prefix of 16 bytes, a file of 100 and a limit of 1000 give room = 16 + 100 + 1 = 117
// and most = 1016. The first read leaves 116 bytes in place; the second has one spare byte to ask
// for, gets 0 and ends the loop without the buffer having grown.
base::Result<base::Bytes> readAfter(FileAccess& fa, std::span<const uint8_t> prefix, const fs::path& path,
                                    size_t max_bytes, const FileAccess::readProgress& read) {
  auto opened = fa.OpenRead(path);
  if (!opened) return opened.error();
  FileReader& in = **opened;
  const uint64_t size = uint64_t(in.Size());
  const auto tooLarge = [&] {
    return base::Error("read " + base::PathToUTF8(path) + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  // Refused before the buffer is reserved, so a huge file costs no memory.
  if (size > max_bytes) return tooLarge();
  const size_t at = prefix.size();
  const size_t most = at + max_bytes;
  // The size is a hint: the file may grow while it is read. Room for one byte more
  // shows growth without a second buffer.
  size_t room = at + size_t(size) + (size < max_bytes ? 1 : 0);
  base::Bytes out;
  base::ReserveLarge(out, room);
  out.assign(prefix.begin(), prefix.end());
  // The buffer grows a piece at a time, just before the read that fills it: what a read
  // overwrites is zeroed while it is in the cache, not all at once beforehand. Followed
  // reads are told after each piece, so that the follower can start on it while the next
  // is read.
  constexpr size_t piece = size_t(1) << 20;
  for (;;) {
    const size_t got = out.size();
    // The buffer is full but the end has not been seen: either the file grew, or its size was
    // exactly the limit and no spare byte was added.
    if (got == room) {
      if (room >= most) {
        // Exactly at the limit: anything more is too much.
        uint8_t probe;
        // The extra byte goes into a local variable, so the buffer never holds more than the
        // prefix and max_bytes.
        auto n = in.Read(std::span<uint8_t>(&probe, 1));
        if (!n) return n.error();
        if (*n > 0) return tooLarge();
        break;
      }
      // Doubles the file's part, by at least up to 64 KiB, and never beyond the limit. With a
      // prefix of 16 and 101 bytes of room behind it, 202 is below 65536, so room becomes 65552 if
      // the limit allows.
      room = std::min(most, at + std::max<size_t>((room - at) * 2, 65536));
      // Must come before the reserve, which frees the old storage while the follower may still be
      // working on it. Where the capacity already suffices nothing moves, and nothing is told.
      if (read && room > out.capacity()) read(nullptr, 0);  // the buffer moves
      out.reserve(room);
    }
    out.resize(std::min(room, got + piece));
    auto n = in.Read(std::span<uint8_t>(out.data() + got, out.size() - got));
    if (!n) return n.error();
    // Cuts off the zeroed tail that the read did not fill, so that size() counts real bytes only
    // and the next round goes on right behind them after a short read.
    out.resize(got + *n);
    // A read of 0 bytes is the end, whatever Size() said: a file that shrank in the meantime gives
    // a shorter result, not an error.
    if (*n == 0) break;
    if (read) read(out.data(), out.size());
  }
  return out;
}

}  // namespace

base::Result<base::Bytes> LocalFileAccess::ReadAll(const fs::path& path, size_t max_bytes) {
  return ReadAllAfter({}, path, max_bytes, {});
}

base::Result<base::Bytes> LocalFileAccess::ReadAllAfter(std::span<const uint8_t> prefix, const fs::path& path,
                                                        size_t max_bytes, const readProgress& read) {
  auto r = readAfter(*this, prefix, path, max_bytes, read);
  if (!r && read) read(nullptr, 0);
  return r;
}

// The error_code overload does not throw; a path that cannot be checked answers false, just like a
// missing one. A link to a folder counts as a folder.
bool LocalFileAccess::IsDir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

#ifndef _WIN32
namespace {

class RealWriter : public FileWriter {
 public:
  explicit RealWriter(base::File f) : f_(std::move(f)) {}
  base::Error Write(std::span<const uint8_t> data) override { return f_.Write(data); }
  base::Error Close() override { return f_.Close(); }

 private:
  base::File f_;
};

// Reads move the descriptor's own offset, which Rewind sets back to 0. The size stays the one
// given at construction, even if the file changes later.
class RealReader : public FileReader {
 public:
  RealReader(base::File f, int64_t size) : f_(std::move(f)), size_(size) {}
  int64_t Size() const override { return size_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(f_.fd(), buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      // A signal can interrupt the call before any byte was read; that is no failure, so the read
      // is tried again.
      if (errno != EINTR) return FileErrorFromErrno("read", f_.path(), errno);
    }
  }
  base::Error Rewind() override {
    if (::lseek(f_.fd(), 0, SEEK_SET) < 0) return FileErrorFromErrno("seek", f_.path(), errno);
    return {};
  }

 private:
  base::File f_;
  int64_t size_;
};

// A regular file opened for reading, and its size when opened.
struct openedFile {
  base::File file;
  int64_t size = 0;
};

// Opens without blocking, so that a named pipe cannot hold the caller until a writer
// comes; refuses anything that is not a regular file.
base::Result<openedFile> openRegular(const fs::path& path) {
  // Non-blocking open: a named pipe must not hold the caller until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileErrorFromErrno("open", path, errno);
  // Takes over the descriptor before the checks below, so that each early return closes it.
  base::File f(fd, path);
  struct stat st {};
  // Asks the open descriptor, not the path, so that the type and size belong to the file actually
  // opened even if the name now leads elsewhere.
  if (::fstat(fd, &st) < 0) return FileErrorFromErrno("stat", path, errno);
  // Opening a folder read-only succeeds on POSIX, so it has to be turned away here; EISDIR has no
  // identity of its own and classifies as kOther.
  if (S_ISDIR(st.st_mode)) return FileErrorFromErrno("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Error("read " + base::PathToUTF8(path) + ": not a regular file");
  // O_NONBLOCK was needed for the open alone; it is cleared without touching the other status
  // flags.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return FileErrorFromErrno("open", path, errno);
  return openedFile{std::move(f), int64_t(st.st_size)};
}

// Copies the spool's bytes into a new file at path (created exclusively; removed again
// when the copy fails).
base::Error copyInto(int from, const fs::path& path, mode_t mode) {
  // O_EXCL makes a taken name fail with EEXIST, so this fallback reports kFileExists just as the
  // link does and overwrites nothing.
  const int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (to < 0) return FileErrorFromErrno("create", path, errno);
  base::File out(to, path);
  uint8_t buf[65536];
  base::Error err;
  for (off_t at = 0;;) {
    // Reads at an explicit offset: the spool's own offset stands behind its last write, and
    // another publishing attempt has to start at byte 0 again.
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = FileErrorFromErrno("read", path, errno);
      break;
    }
    if (n == 0) break;
    if ((err = out.Write(std::span<const uint8_t>(buf, size_t(n))))) break;
    at += n;
  }
  // Close runs in either case, since it can report a late write failure; its error counts only if
  // nothing failed before.
  if (base::Error c = out.Close(); !err) err = c;
  if (err) ::unlink(path.c_str());
  return err;
}

// Unnamed (O_TMPFILE) where the file system has them, else a hidden temporary name that
// goes again when the spool is dropped unpublished.
class RealSpool : public SpoolFile {
 public:
  RealSpool(base::File f, fs::path temp, mode_t mode) : f_(std::move(f)), temp_(std::move(temp)), mode_(mode) {}
  ~RealSpool() override {
    // temp_ is empty for an unnamed spool and after publishing, so this removes only a temporary
    // name that is still in use.
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  base::Error Write(std::span<const uint8_t> data) override { return f_.Write(data); }

  // published_ is set only on success, so after a failure the same spool can be published under
  // another name. After a success, a further call is refused.
  base::Error Publish(const fs::path& path) override {
    if (published_) return base::Error("publish " + base::PathToUTF8(path) + ": already published");
    int rc;
    if (temp_.empty()) {
      const std::string self = "/proc/self/fd/" + std::to_string(f_.fd());
      // The /proc entry is a symbolic link to the open file. AT_SYMLINK_FOLLOW makes linkat name
      // the file behind it; without the flag the call would be about the link itself.
      rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    } else {
      rc = ::link(temp_.c_str(), path.c_str());
    }
    // Has to be sorted out before the fallback: a taken name is an answer for the caller, not a
    // sign that links do not work here.
    if (rc < 0 && errno == EEXIST) return FileErrorFromErrno("create", path, EEXIST);
    if (rc < 0) {
      // No links here (another file system below the folder, no /proc, no hard links):
      // the bytes are copied instead.
      if (base::Error e = copyInto(f_.fd(), path, mode_)) return e;
    }
    published_ = true;
    // temp_ is emptied as the name is removed, so the destructor does not unlink that name a
    // second time.
    if (!temp_.empty()) ::unlink(std::exchange(temp_, fs::path()).c_str());
    return {};
  }

 private:
  base::File f_;
  fs::path temp_;
  mode_t mode_;
  bool published_ = false;
};

base::Result<std::unique_ptr<SpoolFile>> createSpool(const fs::path& intended, mode_t mode) {
  fs::path dir = intended.parent_path();
  // Mostly the folder is there: tried first, without a look at it.
  int fd = dir.empty() ? -1 : ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  // With an empty folder part no open was tried, so errno is looked at only in the other case.
  // Failures other than a missing folder skip the walk and keep their errno for the test further
  // down.
  if (fd < 0 && (dir.empty() || errno == ENOENT || errno == ENOTDIR)) {
    for (;;) {
      struct stat st {};
      if (dir.empty() || (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) break;
      const fs::path up = dir.parent_path();
      // The parent of the root is the root itself; without this test the walk would not end there.
      // Example: for /a/b/c/f with only /a present, dir goes from /a/b/c to /a/b to /a. For x/f
      // without x it becomes empty, and then ".".
      if (up == dir) break;
      dir = up;
    }
    if (dir.empty()) dir = ".";
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  }
  if (fd >= 0) return std::unique_ptr<SpoolFile>(new RealSpool(base::File(fd, intended), {}, mode));
  // These three are what an open with O_TMPFILE gives where the kernel or the file system lacks
  // it; they lead on to a named temporary file, while anything else is a real failure.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return FileErrorFromErrno("create", intended, errno);
  uint8_t r[8];
  if (base::Error e = base::RandomFill(r)) return e;
  char tag[17];
  // Each call writes two digits and a terminator, which the next call overwrites; the last one
  // lands in tag[16], hence 17 bytes for 8 random ones.
  for (size_t i = 0; i < sizeof r; i++) std::snprintf(tag + 2 * i, 3, "%02x", r[i]);
  // For report.txt this gives .report.txt.<16 hex digits>.part. The cut at 64 bytes keeps a long
  // name from growing past the file system's limit: the string has at most 1 + 64 + 1 + 16 + 5 =
  // 87 bytes.
  const fs::path temp = dir / base::PathFromUTF8("." + base::PathToUTF8(intended.filename()).substr(0, 64) + "." + tag + ".part");
  // Opened for reading too, because copyInto reads the bytes back through this same descriptor.
  const int tfd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (tfd < 0) return FileErrorFromErrno("create", intended, errno);
  return std::unique_ptr<SpoolFile>(new RealSpool(base::File(tfd, intended), temp, mode));
}

class RealFileAccess : public LocalFileAccess {
 public:
  base::Result<std::unique_ptr<FileWriter>> CreateNew(const fs::path& path, mode_t mode) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return FileErrorFromErrno("create", path, errno);
    return std::unique_ptr<FileWriter>(new RealWriter(base::File(fd, path)));
  }

  base::Error Remove(const fs::path& path) override {
    if (::unlink(path.c_str()) < 0) return FileErrorFromErrno("remove", path, errno);
    return {};
  }

  // Works from the top down by calling itself for the parent first: with only /a present, /a/b/c
  // makes /a/b and then /a/b/c.
  base::Error MakeDirs(const fs::path& path, mode_t mode) override {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return FileErrorFromErrno("mkdir", path, ENOTDIR);
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (base::Error e = MakeDirs(parent, mode)) return e;
    }
    // EEXIST is accepted because the folder may have appeared since the stat above, made by
    // another process or by the parent step: for "a/b/" the parent is "a/b", the same folder.
    if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST) return FileErrorFromErrno("mkdir", path, errno);
    return {};
  }
};

}  // namespace
#endif

base::Result<bool> FileAccess::Exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as something that has the
  // name.
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::not_found) return false;
  if (ec && type == fs::file_type::none) {
    // Only a value of the generic category is an errno number that can be mapped to an identity;
    // from another category just the message is kept.
    if (ec.category() == std::generic_category()) return FileErrorFromErrno("check", path, ec.value());
    return base::Error("check " + base::PathToUTF8(path) + ": " + ec.message());
  }
  return true;
}

// For implementations that provide only ReadAll: the follower hears of the data once, when it is
// complete. Inserting the prefix may move the buffer, which is harmless as nothing was told
// before.
base::Result<base::Bytes> FileAccess::ReadAllAfter(std::span<const uint8_t> prefix, const fs::path& path,
                                                   size_t max_bytes, const readProgress& read) {
  auto r = ReadAll(path, max_bytes);
  if (!r) {
    if (read) read(nullptr, 0);
    return r;
  }
  r->insert(r->begin(), prefix.begin(), prefix.end());
  if (read) read(r->data(), r->size());
  return r;
}

#ifndef _WIN32
base::Result<std::unique_ptr<FileReader>> FileAccess::OpenRead(const fs::path& path) {
  auto opened = openRegular(path);
  if (!opened) return opened.error();
  return std::unique_ptr<FileReader>(new RealReader(std::move(opened->file), opened->size));
}

base::Result<std::unique_ptr<FileReader>> FileAccess::OpenReadDenyingWriters(const fs::path& path) {
  return Real().OpenRead(path);
}

base::Result<std::unique_ptr<SpoolFile>> FileAccess::CreateSpool(const fs::path& intended, mode_t mode) {
  return createSpool(intended, mode);
}

FileAccess& FileAccess::Real() {
  static RealFileAccess real;
  return real;
}
#endif

void FakeFileAccess::HoldBusy(const fs::path& path, base::TimePoint until) {
  std::lock_guard<std::mutex> l(mu_);
  // A later call for the same path replaces the earlier time. The hold ends by itself at `until`,
  // as the readers' test is Now() < until.
  busy_[path] = until;
}

void FakeFileAccess::Deny(const fs::path& path) {
  std::lock_guard<std::mutex> l(mu_);
  denied_[path] = true;
}

void FakeFileAccess::FailWritesAfter(const fs::path& path, size_t after) {
  std::lock_guard<std::mutex> l(mu_);
  failAfter_[path] = after;
}

int FakeFileAccess::Reads(const fs::path& path) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = reads_.find(path);
  return it == reads_.end() ? 0 : it->second;
}

base::Result<base::Bytes> FakeFileAccess::ReadAll(const fs::path& path, size_t max_bytes) {
  return ReadAllAfter({}, path, max_bytes, {});
}

base::Result<base::Bytes> FakeFileAccess::ReadAllAfter(std::span<const uint8_t> prefix, const fs::path& path,
                                                       size_t max_bytes, const readProgress& read) {
  base::Error refused;
  {
    // The lock covers only the bookkeeping. The read and its callback run without it, so a
    // follower may call back into this object without a deadlock.
    std::lock_guard<std::mutex> l(mu_);
    // Counted before the faults are looked at, so refused reads count too.
    ++reads_[path];
    auto it = busy_.find(path);
    if (denied_.count(path))
      refused = FileErrorFromErrno("open", path, EACCES);
    else if (it != busy_.end() && clock_.Now() < it->second)
      refused = BusyFileError("open", path);
  }
  // Goes through the real object's own reader, so the faults set by ResizeWhileRead and
  // FailReadsAfter do not touch whole-file reads.
  if (!refused) return Real().ReadAllAfter(prefix, path, max_bytes, read);
  if (read) read(nullptr, 0);
  return refused;
}

void FakeFileAccess::ResizeWhileRead(const fs::path& path, uint64_t after, uint64_t size) {
  std::lock_guard<std::mutex> l(mu_);
  readFaults_[path].resize = std::make_pair(after, size);
}

void FakeFileAccess::FailReadsAfter(const fs::path& path, uint64_t after) {
  std::lock_guard<std::mutex> l(mu_);
  readFaults_[path].failAfter = after;
}

// A real reader whose reads count towards the faults of its path.
class FakeFileAccess::faultyReader : public FileReader {
 public:
  // Keeps a reference to the fake, which therefore has to outlive its readers.
  faultyReader(FakeFileAccess& owner, fs::path path, std::unique_ptr<FileReader> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
  int64_t Size() const override { return inner_->Size(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::optional<uint64_t> resizeTo;
    // Only the paths given a fault are counted; the others are read as they are.
    readFault* f = nullptr;
    {
      std::lock_guard<std::mutex> l(owner_.mu_);
      auto it = owner_.readFaults_.find(path_);
      // The pointer is used after the lock is released and taken again; std::map leaves its nodes
      // in place when others are inserted, and no code here erases one.
      if (it != owner_.readFaults_.end()) f = &it->second;
    }
    if (!f) return inner_->Read(buf);
    {
      std::lock_guard<std::mutex> l(owner_.mu_);
      // Tested before the resize, so when both faults are set to the same byte count the failure
      // wins and the file keeps its size.
      if (f->failAfter && f->done >= *f->failAfter) return FileErrorFromErrno("read", path_, EIO);
      if (f->resize && f->done >= f->resize->first) {
        resizeTo = f->resize->second;
        f->resize.reset();
      }
      // Stop each read at the next fault, so that the fault falls between two reads.
      uint64_t limit = buf.size();
      // Example: with failAfter 100, 60 bytes done and a buffer of 4096, this read gets at most 40
      // bytes; the next one finds done at 100 and fails with EIO.
      if (f->failAfter) limit = std::min<uint64_t>(limit, std::max<uint64_t>(*f->failAfter - f->done, 1));
      if (f->resize) limit = std::min<uint64_t>(limit, std::max<uint64_t>(f->resize->first - f->done, 1));
      buf = buf.first(size_t(limit));
    }
    // Done before the inner read, so that this read already meets the new size: a file cut to 50
    // bytes after 100 were read gives 0 bytes here.
    if (resizeTo) {
      std::error_code ec;
      fs::resize_file(path_, *resizeTo, ec);
      if (ec) return FileErrorFromErrno("resize", path_, ec.value());
    }
    auto n = inner_->Read(buf);
    if (n) {
      std::lock_guard<std::mutex> l(owner_.mu_);
      f->done += *n;
    }
    return n;
  }
  // The count of bytes done is not set back: bytes read again after a rewind count again towards
  // the faults.
  base::Error Rewind() override { return inner_->Rewind(); }

 private:
  FakeFileAccess& owner_;
  fs::path path_;
  std::unique_ptr<FileReader> inner_;
};

base::Result<std::unique_ptr<FileReader>> FakeFileAccess::OpenRead(const fs::path& path) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (denied_.count(path)) return FileErrorFromErrno("open", path, EACCES);
  }
  // The qualified name calls the base class's version; a plain OpenRead would call this method
  // again without end.
  auto inner = FileAccess::OpenRead(path);
  if (!inner) return inner.error();
  // Wrapped even when the path has no fault yet, so that one set later also reaches readers
  // already open.
  return std::unique_ptr<FileReader>(new faultyReader(*this, path, std::move(inner).value()));
}

namespace {

// Writes what fits in the bytes left, then fails as a full disk does.
template <class W>
base::Error writeWithin(W& inner, const fs::path& path, size_t& left, std::span<const uint8_t> data) {
  // Example: with 10 bytes left, a write of 6 succeeds and leaves 4; the next write of 6 puts 4
  // into the file and then fails with ENOSPC. Data that fits exactly still succeeds.
  const size_t n = std::min(left, data.size());
  if (base::Error e = inner.Write(data.first(n))) return e;
  left -= n;
  if (n < data.size()) return FileErrorFromErrno("write", path, ENOSPC);
  return {};
}

// Passes writes on until `left` bytes are used up, then fails as a full disk would.
class FailingWriter : public FileWriter {
 public:
  FailingWriter(std::unique_ptr<FileWriter> inner, fs::path path, size_t left)
      : inner_(std::move(inner)), path_(std::move(path)), left_(left) {}
  base::Error Write(std::span<const uint8_t> data) override { return writeWithin(*inner_, path_, left_, data); }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<FileWriter> inner_;
  fs::path path_;
  size_t left_;
};

}  // namespace

base::Result<std::unique_ptr<FileWriter>> FakeFileAccess::CreateNew(const fs::path& path, mode_t mode) {
  auto w = Real().CreateNew(path, mode);
  if (!w) return w;
  std::lock_guard<std::mutex> l(mu_);
  auto it = failAfter_.find(path);
  if (it == failAfter_.end()) return w;
  // The writer gets its own copy of the count, so each file created under this name starts with
  // the full allowance.
  return std::unique_ptr<FileWriter>(new FailingWriter(std::move(*w), path, it->second));
}

namespace {

class FailingSpool : public SpoolFile {
 public:
  FailingSpool(std::unique_ptr<SpoolFile> inner, fs::path path, size_t left)
      : inner_(std::move(inner)), path_(std::move(path)), left_(left) {}
  base::Error Write(std::span<const uint8_t> data) override { return writeWithin(*inner_, path_, left_, data); }
  // Publishing uses none of the allowance and is passed on even after a failed write.
  base::Error Publish(const fs::path& path) override { return inner_->Publish(path); }

 private:
  std::unique_ptr<SpoolFile> inner_;
  fs::path path_;
  size_t left_;
};

}  // namespace

base::Result<std::unique_ptr<SpoolFile>> FakeFileAccess::CreateSpool(const fs::path& intended, mode_t mode) {
  auto s = Real().CreateSpool(intended, mode);
  if (!s) return s;
  std::lock_guard<std::mutex> l(mu_);
  // The fault is looked up under the intended name; the name later given to Publish plays no part.
  auto it = failAfter_.find(intended);
  if (it == failAfter_.end()) return s;
  return std::unique_ptr<SpoolFile>(new FailingSpool(std::move(*s), intended, it->second));
}

base::Error FakeFileAccess::Remove(const fs::path& path) { return Real().Remove(path); }
base::Error FakeFileAccess::MakeDirs(const fs::path& path, mode_t mode) {
  // Counts one call however many parents are created, since the recursion happens inside the real
  // object. The counter is atomic because mu_ is not taken here.
  ++folderChecks_;
  return Real().MakeDirs(path, mode);
}
bool FakeFileAccess::IsDir(const fs::path& path) {
  ++folderChecks_;
  return Real().IsDir(path);
}
base::Result<bool> FakeFileAccess::Exists(const fs::path& path) {
  ++folderChecks_;
  return Real().Exists(path);
}

}  // namespace platform
