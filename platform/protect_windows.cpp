// Data protection on Win32: the user-scope DPAPI.
#include <windows.h>
#include <bcrypt.h>
#include <dpapi.h>

#include <mutex>

#include "platform/protect.h"
#include "platform/win32_error.h"

namespace platform {

namespace {

constexpr size_t kFakeKeySize = 32;

// The blob points into the span's own memory, so that memory must outlive the call that uses the
// blob. An empty span gets the address of a static byte with length 0, so pbData is never null.
DATA_BLOB blobOf(std::span<const uint8_t> b) {
  static uint8_t none = 0;
  return DATA_BLOB{DWORD(b.size()), b.empty() ? &none : const_cast<uint8_t*>(b.data())};
}

// Takes over the buffer that DPAPI allocated: copies it, wipes it, then frees it with LocalFree,
// in that order. After an unprotect it holds the plain secret, which would otherwise stay in freed
// heap memory.
base::Result<base::Bytes> taken(DATA_BLOB& out) {
  base::Bytes r(out.pbData, out.pbData + out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return r;
}

// Sealed with the user's key; `extra`, when given, is needed again to open it.
base::Result<base::Bytes> protect(std::span<const uint8_t> plain, std::span<const uint8_t> extra) {
  // DATA_BLOB counts bytes in a 32-bit DWORD, so the size is checked before blobOf narrows it;
  // 0x100000010 bytes would otherwise become 16.
  if (plain.size() > 0x7fffffff) return base::Errorf("data protection: too much data");
  DATA_BLOB in = blobOf(plain), ent = blobOf(extra), out{};
  // An empty extra means no additional secret, which is how SystemProtector calls it. With UI
  // forbidden, the call fails where it would have to show a prompt.
  if (!::CryptProtectData(&in, nullptr, extra.empty() ? nullptr : &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    return base::Errorf("data protection: " + Win32ErrorText(::GetLastError()));
  return taken(out);
}

base::Result<base::Bytes> unprotect(std::span<const uint8_t> sealed, std::span<const uint8_t> extra) {
  // Empty input is refused here although protect accepts it: a sealed blob has content even for an
  // empty secret.
  if (sealed.empty() || sealed.size() > 0x7fffffff) return base::Errorf("protected data: bad format");
  DATA_BLOB in = blobOf(sealed), ent = blobOf(extra), out{};
  if (!::CryptUnprotectData(&in, nullptr, extra.empty() ? nullptr : &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
    return base::Errorf("protected data: " + Win32ErrorText(::GetLastError()));
  return taken(out);
}

std::mutex g_mu;
std::shared_ptr<DataProtector> g_protector;

}  // namespace

base::Result<base::Bytes> SystemProtector::Protect(std::span<const uint8_t> plain) { return protect(plain, {}); }

base::Result<base::Bytes> SystemProtector::Unprotect(std::span<const uint8_t> sealed) { return unprotect(sealed, {}); }

FakeProtector::FakeProtector() : key_(kFakeKeySize, 7) {
  (void)::BCryptGenRandom(nullptr, key_.data(), ULONG(key_.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

base::Result<base::Bytes> FakeProtector::Protect(std::span<const uint8_t> plain) { return protect(plain, key_); }

base::Result<base::Bytes> FakeProtector::Unprotect(std::span<const uint8_t> sealed) { return unprotect(sealed, key_); }

std::shared_ptr<DataProtector> UserProtector() {
  std::lock_guard<std::mutex> l(g_mu);
  if (!g_protector) g_protector = std::make_shared<SystemProtector>();
  // The caller gets a shared reference, so a protector in use survives a later SetUserProtector.
  return g_protector;
}

void SetUserProtector(std::shared_ptr<DataProtector> p) {
  std::lock_guard<std::mutex> l(g_mu);
  g_protector = std::move(p);
}

// Nothing here replaces a key: there is nothing to log.
void SetProtectLog(std::function<void(const std::string&)>) {}

}  // namespace platform
