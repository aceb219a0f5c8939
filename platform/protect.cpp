#include "platform/protect.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "base/pathutf8.h"
#include "platform/userdirs.h"

namespace platform {

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr std::string_view kAAD = "user data protection v1";

base::Error sysErr(const std::string& what, const std::filesystem::path& p, int err) {
  return base::Errorf(what + " " + base::PathToUTF8(p) + ": " + std::strerror(err));
}

base::Result<base::Bytes> seal(const base::Bytes& key, std::span<const uint8_t> plain) {
  auto nonce = base::RandomBytes(base::kAesGcmNonceSize);
  if (!nonce) return nonce.error();
  auto ct = base::AesGcmSeal(key, *nonce, plain, base::AsBytes(kAAD));
  if (!ct) return ct.error();
  base::Bytes out;
  out.reserve(1 + nonce->size() + ct->size());
  out.push_back(kVersion);
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.insert(out.end(), ct->begin(), ct->end());
  return out;
}

base::Result<base::Bytes> open(const base::Bytes& key, std::span<const uint8_t> sealed) {
  if (sealed.size() < 1 + base::kAesGcmNonceSize + base::kAesGcmTagSize || sealed[0] != kVersion)
    return base::Errorf("protected data: bad format");
  return base::AesGcmOpen(key, sealed.subspan(1, base::kAesGcmNonceSize), sealed.subspan(1 + base::kAesGcmNonceSize),
                          base::AsBytes(kAAD));
}

// What reading the key file found. Only kDamaged allows the file to be replaced: a file that
// is there, ours and of the right size is a good key even when reading it failed this time.
enum class KeyState {
  kGood,     // key holds the 32 bytes
  kMissing,  // nothing has the name
  kDamaged,  // something has the name that can never be a key: why says what
  kFailed,   // the key could not be read now (err); it may be fine
};

struct KeyRead {
  KeyState state = KeyState::kFailed;
  base::Bytes key;
  std::string why;  // kDamaged: the reason, without any key material
  base::Error err;  // every state but kGood
};

KeyRead failed(base::Error err) { return {KeyState::kFailed, {}, {}, std::move(err)}; }

KeyRead damaged(const std::filesystem::path& p, std::string why) {
  base::Error err = base::Errorf("key file " + base::PathToUTF8(p) + ": " + why);
  return {KeyState::kDamaged, {}, std::move(why), std::move(err)};
}

// Classifies what lies at p without opening it (for a file open refused).
KeyRead classifyUnopened(const std::filesystem::path& p, int openErr) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return failed(sysErr("open", p, openErr));
  if (!S_ISREG(st.st_mode)) return damaged(p, "not a regular file");
  if (st.st_uid != getuid()) return damaged(p, "not ours, unreadable");
  return failed(sysErr("open", p, openErr));
}

// Reads a key file that must be a regular file of ours holding exactly 32 bytes; its mode
// becomes 0600 (access for anyone but the owner is taken away, the owner's given back). A
// file of ours that we may not open gets the owner's access back first, so its key is kept.
KeyRead readKey(const std::filesystem::path& p) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;  // never blocks on a pipe
  int fd = ::open(p.c_str(), kFlags);
  if (fd < 0 && errno == EACCES) {
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() && ::chmod(p.c_str(), 0600) == 0)
      fd = ::open(p.c_str(), kFlags);
    else
      errno = EACCES;
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {KeyState::kMissing, {}, {}, sysErr("open", p, err)};
    if (err == ELOOP) return damaged(p, "a symbolic link");
    if (err == ENXIO) return damaged(p, "not a regular file");  // a socket
    return classifyUnopened(p, err);
  }
  base::File f(fd, p);
  struct stat st;
  if (fstat(fd, &st) != 0) return failed(sysErr("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return damaged(p, "not a regular file");
  if (st.st_uid != getuid()) return damaged(p, "not ours");
  if (st.st_size != static_cast<off_t>(kKeySize))
    return damaged(p, "wrong size (" + std::to_string(st.st_size) + " bytes, not " + std::to_string(kKeySize) + ")");
  if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) return failed(sysErr("chmod", p, errno));
  base::Bytes key(kKeySize);
  size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(sysErr("read", p, errno));
    if (n == 0) return failed(base::Errorf("key file " + base::PathToUTF8(p) + ": short read"));  // changed meanwhile
    got += static_cast<size_t>(n);
  }
  return {KeyState::kGood, std::move(key), {}, {}};
}

// Writes a new key under a temporary name and links it into place, so that a reader never
// sees a partial key and two writers agree on the first one.
base::Result<base::Bytes> createKey(const std::filesystem::path& p) {
  if (auto err = MakeDirs(p.parent_path(), 0700)) return err;
  auto key = base::RandomBytes(kKeySize);
  if (!key) return key.error();
  auto rnd = base::RandomBytes(8);
  if (!rnd) return rnd.error();
  const std::filesystem::path tmp = p.parent_path() / base::PathFromUTF8("." + base::PathToUTF8(p.filename()) + "." + base::ToHex(*rnd));
  if (auto err = base::WriteNewFile(tmp, *key, 0600)) return err;
  const int rc = ::link(tmp.c_str(), p.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (linkErr == EEXIST) {
      KeyRead r = readKey(p);
      if (r.state != KeyState::kGood) return r.err;
      return r.key;
    }
    return sysErr("link", p, linkErr);
  }
  return key;
}

// Holds an exclusive lock on a folder (flock on the folder itself) while it lives, so that
// the processes of one user replace a damaged key one at a time.
class FolderLock {
 public:
  static base::Result<FolderLock> Take(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysErr("open", dir, errno);
    FolderLock l(fd, dir);
    while (flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return sysErr("lock", dir, errno);
    return l;
  }

 private:
  FolderLock(int fd, const std::filesystem::path& dir) : f_(fd, dir) {}
  base::File f_;  // closing it releases the lock
};

// Renames from to to unless something already has the name to.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: check first (a race here costs an older copy at worst).
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves the damaged file at p aside, to "<name>.bad" or, when that name is taken (by an
// earlier damaged key), to "<name>.bad-<random>". Nothing is deleted or replaced. Returns
// where it went (empty when it was gone meanwhile).
base::Result<std::filesystem::path> moveAside(const std::filesystem::path& p) {
  std::filesystem::path to = base::PathFromUTF8(base::PathToUTF8(p) + ".bad");
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int err = renameNoReplace(p, to);
    if (err == 0) return to;
    if (err == ENOENT) return std::filesystem::path();
    if (err != EEXIST && err != ENOTEMPTY) return sysErr("rename", p, err);
    auto rnd = base::RandomBytes(4);
    if (!rnd) return rnd.error();
    to = base::PathFromUTF8(base::PathToUTF8(p) + ".bad-" + base::ToHex(*rnd));
  }
  return base::Errorf("rename " + base::PathToUTF8(p) + ": no free name beside it");
}

std::mutex g_logMu;
std::function<void(const std::string&)> g_log;

void logLine(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> l(g_logMu);
    sink = g_log;
  }
  if (sink) {
    sink(line);
  } else {
    std::string out = line + "\n";
    (void)!::write(STDERR_FILENO, out.data(), out.size());
  }
}

// Replaces a damaged key file with a new key. The check is made again under the folder
// lock, so that a key another process has just put in place is used rather than replaced.
base::Result<base::Bytes> replaceDamagedKey(const std::filesystem::path& p) {
  auto lock = FolderLock::Take(p.has_parent_path() ? p.parent_path() : std::filesystem::path("."));
  if (!lock) return lock.error();
  KeyRead r = readKey(p);
  if (r.state == KeyState::kGood) return r.key;
  if (r.state == KeyState::kFailed) return r.err;
  std::filesystem::path aside;
  if (r.state == KeyState::kDamaged) {
    auto moved = moveAside(p);
    if (!moved) return base::Error::Wrapf("data protection: cannot move the damaged key file aside", moved.error());
    aside = *moved;
  }
  auto key = createKey(p);
  if (!key) return key.error();
  if (r.state == KeyState::kDamaged)
    logLine("[数据保护] 密钥文件 " + base::PathToUTF8(p) + " 无法使用(" + r.why + ")，" +
            (aside.empty() ? std::string() : "已移到 " + base::PathToUTF8(aside) + "，") +
            "已换用新密钥；用旧密钥保护的登录信息和配对码按空值读取");
  return key;
}

std::mutex g_mu;
std::shared_ptr<DataProtector> g_protector;

}  // namespace

FileKeyProtector::FileKeyProtector(std::filesystem::path key_file) : file_(std::move(key_file)) {}

base::Result<base::Bytes> FileKeyProtector::key(bool create) {
  std::lock_guard<std::mutex> l(mu_);
  if (!key_.empty()) return key_;
  if (file_.empty()) return base::Errorf("data protection: no folder for the key");
  KeyRead r = readKey(file_);
  if (r.state == KeyState::kGood) {
    key_ = std::move(r.key);
    return key_;
  }
  // A key that is only unreadable for now is never replaced; without create nothing is.
  if (!create || r.state == KeyState::kFailed) return r.err;
  auto k = r.state == KeyState::kMissing ? createKey(file_) : replaceDamagedKey(file_);
  if (!k) return k.error();
  key_ = *k;
  return key_;
}

base::Result<base::Bytes> FileKeyProtector::Protect(std::span<const uint8_t> plain) {
  auto k = key(true);
  if (!k) return k.error();
  return seal(*k, plain);
}

base::Result<base::Bytes> FileKeyProtector::Unprotect(std::span<const uint8_t> sealed) {
  auto k = key(false);
  if (!k) return k.error();
  return open(*k, sealed);
}

FakeProtector::FakeProtector() : key_(base::RandomBytes(kKeySize).value_or(base::Bytes(kKeySize, 7))) {}

base::Result<base::Bytes> FakeProtector::Protect(std::span<const uint8_t> plain) { return seal(key_, plain); }

base::Result<base::Bytes> FakeProtector::Unprotect(std::span<const uint8_t> sealed) { return open(key_, sealed); }

std::optional<std::filesystem::path> UserKeyFile() {
  auto d = DataDir();
  if (!d) return std::nullopt;
  return *d / "Tandril" / "protect.key";
}

std::shared_ptr<DataProtector> UserProtector() {
  std::lock_guard<std::mutex> l(g_mu);
  if (!g_protector) {
    auto f = UserKeyFile();
    g_protector = std::make_shared<FileKeyProtector>(f ? *f : std::filesystem::path());
  }
  return g_protector;
}

void SetUserProtector(std::shared_ptr<DataProtector> p) {
  std::lock_guard<std::mutex> l(g_mu);
  g_protector = std::move(p);
}

void SetProtectLog(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> l(g_logMu);
  g_log = std::move(sink);
}

}  // namespace platform
