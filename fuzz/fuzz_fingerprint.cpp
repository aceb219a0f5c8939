// The fingerprint lines of a peer's session description, as the peer checks the peer's
// DTLS certificate against them. The input is the description's text; the certificate is
// made here once. Whatever the lines hold, the check answers without naming any part of
// the certificate, and the certificate's own sha-256 fingerprint beside them matches. The
// whole input, taken as one announced line, is checked too.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/peer.h"

namespace {

struct ownCert {
  std::string pem;
  std::string sha256;  // "AB:CD:…"
};

ownCert makeCert() {
  ownCert c;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (!key || !x) __builtin_trap();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, key, EVP_sha256()) <= 0) __builtin_trap();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  c.pem.assign(data, size_t(len));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  for (unsigned int i = 0; i < n; i++) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    c.sha256 += hex;
  }
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

const ownCert& cert() {
  static const ownCert c = makeCert();
  return c;
}

// Every answer: no error, or one that shows nothing of the certificate.
void check(const std::vector<std::string>& lines) {
  const base::Error e = voice::checkFingerprint(cert().pem, lines);
  if (e && (e.Text().find("MII") != std::string::npos || e.Text().find(cert().sha256) != std::string::npos))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines = voice::sdpFingerprints(text);
  check(lines);
  lines.push_back("sha-256 " + cert().sha256);
  if (voice::checkFingerprint(cert().pem, lines)) __builtin_trap();
  check({text});
  return 0;
}
