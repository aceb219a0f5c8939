#pragma once
// Thin wrappers over OpenSSL, libsodium and libargon2. All functions are safe to call from
// several threads at once; the incremental hashers are single-owner objects.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kBlake2b256Size = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// A failed AES-GCM authentication (wrong key, nonce, data or tag).
inline const Error kAuthFailed = Error::Sentinel("cipher: message authentication failed");

// Cryptographically secure random bytes.
Result<Bytes> RandomBytes(size_t n);
Error RandomFill(std::span<uint8_t> out);
// Eight random hex digits that name one connection in output lines, where nothing derived
// from its secrets may stand; "--------" if the random source fails.
std::string ConnectionTag();

// SHA-256 of the data (32 bytes).
Bytes Sha256Sum(std::span<const uint8_t> data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void Update(std::span<const uint8_t> data);
  // The digest of everything added so far; the hasher starts over afterwards.
  Bytes Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA256 of msg under key (32 bytes).
Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg);

// Unkeyed BLAKE2b with a 32-byte output (not a cut 64-byte digest).
Bytes Blake2b256Sum(std::span<const uint8_t> data);

// Incremental BLAKE2b-256.
class Blake2b256 {
 public:
  Blake2b256();
  ~Blake2b256();
  Blake2b256(Blake2b256&&) noexcept;
  Blake2b256& operator=(Blake2b256&&) noexcept;
  void Update(std::span<const uint8_t> data);
  // The digest of everything added so far; the hasher starts over afterwards.
  Bytes Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AES-GCM with a 12-byte nonce and a 16-byte tag; the key is 16, 24 or 32 bytes (AES-128/192/256).
// Seal returns ciphertext || tag. Each call uses a cipher context of its own.
Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> plaintext, std::span<const uint8_t> aad);
// Opens ciphertext || tag; a failed tag check returns an error that Is kAuthFailed.
Result<Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> sealed, std::span<const uint8_t> aad);
// The same into caller storage, without allocating. Seal writes ciphertext || tag into out
// (plaintext size + 16 bytes), which may begin at the plaintext itself (in place); Open
// writes the plaintext into out (sealed size - 16 bytes), which may begin at the
// ciphertext, and on a failed tag check leaves out zeroed.
Error AesGcmSealInto(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                     std::span<const uint8_t> plaintext, std::span<const uint8_t> aad, std::span<uint8_t> out);
Error AesGcmOpenInto(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                     std::span<const uint8_t> aad, std::span<uint8_t> out);

// Raw Argon2id (version 1.3) output of out_len bytes; m_cost_kib is the memory in KiB.
Result<Bytes> Argon2idRaw(std::span<const uint8_t> pass, std::span<const uint8_t> salt,
                          uint32_t t_cost, uint32_t m_cost_kib, uint32_t lanes, size_t out_len);

}  // namespace base
