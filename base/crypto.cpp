/*
 * Wraps OpenSSL, libsodium and libargon2 behind spans, Bytes and Error values. Failures of the
 * random source, AES-GCM and Argon2id come back as errors, while a failing hash or HMAC call
 * aborts the process. The incremental hashers keep the library's state in Impl and reset it in
 * Final, so one object can hash several messages in turn. AesGcmSeal and AesGcmOpen check their
 * input, allocate the exact output size and leave the cipher work to the Into variants.
 */
#include "base/crypto.h"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {

namespace {

// Only allocation failures inside the library get here; there is no sound way on.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// The text of the newest OpenSSL error of this thread; clears the queue.
std::string OpenSslError(const char* what) {
  const unsigned long code = ERR_get_error();
  // ERR_get_error removes a single entry; the rest go too, so that a later failure on this thread
  // is not reported with a stale reason.
  ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return text;
}

// OpenSSL takes int lengths; longer inputs go in slices.
constexpr size_t kSlice = size_t{1} << 30;

// A non-null pointer for empty inputs.
const uint8_t* Ptr(std::span<const uint8_t> s) {
  // An empty span may hold a null pointer. The static byte gives a valid address, and the length
  // passed beside it stays 0.
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

// Runs sodium_init on the first call; the function-local static makes concurrent first calls wait
// for it. A result of 1 means already initialised, so only negative values are failures.
void SodiumInit() {
  static const int rc = sodium_init();
  if (rc < 0) Fatal("sodium_init");
}

// Chooses the cipher by key length in bytes; null for another length, which CheckGcmParams uses as
// its test.
const EVP_CIPHER* GcmCipher(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Must pass before a context is set up: the init calls take key and nonce as bare pointers and
// read as many bytes as the cipher and nonce length imply.
Error CheckGcmParams(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
  if (!GcmCipher(key.size()))
    return Errorf("aes: invalid key size " + std::to_string(key.size()));
  if (nonce.size() != kAesGcmNonceSize)
    return Errorf("cipher: incorrect nonce length " + std::to_string(nonce.size()));
  return {};
}

// Feeds `in` through EVP_CipherUpdate; out may be null for associated data.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in) {
  size_t done = 0;
  while (done < in.size()) {
    // 2.5 GiB goes in as 1, 1 and 0.5 GiB, each of which fits an int. GCM works as a stream, so
    // slicing changes neither ciphertext nor tag, and each slice yields as many bytes as it takes;
    // hence out advances by done and outl is ignored.
    const size_t n = std::min(kSlice, in.size() - done);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &outl, in.data() + done, static_cast<int>(n)) != 1)
      return false;
    done += n;
  }
  return true;
}

}  // namespace

// ---- random ----

Error RandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = std::min(kSlice, out.size() - done);
    // A failure can leave earlier slices filled, so the buffer counts as random only when no error
    // is returned.
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
      return Errorf(OpenSslError("random source"));
    done += n;
  }
  return {};
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  if (Error e = RandomFill(out)) return e;
  return out;
}

std::string ConnectionTag() {
  uint8_t b[4];
  if (RandomFill(b)) return "--------";
  return ToHex(b);
}

// ---- SHA-256 ----

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    if (!ctx) Fatal("EVP_MD_CTX_new");
    Reset();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void Reset() {
    // Starts a new digest in the same context, so reuse after Final needs no new allocation.
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) Fatal("SHA-256 init");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
// A moved-from hasher has a null impl_; it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) Fatal("SHA-256 update");
}

Bytes Sha256::Final() {
  Bytes out(kSha256Size);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != kSha256Size) Fatal("SHA-256 final");
  // A finished context takes no more updates until it is initialised again.
  impl_->Reset();
  return out;
}

Bytes Sha256Sum(std::span<const uint8_t> data) {
  Bytes out(kSha256Size);
  unsigned int len = 0;
  if (EVP_Digest(Ptr(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != kSha256Size)
    Fatal("SHA-256");
  return out;
}

// ---- HMAC-SHA256 ----

Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  // HMAC takes the key length as an int, so a longer key would be cut by the cast below. The
  // message length is a size_t and needs no such check.
  if (key.size() > INT_MAX) Fatal("HMAC key size");
  Bytes out(kSha256Size);
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), Ptr(key), static_cast<int>(key.size()), Ptr(msg), msg.size(), out.data(), &len) ||
      len != kSha256Size)
    Fatal("HMAC-SHA256");
  return out;
}

// ---- BLAKE2b-256 ----

struct Blake2b256::Impl {
  crypto_generichash_state state;
  Impl() { Reset(); }
  // The state is derived from the hashed data, so it is wiped before its memory is released.
  ~Impl() { sodium_memzero(&state, sizeof state); }
  void Reset() {
    SodiumInit();
    // The null key selects the unkeyed hash. The output length is one of BLAKE2b's parameters, so
    // Final must ask for the same size as is set here.
    if (crypto_generichash_init(&state, nullptr, 0, kBlake2b256Size) != 0) Fatal("BLAKE2b init");
  }
};

Blake2b256::Blake2b256() : impl_(std::make_unique<Impl>()) {}
Blake2b256::~Blake2b256() = default;
Blake2b256::Blake2b256(Blake2b256&&) noexcept = default;
Blake2b256& Blake2b256::operator=(Blake2b256&&) noexcept = default;

void Blake2b256::Update(std::span<const uint8_t> data) {
  if (crypto_generichash_update(&impl_->state, Ptr(data), data.size()) != 0) Fatal("BLAKE2b update");
}

Bytes Blake2b256::Final() {
  Bytes out(kBlake2b256Size);
  if (crypto_generichash_final(&impl_->state, out.data(), out.size()) != 0) Fatal("BLAKE2b final");
  impl_->Reset();
  return out;
}

Bytes Blake2b256Sum(std::span<const uint8_t> data) {
  SodiumInit();
  Bytes out(kBlake2b256Size);
  if (crypto_generichash(out.data(), out.size(), Ptr(data), data.size(), nullptr, 0) != 0) Fatal("BLAKE2b");
  return out;
}

// ---- AES-GCM ----

Error AesGcmSealInto(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                     std::span<const uint8_t> plaintext, std::span<const uint8_t> aad, std::span<uint8_t> out) {
  if (Error e = CheckGcmParams(key, nonce)) return e;
  // 100 bytes of plaintext need exactly 116 of output, as the tag follows the ciphertext directly.
  if (out.size() != plaintext.size() + kAesGcmTagSize) return Error("aes-gcm: output size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Errorf(OpenSslError("aes-gcm: context"));
  int outl = 0;
  // The order matters: cipher, nonce length, then key and nonce; associated data before plaintext;
  // the tag only after the final call. That call writes no bytes in GCM, so it can be pointed at
  // the tag's place.
  if (EVP_EncryptInit_ex(ctx.get(), GcmCipher(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      !CipherUpdate(ctx.get(), nullptr, aad) || !CipherUpdate(ctx.get(), out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, out.data() + plaintext.size()) != 1)
    return Errorf(OpenSslError("aes-gcm: seal"));
  return {};
}

Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  // AesGcmSealInto checks again; doing it here first refuses a bad key or nonce before the output
  // is allocated.
  if (Error e = CheckGcmParams(key, nonce)) return e;
  Bytes out(plaintext.size() + kAesGcmTagSize);
  if (Error e = AesGcmSealInto(key, nonce, plaintext, aad, out)) return e;
  return out;
}

Error AesGcmOpenInto(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                     std::span<const uint8_t> aad, std::span<uint8_t> out) {
  if (Error e = CheckGcmParams(key, nonce)) return e;
  // Input too short to hold a tag is reported like a failed check. The test also keeps the
  // subtraction below from wrapping.
  if (sealed.size() < kAesGcmTagSize) return kAuthFailed;
  const size_t n = sealed.size() - kAesGcmTagSize;
  if (out.size() != n) return Error("aes-gcm: output size");
  // The tag control takes a non-const pointer; it only reads from it. Copied first: the
  // output may be the ciphertext's own storage.
  uint8_t tag[kAesGcmTagSize];
  std::copy(sealed.begin() + n, sealed.end(), tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Errorf(OpenSslError("aes-gcm: context"));
  // The expected tag is set before the final call, which compares it. Until then out holds
  // decrypted bytes that are not yet authenticated.
  if (EVP_DecryptInit_ex(ctx.get(), GcmCipher(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      !CipherUpdate(ctx.get(), nullptr, aad) || !CipherUpdate(ctx.get(), out.data(), sealed.first(n)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) != 1)
    return Errorf(OpenSslError("aes-gcm: open"));
  int outl = 0;
  // A mismatch clears the error queue, so that it does not show up in a later report, and wipes
  // the unauthenticated plaintext. When opening in place, this destroys the ciphertext as well.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &outl) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return kAuthFailed;
  }
  return {};
}

Result<Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  if (Error e = CheckGcmParams(key, nonce)) return e;
  // Needed before the allocation: 10 sealed bytes minus 16 would wrap to a huge size.
  if (sealed.size() < kAesGcmTagSize) return kAuthFailed;
  Bytes out(sealed.size() - kAesGcmTagSize);
  if (Error e = AesGcmOpenInto(key, nonce, sealed, aad, out)) return e;
  return out;
}

// ---- Argon2id ----

Result<Bytes> Argon2idRaw(std::span<const uint8_t> pass, std::span<const uint8_t> salt,
                          uint32_t t_cost, uint32_t m_cost_kib, uint32_t lanes, size_t out_len) {
  Bytes out(out_len);
  // Limits on salt length, memory and passes are left to the library, whose error code supplies
  // the text below.
  const int rc = argon2id_hash_raw(t_cost, m_cost_kib, lanes, Ptr(pass), pass.size(), Ptr(salt), salt.size(),
                                   out.empty() ? nullptr : out.data(), out.size());
  if (rc != ARGON2_OK) {
    sodium_memzero(out.data(), out.size());
    return Errorf(std::string("argon2id: ") + argon2_error_message(rc));
  }
  return out;
}

}  // namespace base
