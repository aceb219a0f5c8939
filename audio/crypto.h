#pragma once
// Room and key from the pairing pass phrase (Argon2id), and the sealed box of the
// signalling messages (AES-256-GCM, random nonce in front, no associated data).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace voice {

// Fixed for every helper: both sides must derive alike.
inline constexpr std::string_view kSalt = "quenbrow:sound:k7:1984";

struct Derived {
  std::string room;  // 64 lower-case hexadecimal characters
  base::Bytes key;   // 32 bytes
};

// Argon2id v1.3, 3 passes, 256 MiB, 4 lanes, 64 bytes: room id from the first half, key
// from the second. About a second of work. Fails only when the derivation cannot run at
// all (its memory cannot be had).
base::Result<Derived> Derive(std::string_view pass);

// Open's answer to input shorter than nonce and tag.
inline const base::Error kFrameMalformed = base::Error::Sentinel("frame malformed");

// Immutable once made: seals and opens may run on several tasks at once.
class Box {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // nonce, ciphertext and tag: 28 bytes more than the plaintext.
  base::Result<base::Bytes> Seal(std::span<const uint8_t> plaintext) const;
  // kFrameMalformed below 28 bytes; a failed authentication Is base::kAuthFailed.
  base::Result<base::Bytes> Open(std::span<const uint8_t> sealed) const;

 private:
  friend base::Result<Box> NewBox(std::span<const uint8_t> key);
  base::Bytes key_;
};

// A key of a length AES does not take is refused.
base::Result<Box> NewBox(std::span<const uint8_t> key);

}  // namespace voice
