// The HTTP client's trust on Windows: the system's authorities, with TANDRIL_CA_FILE's added.
#include <windows.h>

#include <gtest/gtest.h>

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

// Wine's ROOT store shows only the host's authorities to a program, not one added to the
// registry's stores: a server of an authority of the test's own is trusted through the file.
TEST_F(HttpClientRoots, TheExtraAuthorityFileAddsToTheSystemsOnes) {
  const fs::path ca = platform::TempDir() / base::PathFromUTF8("tandril-ca-" + std::to_string(::GetCurrentProcessId()) + ".pem");
  std::ofstream(ca, std::ios::binary) << cert_.cert_pem;
  auto r = get();
  ASSERT_FALSE(r.ok()) << "a server of an unknown authority is trusted";
  EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();

  base::testutil::SetEnv("TANDRIL_CA_FILE", base::PathToUTF8(ca).c_str());
  r = get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 401);
  std::error_code ec;
  fs::remove(ca, ec);
}

}  // namespace
}  // namespace tandril
