/*
 * Turns a pass phrase into a room id and a key, and seals messages under such a key. NewBox checks
 * the key length, so Seal and Open can use the stored key directly.
 */
#include "audio/crypto.h"

#include "base/crypto.h"

namespace voice {

base::Result<Derived> Derive(std::string_view pass) {
  auto out = base::Argon2idRaw(base::AsBytes(pass), base::AsBytes(kSalt), 3, 262144, 4, 64);
  if (!out) return base::Error::Wrapf("argon2id", out.error());
  std::span<const uint8_t> all(*out);
  return Derived{base::ToHex(all.first(32)), base::Bytes(all.begin() + 32, all.end())};
}

base::Result<Box> NewBox(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return base::Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  Box b;
  b.key_.assign(key.begin(), key.end());
  return b;
}

base::Result<base::Bytes> Box::Seal(std::span<const uint8_t> plaintext) const {
  // Each message needs a fresh nonce: repeating one under the same key breaks GCM's secrecy and
  // authentication.
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return nonce.error();
  auto sealed = base::AesGcmSeal(key_, *nonce, plaintext, {});
  if (!sealed) return sealed.error();
  base::Bytes out = std::move(*nonce);
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

base::Result<base::Bytes> Box::Open(std::span<const uint8_t> sealed) const {
  // Must precede the slicing, since first and subspan require enough bytes. A sealed empty
  // plaintext is exactly 28 bytes and passes.
  if (sealed.size() < kNonceSize + kTagSize) return kFrameMalformed;
  return base::AesGcmOpen(key_, sealed.first(kNonceSize), sealed.subspan(kNonceSize), {});
}

}  // namespace voice
