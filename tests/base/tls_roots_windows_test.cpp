// The system's trusted authorities on Windows: OpenSSL's own places hold none there.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/tls_roots.h"
#include "tests/base/test_env.h"

namespace base {
namespace {

int Trusted(SSL_CTX* ctx) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))); }

TEST(TlsRoots, TheRootStoreIsTrusted) {
  // OpenSSL's own places made empty (under Wine they may reach the host's certificates).
  testutil::SetEnv("SSL_CERT_FILE", "C:\\tandril-nowhere\\cert.pem");
  testutil::SetEnv("SSL_CERT_DIR", "C:\\tandril-nowhere");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(SSL_CTX_set_default_verify_paths(ctx));
  EXPECT_EQ(Trusted(ctx), 0);
  ASSERT_FALSE(AddSystemRoots(ctx));
  EXPECT_GT(Trusted(ctx), 0);
  SSL_CTX_free(ctx);
  testutil::SetEnv("SSL_CERT_FILE", nullptr);
  testutil::SetEnv("SSL_CERT_DIR", nullptr);
}

}  // namespace
}  // namespace base
