/*
 * Derives a 64-character id and a 32-byte key from a pairing code or an account password, and
 * seals data under such a key. Both derivations end in derive, which copies the process-wide cost
 * and splits a single Argon2id output in two. NewBox checks the key length before it makes a Box,
 * whose sealing and opening agree on one frame: nonce, ciphertext, tag.
 */
#include "client/core/crypto.h"

#include <mutex>

#include "base/crypto.h"

namespace tandril {

namespace {

std::mutex g_costMu;
KdfCost g_cost;

// Copies the cost under the lock, so the three values belong together and the slow derivation runs
// without holding the mutex.
KdfCost currentCost() {
  std::lock_guard<std::mutex> l(g_costMu);
  return g_cost;
}

constexpr size_t kOutLen = 64;

base::Result<DerivedKeys> derive(std::span<const uint8_t> pass, std::span<const uint8_t> salt) {
  const KdfCost c = currentCost();
  auto out = base::Argon2idRaw(pass, salt, c.passes, c.memory_kib, c.lanes, kOutLen);
  if (!out) return base::Error::Wrapf("key derivation", out.error());
  // The split below reads up to byte 63, so a shorter output must stop here.
  if (out->size() != kOutLen) return base::Errorf("key derivation: short output");
  DerivedKeys k;
  k.id = base::ToHex(std::span<const uint8_t>(out->data(), 32));
  k.key.assign(out->begin() + 32, out->end());
  return k;
}

}  // namespace

base::Result<DerivedKeys> Derive(std::string_view code) {
  // The pairing salt, the same in every client.
  static constexpr char kSaltA[] = "tandril:";
  static constexpr char kSaltB[] = "pairing!";
  std::string salt = std::string(kSaltA) + kSaltB;
  return derive(base::AsBytes(code), base::AsBytes(salt));
}

base::Result<DerivedKeys> DeriveAccount(std::string_view phone, std::string_view password) {
  std::string salt = "vorpalix:user:k2:";
  salt += phone;
  return derive(base::AsBytes(password), base::AsBytes(salt));
}

ScopedKdfCostForTest::ScopedKdfCostForTest(KdfCost cost) {
  std::lock_guard<std::mutex> l(g_costMu);
  // Scopes that nest must end in reverse order, since each puts back the cost it found.
  old_ = g_cost;
  g_cost = cost;
}

ScopedKdfCostForTest::~ScopedKdfCostForTest() {
  std::lock_guard<std::mutex> l(g_costMu);
  g_cost = old_;
}

base::Result<Box> NewBox(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return base::Errorf("crypto/aes: invalid key size " + std::to_string(key.size()));
  return Box(base::Bytes(key.begin(), key.end()));
}

base::Result<base::Bytes> Box::Seal(base::Bytes prefix, std::span<const uint8_t> additional,
                                    std::span<const uint8_t> plaintext) const {
  // Nonce and ciphertext go straight into the prefix's storage.
  const size_t at = prefix.size();
  // Adds 28 bytes to the text: a 5-byte prefix and 100 bytes of plaintext make 133. The resize may
  // move the storage, so neither input span may point into prefix.
  prefix.resize(at + NonceSize() + plaintext.size() + Overhead());
  if (base::Error err = SealInto(additional, plaintext, std::span(prefix).subspan(at))) return err;
  return prefix;
}

base::Error Box::SealInto(std::span<const uint8_t> additional, std::span<const uint8_t> plaintext,
                          std::span<uint8_t> out) const {
  if (out.size() != NonceSize() + plaintext.size() + Overhead()) return base::Error("seal: output size");
  // GCM needs a nonce that does not repeat under one key, so each seal draws a new one before
  // encrypting.
  if (base::Error err = base::RandomFill(out.first(NonceSize()))) return err;
  return base::AesGcmSealInto(key_, out.first(NonceSize()), plaintext, additional, out.subspan(NonceSize()));
}

base::Result<base::Bytes> Box::Open(std::span<const uint8_t> additional, std::span<const uint8_t> sealed) const {
  // Shorter input would make first and subspan run out of range; exactly 28 bytes pass and hold an
  // empty plaintext.
  if (sealed.size() < NonceSize() + Overhead()) return errBadFrame;
  return base::AesGcmOpen(key_, sealed.first(NonceSize()), sealed.subspan(NonceSize()), additional);
}

base::Error Box::OpenInto(std::span<const uint8_t> additional, std::span<const uint8_t> sealed,
                          std::span<uint8_t> out) const {
  if (sealed.size() < NonceSize() + Overhead()) return errBadFrame;
  return base::AesGcmOpenInto(key_, sealed.first(NonceSize()), sealed.subspan(NonceSize()), additional, out);
}

}  // namespace tandril
