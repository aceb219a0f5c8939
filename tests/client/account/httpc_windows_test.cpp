// The HTTP client on Windows trusts what the system trusts: the certificates of the ROOT
// store, which OpenSSL does not read by itself; TANDRIL_CA_FILE adds to them.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/pathutf8.h"
#include "client/account/httpc.h"
#include "platform/userdirs.h"
#include "tests/base/test_env.h"
#include "tests/base/ws_test_server.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> derOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::vector<unsigned char> der;
  if (!x) return der;
  const int n = i2d_X509(x, nullptr);
  if (n > 0) {
    der.resize(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
  }
  X509_free(x);
  return der;
}

// A certificate in the current user's ROOT store for the life of the object.
class RootStoreEntry {
 public:
  explicit RootStoreEntry(const std::string& pem) {
    const auto der = derOf(pem);
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!store || der.empty()) return;
    ok_ = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    ::CertCloseStore(store, 0);
  }
  ~RootStoreEntry() {
    if (added_) ::CertDeleteCertificateFromStore(added_);  // frees the context too
  }
  bool ok() const { return ok_; }

 private:
  PCCERT_CONTEXT added_ = nullptr;
  bool ok_ = false;
};

class HttpClientRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenSSL's own places made empty: under Wine they may reach the host's certificates.
    base::testutil::SetEnv("SSL_CERT_FILE", "C:\\tandril-nowhere\\cert.pem");
    base::testutil::SetEnv("SSL_CERT_DIR", "C:\\tandril-nowhere");
    base::testutil::SetEnv("TANDRIL_CA_FILE", nullptr);
  }
  void TearDown() override {
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "TANDRIL_CA_FILE"}) base::testutil::SetEnv(v, nullptr);
  }

  base::Result<HttpResponse> get() {
    HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(srv_.Port()) + "/";
    req.fresh_connection = true;
    return HttpClient().Do(base::Context(), req);
  }

  testws::TestCert cert_ = testws::MakeCert("IP:127.0.0.1");
  // Answers every request with 401 over TLS.
  testws::TestServer srv_{testws::TestServer::Mode::Refuse, &cert_};
};

TEST_F(HttpClientRoots, AServerIsTrustedWhileItsAuthorityIsInTheRootStore) {
  auto r = get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
  {
    RootStoreEntry root(cert_.cert_pem);
    ASSERT_TRUE(root.ok()) << ::GetLastError();
    r = get();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 401);
  }
  r = get();
  EXPECT_FALSE(r.ok()) << "trusted after its authority left the store";
}

TEST_F(HttpClientRoots, TheExtraAuthorityFileAddsToTheSystemsOnes) {
  const fs::path ca = platform::TempDir() / base::PathFromUTF8("tandril-ca-" + std::to_string(::GetCurrentProcessId()) + ".pem");
  std::ofstream(ca, std::ios::binary) << cert_.cert_pem;
  base::testutil::SetEnv("TANDRIL_CA_FILE", base::PathToUTF8(ca).c_str());
  auto r = get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 401);
  std::error_code ec;
  fs::remove(ca, ec);
}

}  // namespace
}  // namespace tandril
