#include "platform/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/userdirs.h"

namespace platform {

namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr std::string_view kAAD = "user data protection v1";

base::Error sysErr(const std::string& what, const std::filesystem::path& p, int err) {
  return base::Errorf(what + " " + p.string() + ": " + std::strerror(err));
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

// Reads a key file that must be a regular file of ours holding exactly 32 bytes; access
// for anyone but the owner is taken away.
base::Result<base::Bytes> readKey(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysErr("open", p, errno);
  base::File f(fd, p);
  struct stat st;
  if (fstat(fd, &st) != 0) return sysErr("stat", p, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != getuid()) return base::Errorf("key file " + p.string() + ": not ours");
  if (st.st_size != static_cast<off_t>(kKeySize)) return base::Errorf("key file " + p.string() + ": wrong size");
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) return sysErr("chmod", p, errno);
  base::Bytes key(kKeySize);
  size_t got = 0;
  while (got < kKeySize) {
    const ssize_t n = ::read(fd, key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("key file " + p.string() + ": short read");
    got += static_cast<size_t>(n);
  }
  return key;
}

// Writes a new key under a temporary name and links it into place, so that a reader never
// sees a partial key and two writers agree on the first one.
base::Result<base::Bytes> createKey(const std::filesystem::path& p) {
  if (auto err = MakeDirs(p.parent_path(), 0700)) return err;
  auto key = base::RandomBytes(kKeySize);
  if (!key) return key.error();
  auto rnd = base::RandomBytes(8);
  if (!rnd) return rnd.error();
  const std::filesystem::path tmp = p.parent_path() / ("." + p.filename().string() + "." + base::ToHex(*rnd));
  if (auto err = base::WriteNewFile(tmp, *key, 0600)) return err;
  const int rc = ::link(tmp.c_str(), p.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (linkErr == EEXIST) return readKey(p);
    return sysErr("link", p, linkErr);
  }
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
  auto k = readKey(file_);
  if (!k && create && !std::filesystem::exists(std::filesystem::symlink_status(file_))) k = createKey(file_);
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

}  // namespace platform
