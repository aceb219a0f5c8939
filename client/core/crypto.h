#pragma once
// Key derivation (Argon2id) and the sealed box (AES-256-GCM) of the relay traffic.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace tandril {

// The two halves of a derivation: 64 lower-case hexadecimal characters, and 32 key bytes.
struct DerivedKeys {
  std::string id;   // room id (Derive) or authentication key (DeriveAccount)
  base::Bytes key;  // the end-to-end key
};

// Argon2id v1.3 cost: 3 passes, 262,144 KiB, 4 lanes, 64-byte output.
struct KdfCost {
  uint32_t passes = 3;
  uint32_t memory_kib = 262144;
  uint32_t lanes = 4;
};

// Room id and key of a legacy pairing code. Fails only when the derivation cannot run
// (for example when its memory cannot be had).
base::Result<DerivedKeys> Derive(std::string_view code);
// Authentication key and end-to-end key of an account; the phone enters only the salt.
base::Result<DerivedKeys> DeriveAccount(std::string_view phone, std::string_view password);

// Tests use a cheaper cost while this object lives.
class ScopedKdfCostForTest {
 public:
  explicit ScopedKdfCostForTest(KdfCost cost);
  ~ScopedKdfCostForTest();
  ScopedKdfCostForTest(const ScopedKdfCostForTest&) = delete;
  ScopedKdfCostForTest& operator=(const ScopedKdfCostForTest&) = delete;

 private:
  KdfCost old_;
};

// Open's answer to input shorter than nonce and tag.
inline const base::Error errBadFrame = base::Error::Sentinel("帧格式错误");

// AES-256-GCM with a random 12-byte nonce in front and the 16-byte tag behind. Immutable;
// seals and opens may run on several tasks at once.
class Box {
 public:
  // prefix, then nonce, ciphertext and tag; the prefix's storage is reused.
  base::Result<base::Bytes> Seal(base::Bytes prefix, std::span<const uint8_t> additional,
                                 std::span<const uint8_t> plaintext) const;
  // Seals into caller storage of exactly nonce + plaintext + tag bytes.
  base::Error SealInto(std::span<const uint8_t> additional, std::span<const uint8_t> plaintext,
                       std::span<uint8_t> out) const;
  // errBadFrame below 28 bytes; a failed authentication Is base::kAuthFailed.
  base::Result<base::Bytes> Open(std::span<const uint8_t> additional, std::span<const uint8_t> sealed) const;
  // Open into caller storage of exactly sealed size - 28 bytes (zeroed on failure).
  base::Error OpenInto(std::span<const uint8_t> additional, std::span<const uint8_t> sealed,
                       std::span<uint8_t> out) const;
  static constexpr size_t NonceSize() { return 12; }
  static constexpr size_t Overhead() { return 16; }

 private:
  friend base::Result<Box> NewBox(std::span<const uint8_t> key);
  explicit Box(base::Bytes key) : key_(std::move(key)) {}
  base::Bytes key_;
};

// A box for a 16, 24 or 32-byte key (the program always passes 32).
base::Result<Box> NewBox(std::span<const uint8_t> key);

}  // namespace tandril
