// The update of the Windows client end to end under wine: tandril.exe, installed by its
// installer and logged in, finds a newer version in the devservice's version file, downloads
// the newer installer over HTTPS, checks its SHA-256, starts it and quits; the installer
// replaces the program and opens the new one, which runs on the same configuration.
//
// TANDRIL_WIN_SETUP names the installer of this version and TANDRIL_WIN_SETUP_NEW that of a
// newer build (scripts/test-windows builds both), TANDRIL_WINE the wine program (else
// /usr/lib/wine/wine64). Wine runs in this environment's WINEPREFIX, which must be set: the
// tests install into its user's profile. Without them the tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/process.h"
#include "client/account/httpc.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/integration/duplex_pair.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Devservice;
using json = nlohmann::json;

const std::string kKeyHex(64, 'd');
const std::string kPhone = "13900000048";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wine's drive Z: is the root of the Linux file system.
std::string windowsPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// "4.3.4" of ".../Tandril-4.3.4-setup.exe".
std::string versionOf(const fs::path& setup) {
  std::smatch m;
  const std::string name = setup.filename().string();
  return std::regex_match(name, m, std::regex(R"(Tandril-([0-9]+\.[0-9]+\.[0-9]+)-setup\.exe)")) ? m[1].str() : "";
}

class WinUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* oldSetup = std::getenv("TANDRIL_WIN_SETUP");
    const char* newSetup = std::getenv("TANDRIL_WIN_SETUP_NEW");
    const char* prefix = std::getenv("WINEPREFIX");
    if (!oldSetup || !newSetup || !fs::is_regular_file(oldSetup) || !fs::is_regular_file(newSetup))
      GTEST_SKIP() << "TANDRIL_WIN_SETUP and TANDRIL_WIN_SETUP_NEW do not name two installers (scripts/test-windows "
                      "runs these tests with them)";
    if (!prefix || !*prefix) GTEST_SKIP() << "no WINEPREFIX of the test run's own to install into";
    setupOld_ = oldSetup;
    setupNew_ = newSetup;
    oldVersion_ = versionOf(setupOld_);
    newVersion_ = versionOf(setupNew_);
    ASSERT_FALSE(oldVersion_.empty()) << setupOld_;
    ASSERT_FALSE(newVersion_.empty()) << setupNew_;
    ASSERT_NE(oldVersion_, newVersion_);
    const char* wine = std::getenv("TANDRIL_WINE");
    wine_ = wine && *wine ? wine : "/usr/lib/wine/wine64";
    drive_ = fs::path(prefix) / "drive_c";
    for (const auto& e : fs::directory_iterator(drive_ / "users"))
      if (e.path().filename() != "Public" && fs::is_directory(e.path() / "AppData")) profile_ = e.path() / "AppData";
    ASSERT_FALSE(profile_.empty()) << "no user profile in " << prefix;

    Devservice::Options opt;
    opt.tls = true;
    auto s = Devservice::Start(opt);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc_ = std::move(s).value();
    ::setenv("TANDRIL_CA_FILE", svc_->CAFile().c_str(), 1);
    clean();
  }

  void TearDown() override {
    if (!svc_) return;
    // The uninstaller also quits a Tandril that still runs.
    if (fs::exists(installDir() / "uninstall.exe")) {
      wine({onC(installDir() / "uninstall.exe"), "/S"}, 60s);
      // It goes on from a copy of itself.
      for (int i = 0; i < 200 && fs::exists(installDir()); i++) std::this_thread::sleep_for(100ms);
    }
    if (client_.Running()) client_.Kill();
    clean();
  }

  // A path in the prefix's drive C: as Windows programs name it.
  std::string onC(const fs::path& p) const {
    std::string s = "C:\\" + fs::relative(p, drive_).string();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  }
  fs::path installDir() const { return profile_ / "Local" / "Programs" / "Tandril"; }
  fs::path configDir() const { return profile_ / "Roaming" / "Tandril"; }
  fs::path cacheDir() const { return profile_ / "Local" / "Tandril" / "update"; }
  fs::path shortcut() const { return profile_ / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Tandril.lnk"; }
  fs::path log() const { return configDir() / "tandril.log"; }

  void clean() {
    std::error_code ec;
    for (const fs::path& p : {installDir(), configDir(), profile_ / "Local" / "Tandril"}) fs::remove_all(p, ec);
    fs::remove(shortcut(), ec);
    wine({"reg", "delete", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tandril)", "/f"}, 60s);
  }

  // Runs a Windows program to its end; its output goes to a file, as programs it starts may
  // outlive it.
  std::optional<base::ExitStatus> wine(std::vector<std::string> args, base::Duration limit) {
    base::Command c;
    c.args = {wine_};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = {{"WINEDEBUG", "-all"}};
    c.out = base::Output::File((work_.path() / "wine.txt").string(), true);
    c.err = base::Output::File((work_.path() / "wine.txt").string(), true);
    auto p = base::Process::Start(c);
    if (!p) return std::nullopt;
    return p->Wait(limit);
  }

  std::optional<std::string> uninstallValue(const std::string& name) {
    const fs::path out = work_.path() / "reg.txt";
    base::Command c;
    c.args = {wine_, "reg", "query", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tandril)", "/v", name};
    c.env = {{"WINEDEBUG", "-all"}};
    c.out = base::Output::File(out.string(), false);
    auto p = base::Process::Start(c);
    if (!p) return std::nullopt;
    auto st = p->Wait(60s);
    if (!st || !st->Success()) return std::nullopt;
    std::smatch m;
    const std::string text = slurp(out);
    if (!std::regex_search(text, m, std::regex(name + R"(\s+REG_SZ\s+([^\r\n]*))"))) return std::nullopt;
    return m[1].str();
  }

  // What the installed tandril.exe prints for --version.
  std::string installedVersion() {
    base::Command c;
    c.args = {wine_, onC(installDir() / "tandril.exe"), "--version"};
    c.env = {{"WINEDEBUG", "-all"}};
    c.out = base::Output::Capture();
    auto r = base::Run(c, 60s);
    if (!r || r->exit_code != 0) return "";
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Installs this version and logs device 0 of a new account in, with update checks on.
  void installLoggedIn() {
    auto st = wine({windowsPath(setupOld_), "/SILENT", "/SP-", "/SUPPRESSMSGBOXES", "/NORESTART"}, 120s);
    ASSERT_TRUE(st && st->Success()) << slurp(work_.path() / "wine.txt");
    ASSERT_EQ(installedVersion(), oldVersion_);
    devices_ = testing::DuplexPair(svc_->BaseURL(), kPhone, kKeyHex, 'a');
    ASSERT_EQ(devices_.size(), 2u);
    json cfg = {{"server_url", svc_->RelayURL()},
                {"phone", kPhone},
                {"token", devices_[0].Token},
                {"account_id", devices_[0].AccountID},
                {"e2e_key", kKeyHex},
                {"device_id", std::string(31, 'a') + "0"},
                {"device_name", "pc0"},
                {"server_device_id", devices_[0].DeviceID},
                {"check_updates", true},
                {"lang", "zh"}};
    fs::create_directories(configDir());
    std::ofstream(configDir() / "config.json", std::ios::binary) << cfg.dump(2);
  }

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

  // Serves the newer installer and a version file naming it, with the digest given or its own.
  void publish(std::string digest = "") {
    const std::string data = slurp(setupNew_);
    const std::string name = setupNew_.filename().string();
    post("/test/installer?name=" + name, data);
    if (digest.empty()) digest = base::ToHex(base::Sha256Sum(base::AsBytes(data)));
    json release = {{"version", newVersion_},
                    {"notes", "更稳定"},
                    {"windows", svc_->BaseURL() + "/download/" + name},
                    {"windows_sha256", digest}};
    post("/test/release", release.dump());
  }

  // Starts the installed tandril.exe on the devservice.
  void startClient() {
    base::Command c;
    c.args = {wine_, onC(installDir() / "tandril.exe")};
    c.env = {{"WINEDEBUG", "-all"},
             {"TANDRIL_ENTRANCES", svc_->RelayURL()},
             {"TANDRIL_CA_FILE", windowsPath(svc_->CAFile())}};
    c.out = base::Output::File((work_.path() / "client.txt").string(), false);
    c.err = base::Output::File((work_.path() / "client.txt").string(), false);
    auto p = base::Process::Start(c);
    ASSERT_TRUE(p) << p.error().Text();
    client_ = *p;
  }

  bool logUntil(const std::function<bool(const std::string&)>& pred, base::Duration limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (pred(slurp(log()))) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  bool logHas(const std::string& text, base::Duration limit) {
    return logUntil([&](const std::string& l) { return l.find(text) != std::string::npos; }, limit);
  }

  fs::path setupOld_, setupNew_;
  std::string oldVersion_, newVersion_, wine_;
  fs::path drive_, profile_;
  std::unique_ptr<Devservice> svc_;
  std::vector<LoginResult> devices_;
  testing::TempDir work_;
  base::Process client_;
};

TEST_F(WinUpdate, DownloadsChecksAndInstallsTheNewerVersionKeepingTheLogin) {
  installLoggedIn();
  publish();
  startClient();
  // Logged in, it goes online; its automatic check (30 s after the start) finds the newer
  // version, downloads and verifies it, starts it and quits so that it can be replaced.
  ASSERT_TRUE(logHas("Tandril " + oldVersion_, 60s)) << slurp(log());
  auto st = client_.Wait(180s);
  ASSERT_TRUE(st) << "still running:\n" << slurp(log());
  EXPECT_TRUE(st->Success()) << st->Text();
  std::string text = slurp(log());
  EXPECT_NE(text.find("已启动安装程序"), std::string::npos) << text;
  const fs::path cached = cacheDir() / setupNew_.filename();
  EXPECT_EQ(slurp(cached), slurp(setupNew_)) << "the verified download is kept for reuse";

  // The installer replaces the program and opens the new one, which runs logged in on the
  // same configuration.
  ASSERT_TRUE(logUntil(
      [&](const std::string& l) {
        const size_t banner = l.find("Tandril " + newVersion_);
        return banner != std::string::npos && l.find("[状态] 已连接", banner) != std::string::npos;
      },
      120s))
      << slurp(log());
  EXPECT_EQ(installedVersion(), newVersion_);
  EXPECT_EQ(uninstallValue("DisplayVersion"), newVersion_);
  const json cfg = json::parse(slurp(configDir() / "config.json"), nullptr, false);
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg.value("phone", ""), kPhone);
  EXPECT_EQ(cfg.value("device_id", ""), std::string(31, 'a') + "0");
  EXPECT_FALSE(cfg.value("token", "").empty());

  // Uninstalled, the running program is asked to quit and every program file goes.
  auto un = wine({onC(installDir() / "uninstall.exe"), "/S"}, 60s);
  ASSERT_TRUE(un && un->Success());
  EXPECT_TRUE(logUntil(
      [&](const std::string& l) {
        const size_t banner = l.find("Tandril " + newVersion_);
        return banner != std::string::npos && l.find("退出:主循环结束", banner) != std::string::npos;
      },
      60s))
      << slurp(log());
  // The uninstaller runs on as a copy of itself after "/S" returns.
  for (int i = 0; i < 300 && (fs::exists(installDir()) || fs::exists(shortcut())); i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(installDir()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_TRUE(fs::is_regular_file(configDir() / "config.json"));
}

TEST_F(WinUpdate, AWrongChecksumStartsNothingAndRemovesTheDownload) {
  installLoggedIn();
  publish(std::string(64, '0'));
  startClient();
  ASSERT_TRUE(logHas("checksum mismatch", 150s)) << slurp(log());
  EXPECT_NE(slurp(log()).find("下载新版本失败: checksum mismatch"), std::string::npos) << slurp(log());
  // Nothing was started: the client runs on, the installed version stays.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(client_.Running());
  EXPECT_EQ(slurp(log()).find("已启动安装程序"), std::string::npos);
  EXPECT_EQ(installedVersion(), oldVersion_);
  EXPECT_EQ(uninstallValue("DisplayVersion"), oldVersion_);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(cacheDir()) || fs::is_empty(cacheDir(), ec)) << "the download was kept";
}

}  // namespace
}  // namespace tandril
