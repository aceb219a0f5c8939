// The version file and installer download against the real devservice program over HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/bytes.h"
#include "base/crypto.h"
#include "client/account/entrance.h"
#include "client/account/httpc.h"
#include "client/services/update.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/platform/fake_helper.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Devservice;

const std::string kDead = "wss://127.0.0.1:1/ws";  // nothing listens there

// A picker that has chosen `url` (every other entrance answers slower).
std::unique_ptr<entrancePicker> pickerChoosing(const std::string& url) {
  // The lambda answers from the URL alone and opens no connection, so even an entrance where
  // nothing listens can win with 1 ms against 100 ms. It captures `url` by value because the
  // picker outlives this call.
  auto p = std::make_unique<entrancePicker>([url](const base::Context&, const std::string& u) {
    return std::make_pair(u == url ? base::Duration(1ms) : base::Duration(100ms), base::Error());
  });
  // Pick runs before the picker is handed out, so the choice is already made when a fetch consults
  // it.
  p->Pick(base::Context(), "");
  return p;
}

class UpdateService : public ::testing::Test {
 protected:
  // The service starts first because the CA file and relay address put into the environment come
  // from the running instance. It is listed ahead of the dead entrance, which makes it the default
  // host unless a test sets the list again.
  void SetUp() override {
    Devservice::Options opt;
    opt.tls = true;
    auto svc = Devservice::Start(opt);
    ASSERT_TRUE(svc) << svc.error().Text();
    svc_ = std::move(*svc);
    home_.env().Set("TANDRIL_CA_FILE", svc_->CAFile());
    home_.env().Set("TANDRIL_ENTRANCES", svc_->RelayURL() + "," + kDead);
  }

  // A failed ASSERT returns from this helper only: the test is marked failed, but its body runs on
  // after the call.
  void post(const std::string& target, const std::string& body) {
    HttpClient c;
    HttpRequest req;
    req.method = "POST";
    req.url = svc_->BaseURL() + target;
    req.body = body;
    auto r = c.Do(base::Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Serves data as the installer `name` and returns a release pointing at it.
  ReleaseInfo publish(const std::string& name, const std::string& data, const std::string& query = "") {
    // `name` and `query` go into the URL unescaped, so a name needs URL-safe characters and a
    // query has to begin with '&'.
    post("/test/installer?name=" + name + query, data);
    ReleaseInfo r;
    r.Version = "4.3.4";
    r.Windows = svc_->BaseURL() + "/download/" + name;
    r.WindowsSHA256 = base::ToHex(base::Sha256Sum(base::AsBytes(data)));
    return r;
  }
  fs::path cache() const { return home_.root() / "cache" / "Tandril" / "update"; }
  // The exists check comes first because fs::is_empty throws on a missing path; a cache directory
  // never created counts as empty.
  bool cacheEmpty() const { return !fs::exists(cache()) || fs::is_empty(cache()); }

  testenv::TempHome home_;
  std::unique_ptr<Devservice> svc_;
  base::Context ctx_;
};

TEST_F(UpdateService, VersionFileThroughTheChosenEntranceWithFallback) {
  auto none = fetchReleaseViaEntrance(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "HTTP 404");

  // The padded " v4.3.4 " must come back as "4.3.4". With the program at 4.3.3, that is newer, and
  // the minimum of 4.4 makes the update mandatory.
  post("/test/release", R"({"version": " v4.3.4 ", "notes": "新版本", "min_version": "4.4"})");
  auto r = fetchReleaseViaEntrance(ctx_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version, "4.3.4");
  EXPECT_EQ(r->Notes, "新版本");
  EXPECT_TRUE(r->IsNewer());
  EXPECT_TRUE(r->Mandatory());

  // The chosen entrance is dead: the default host answers.
  auto toDead = pickerChoosing(kDead);
  UpdateEnv env;
  env.picker = toDead.get();
  // Establishes that the first attempt really aims at the dead port: wss becomes https and the
  // entrance's /ws gives way to /version.json. Otherwise the fetch below could succeed without
  // falling back.
  ASSERT_EQ(viaEntrance(defaultReleaseURL(), *toDead), "https://127.0.0.1:1/version.json");
  auto fallback = fetchReleaseViaEntrance(ctx_, env);
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_EQ(fallback->Version, "4.3.4");

  post("/test/release", R"({"version": "latest"})");
  auto bad = fetchReleaseViaEntrance(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bad version in response: latest");
}

TEST_F(UpdateService, OfficialHostIsMovedToTheChosenEntrance) {
  // The first official host is dead; the service is the second entrance and was chosen.
  home_.env().Set("TANDRIL_ENTRANCES", kDead + "," + svc_->RelayURL());
  auto toSvc = pickerChoosing(svc_->RelayURL());
  UpdateEnv env;
  env.picker = toSvc.get();
  post("/test/release", R"({"version": "4.3.5"})");
  auto r = fetchReleaseViaEntrance(ctx_, env);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version, "4.3.5");

  const std::string data(70000, 'x');
  ReleaseInfo rel = publish("Tandril-4.3.5-setup.exe", data);
  // The digest from publish stays, but the URL now names the dead default host, so the download
  // succeeds only if the host is swapped for the picker's choice.
  rel.Windows = "https://127.0.0.1:1/download/Tandril-4.3.5-setup.exe";
  auto got = downloadInstaller(ctx_, rel, env);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(testhelper::Slurp(*got), data);
}

TEST_F(UpdateService, DownloadsVerifiesAndReusesTheInstaller) {
  std::string data;
  // The pattern repeats every 251 bytes, out of step with power-of-two buffers, so a block written
  // twice or out of place would change the contents.
  for (int i = 0; i < 300000; i++) data += static_cast<char>(i * 7 % 251);
  const ReleaseInfo rel = publish("Tandril-4.3.4-setup.exe", data);
  auto got = downloadInstaller(ctx_, rel);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, cache() / "Tandril-4.3.4-setup.exe");
  EXPECT_EQ(testhelper::Slurp(*got), data);
  // Exactly one entry means no partial or temporary file stays beside the installer.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator()), 1);

  svc_->Stop();  // the second download needs no network
  auto again = downloadInstaller(ctx_, rel);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *got);
}

TEST_F(UpdateService, RefusedDownloadsLeaveNoFile) {
  const std::string data(9000, 'i');
  // All four installers are published while this array is initialised, under different names so
  // that none replaces another. The declared 419430401 is 400 MiB plus one byte over a 9000-byte
  // body, so that refusal rests on the announced length; declaring 10000 leaves the body 1000
  // bytes short.
  struct Case {
    std::string what;
    ReleaseInfo rel;
    std::string err;  // empty: any error
  } cases[] = {
      {"corrupted", [&] { auto r = publish("a.exe", data); r.WindowsSHA256 = std::string(64, '0'); return r; }(),
       "checksum mismatch"},
      {"declared oversize", publish("b.exe", data, "&declare=419430401"), "installer too large: 419430401 bytes"},
      {"cut short", publish("c.exe", data, "&declare=10000"), ""},
      {"missing", [&] { auto r = publish("d.exe", data); r.Windows += "x.exe"; return r; }(), "HTTP 404"},
  };
  for (const auto& c : cases) {
    auto got = downloadInstaller(ctx_, c.rel);
    ASSERT_FALSE(got) << c.what;
    if (!c.err.empty()) {
      EXPECT_EQ(got.error().Text(), c.err) << c.what;
    }
    // The cases share one cache directory, so a file left by one also fails the later ones; the
    // first failure names the culprit.
    EXPECT_TRUE(cacheEmpty()) << c.what;
  }
}

}  // namespace
}  // namespace tandril
