// The folder pane and the update check of a client against the real devservice: a folder
// sent from the pane arrives byte-exact at a receiving engine in its own process, and the
// update check follows the version file and installers the service is switched to serve.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "base/process.h"
#include "client/account/account.h"
#include "client/account/httpc.h"
#include "client/core/i18n.h"
#include "client/engine/engine_relay.h"
#include "client/engine/engine_sync.h"
#include "client/transfers/transfers.h"
#include "client/transfers/ui_folder.h"
#include "client/transfers/ui_update.h"
#include "tests/client/shell/ui_fixture.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/client/shell/ui_settle.h"
#include "tests/integration/engine_host_driver.h"
#include "tests/platform/scoped_env.h"
#include "toolkit/app.h"
#include "toolkit/dialog.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shelltest::has;
using shelltest::texts;
using testing::Devservice;
using testing::EngineHost;
using testing::TempDir;
using json = nlohmann::json;

// Both devices use this one value, for the account calls and as their end-to-end key.
const std::string kKeyHex(64, 'c');
constexpr int kRecvFile = 10;

// Searches depth first and returns the first match. A hidden object rules out everything below it,
// and a null root gives null, so callers can pass top() when no overlay is open.
std::shared_ptr<toolkit::Button> findButton(const toolkit::ObjectPtr& o, const std::string& text) {
  if (!o || !o->Visible()) return nullptr;
  if (auto b = std::dynamic_pointer_cast<toolkit::Button>(o)) return b->GetText() == text ? b : nullptr;
  for (const auto& c : o->Children())
    if (auto b = findButton(c, text)) return b;
  return nullptr;
}

// A file that can't be opened reads as an empty string. Binary mode keeps the bytes as they are on
// disk.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds one client UI with its engine, and the service it talks to. A test calls startService
// before makeUI, because the service's addresses go into the environment or the config, and then
// drives everything from its own thread through pump.
class PanesIT : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<testenv::TempHome>();
    // No bus listens at this path, so the test can't reach the desktop session's bus.
    home->env().Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    // The tests compare English texts.
    SetLang("en");
  }
  // Runs even when SetUp or the test stopped at a fatal failure, so each pointer may still be null
  // here.
  void TearDown() override {
    if (engine) engine->Stop();
    // Background tasks of the panes get up to 20 seconds to finish before the objects are taken
    // down.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (((files && files->busy()) || (upd && upd->busy())) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    if (app) {
      EXPECT_TRUE(shelltest::settleUIs(*app, {ui}));
    }
    // A shown dialog keeps itself until it closes.
    if (upd)
      if (auto d = upd->dialog.lock()) d->Hide();
    // The UI holds on to the app it was built with, so the app goes last.
    files.reset();
    upd.reset();
    ui.reset();
    app.reset();
  }

  void startService(bool tls) {
    Devservice::Options opt;
    opt.tls = tls;
    startService(opt);
  }
  void startService(const Devservice::Options& opt, std::optional<testing::TestCert> cert = std::nullopt) {
    auto s = Devservice::Start(opt, cert);
    // A failed ASSERT leaves just this function. A caller that must not go on has to check
    // HasFatalFailure itself.
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();
    // With TLS the client needs the service's CA file and relay address, which are passed through
    // the environment of the temporary home. Without TLS nothing is set and the test puts the
    // address in its config.
    if (opt.tls) {
      home->env().Set("TANDRIL_CA_FILE", svc->CAFile());
      home->env().Set("TANDRIL_ENTRANCES", svc->RelayURL());
    }
  }

  // The relay and sync parts go into the engine before the UI receives it, and the panes are
  // installed before they are looked up and the window is built. Syncing isn't started here; a
  // test that needs it calls startSync.
  void makeUI(const Config& cfg) {
    app = std::make_unique<toolkit::App>("test.files.panes", clock);
    engine = NewEngine();
    installRelay(*engine);
    installSync(*engine);
    ui = std::make_shared<UI>(*app, engine, std::make_shared<Notifier>(
                                                [this](const std::string& t, const std::string& b) {
                                                  notices.push_back(t + " | " + b);
                                                },
                                                true),
                              cfg);
    installFolder(*ui);
    installDrop(*ui);
    installUpdate(*ui);
    files = filesPaneOf(*ui);
    upd = updatePaneOf(*ui);
    ui->buildWindow();
    ui->started = true;
  }

  // Runs the GUI queue and hands the engine's reports to the UI until pred holds.
  bool pump(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
    // The limit is measured on the steady clock, as the app itself runs on the fake one.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (engine) {
        while (auto ev = engine->Events.TryPop()) ui->apply(std::move(*ev));
        while (auto st = engine->Status.TryPop()) ui->setStatus(*st);
      }
      // Runs after the engine's reports were applied, so GUI work they queue is done before pred
      // looks. pred is tested at least once, which makes pump with a true predicate a single pass
      // over the queues.
      app->RunPending();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Null when no dialog or other overlay is open.
  toolkit::ObjectPtr top() const { return ui->win->GetCanvas().TopOverlay(); }
  bool tapTop(const std::string& text) {
    auto b = findButton(top(), text);
    if (!b) return false;
    b->Tapped({});
    return true;
  }
  std::vector<std::string> activity() const {
    std::vector<std::string> out;
    for (const auto& e : ui->logs) {
      ActivityLine l = splitActivity(e);
      // The first 7 characters of the text are dropped, so expected strings in the tests start
      // after them. substr throws if the text is shorter than that.
      out.push_back(l.mark + "|" + l.text.substr(7));
    }
    return out;
  }

  std::unique_ptr<testenv::TempHome> home;
  std::unique_ptr<Devservice> svc;
  // Declared before app, which uses it, so it is destroyed after it.
  base::FakeClock clock;
  std::unique_ptr<toolkit::App> app;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<UI> ui;
  std::shared_ptr<filesPane> files;
  std::shared_ptr<updatePane> upd;
  std::vector<std::string> notices;
};

// Registers two devices on one account, makes one the sender and the other the receiver, then
// presses Send in the pane and confirms. The receiving host reports each file with its relative
// name and the path it was stored at, and the test compares those files with the originals by
// name.
TEST_F(PanesIT, AFolderSentFromThePaneArrivesByteExact) {
  startService(false);
  // Device 0 (this UI) sends to device 1 (an engine in its own process).
  AccountClient ac(svc->BaseURL());
  std::vector<LoginResult> devs;
  // The first pass creates the account and the second logs in to it. The device IDs are 32
  // characters long and differ in the last one, 0 or 1.
  for (int i = 0; i < 2; i++) {
    Config d = DefaultConfig();
    d.DeviceID = std::string(31, 'f') + char('0' + i);
    d.DeviceName = "pc" + std::to_string(i);
    auto r = i == 0 ? ac.Register(base::Context(), "13900000042", kKeyHex, d)
                    : ac.Login(base::Context(), "13900000042", kKeyHex, d);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    devs.push_back(*r);
  }
  Roles roles;
  roles.SenderIDs = {devs[0].DeviceID};
  roles.ReceiverIDs = {devs[1].DeviceID};
  ASSERT_TRUE(ac.SetRoles(base::Context(), devs[0].Token, false, roles).ok());

  TempDir recv;
  auto b = EngineHost::Start();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  (*b)->Set("server_url", svc->RelayURL());
  (*b)->Set("token", devs[1].Token);
  (*b)->Set("phone", "13900000042");
  (*b)->Set("e2e_key", kKeyHex);
  (*b)->Set("recv_dir", recv.path().string());
  (*b)->Cmd("start");

  TempDir src;
  const fs::path root = src.path() / "Project";
  std::string big(300'000, '\0');
  // 13 is odd, so the pattern runs through all 256 byte values before repeating: 7, 20, 33 and so
  // on. Zero bytes and line ends are among them, so a text conversion on the way would show.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 13 + 7);
  // A small file, a large one in nested folders and an empty one.
  const std::map<std::string, std::string> want{{"readme.txt", "hello"}, {"src/deep/data.bin", big}, {"src/empty", ""}};
  for (const auto& [rel, data] : want) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << data;
  }

  Config cfg = DefaultConfig();
  cfg.ServerURL = svc->RelayURL();
  cfg.Token = devs[0].Token;
  cfg.AccountID = devs[0].AccountID;
  cfg.ServerDevID = devs[0].DeviceID;
  cfg.E2EKey = kKeyHex;
  cfg.Phone = "13900000042";
  // The same ID that the loop above registered for device 0.
  cfg.DeviceID = std::string(31, 'f') + '0';
  cfg.SendDir = root.string();
  makeUI(cfg);
  engine->SetMyDevice(devs[0].DeviceID);
  ui->startSync();
  ASSERT_TRUE(engine->Running());
  // Both ends must be ready before the folder is sent: the host by its status, this engine by
  // being online in send mode.
  ASSERT_TRUE((*b)->WaitStatus(5));
  ASSERT_TRUE(pump([&] { return ui->lastStatus == StatusOnline && engine->effectiveMode() == "send"; }))
      << String(ui->lastStatus) << " " << engine->effectiveMode();

  files->folderPane();
  ASSERT_FALSE(files->sendBtn->Disabled());
  files->sendBtn->Tapped({});
  // The sizes add up to 5 + 300000 + 0 = 300005 bytes, which is 292.97 KB and shows as 293.
  ASSERT_TRUE(pump([&] { return has(texts(top()), "3 files, 293 KB total, will be sent to the other device's receive folder."); }));
  ASSERT_TRUE(tapTop("Send"));
  // The batch is queued once the task ends; the GUI thread keeps the engine's reports moving.
  ASSERT_TRUE(pump([&] { return !files->busy(); }));
  // One more second of pumping gives a late dialog time to appear before the check that none is
  // open.
  pump([] { return false; }, 1s);
  EXPECT_EQ(top(), nullptr) << (top() ? texts(top()).back() : "");

  std::map<std::string, std::string> got;
  for (size_t i = 0; i < want.size(); i++) {
    // WaitEvent starts from the first event at each call, so files already in got are skipped.
    // This also lets the files arrive in any order.
    auto ev = (*b)->WaitEvent(
        [&](const json& e) { return e["kind"] == kRecvFile && e["batch"] == true && !got.count(e["text"].get<std::string>()); },
        60s);
    ASSERT_TRUE(ev) << i;
    got[(*ev)["text"].get<std::string>()] = slurp((*ev)["path"].get<std::string>());
  }
  // Compared inside EXPECT_TRUE so that a failure prints the file's name and not 300000 bytes.
  for (const auto& [rel, data] : want) EXPECT_TRUE(got[rel] == data) << rel;
  ASSERT_TRUE(pump([&] { return !files->busy(); }));
  EXPECT_TRUE(has(activity(), "info|Sending folder \"…/" + src.path().filename().string() + "/Project\": 3 files, 293 KB"));
  EXPECT_FALSE(files->sendBtn->Disabled());
}

// Gives each test a running service and a logged-in UI whose ways out are replaced: addresses to
// open are recorded and quitting is counted. A test publishes a version with release or post, runs
// check and then looks at the dialog and the activity log.
class UpdateIT : public PanesIT {
 protected:
  void SetUp() override {
    PanesIT::SetUp();
    startUpdateService();
    // Without a service there is no address for the UI to use, and the failed ASSERT inside
    // startUpdateService returned from that function alone.
    if (HasFatalFailure()) return;
    Config cfg = shelltest::loggedInConfig();
    makeUI(cfg);
    upd->openURL = [this](const std::string& url) {
      opened.push_back(url);
      return base::Error();
    };
    upd->quit = [this] { quits++; };
  }
  virtual void startUpdateService() { startService(true); }
  void post(const std::string& target, const std::string& body) {
    HttpClient c;
    HttpRequest req;
    req.method = "POST";
    req.url = svc->BaseURL() + target;
    req.body = body;
    auto r = c.Do(base::Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Serves data as the installer name and a version file that points at it.
  void release(const std::string& version, const std::string& name, const std::string& data,
               const std::string& min = "") {
    // The installer is uploaded first, so the version file doesn't point at something not yet
    // served.
    post("/test/installer?name=" + name, data);
    json v{{"version", version},
           {"windows", svc->BaseURL() + "/download/" + name},
           {"windows_sha256", base::ToHex(base::Sha256Sum(base::AsBytes(data)))},
           {"page", "https://example.com/tandril"}};
    if (!min.empty()) v["min_version"] = min;
    post("/test/release", v.dump());
  }
  bool check(bool manual) {
    upd->checkUpdate(manual);
    // The extra pass runs GUI work that the task queued as it finished.
    return pump([&] { return !upd->busy(); }, 60s) && pump([] { return true; });
  }
  bool dialogShown() {
    // The weak pointer is empty once the dialog is gone, which counts as not shown.
    auto d = upd->dialog.lock();
    return d && d->Shown();
  }
  bool tapDialog(const std::string& text) {
    auto d = upd->dialog.lock();
    auto btn = d ? findButton(d->Overlay(), text) : nullptr;
    if (!btn) return false;
    btn->Tapped({});
    return true;
  }
  std::vector<std::string> opened;
  int quits = 0;
};

TEST_F(UpdateIT, AVerifiedDownloadThatCannotRunHereFallsBackToTheDownloadPage) {
  const std::string data(90'000, 'q');
  release("4.3.4", "Tandril-4.3.4-setup.exe", data);
  ASSERT_TRUE(check(false));
  // Downloaded and verified, tried once by itself: this system cannot run it.
  ASSERT_FALSE(upd->updateReady.empty());
  EXPECT_EQ(slurp(upd->updateReady), data);
  EXPECT_EQ(upd->updateReadyVer, "4.3.4");
  EXPECT_EQ(upd->autoInstallTried, "4.3.4");
  EXPECT_EQ(activity().front(),
            "warn|Automatic install failed (ShellExecute 31: a Windows installer cannot run on this system) — opened "
            "the download page instead");
  ASSERT_TRUE(dialogShown());
  // Update now fails the same way and opens the installer's address instead.
  ASSERT_TRUE(tapDialog("Update now"));
  // The address is opened some time after the tap, so the queues are pumped until it is recorded.
  ASSERT_TRUE(pump([&] { return !opened.empty(); }));
  EXPECT_EQ(opened, std::vector<std::string>{svc->BaseURL() + "/download/Tandril-4.3.4-setup.exe"});
  // The installer didn't start, so the client must keep running.
  EXPECT_EQ(quits, 0);

  // Already reported: an automatic check stays quiet, a manual one shows it again.
  ASSERT_TRUE(check(false));
  EXPECT_FALSE(dialogShown());
  ASSERT_TRUE(check(true));
  EXPECT_TRUE(dialogShown());
  ASSERT_TRUE(tapDialog("Skip this version"));
  // Read back from the stored config, which shows that the skip was saved and not just held in
  // memory.
  EXPECT_EQ(LoadConfig().SkipUpdate, "4.3.4");
}

TEST_F(UpdateIT, ACorruptedInstallerIsNeverOfferedToInstall) {
  release("4.3.5", "Tandril-4.3.5-setup.exe", "the real one");
  // Replaces the installer under the same name, while the version file keeps the checksum of "the
  // real one".
  post("/test/installer?name=Tandril-4.3.5-setup.exe", "something else");
  ASSERT_TRUE(check(false));
  EXPECT_TRUE(upd->updateReady.empty());
  // A failed checksum must stop the update before any attempt to install.
  EXPECT_TRUE(upd->autoInstallTried.empty());
  EXPECT_TRUE(has(activity(), "warn|Update download failed (checksum mismatch) — use Download to install manually"));
  ASSERT_TRUE(dialogShown());
  ASSERT_TRUE(tapDialog("Download"));
  EXPECT_EQ(opened, std::vector<std::string>{svc->BaseURL() + "/download/Tandril-4.3.5-setup.exe"});
}

TEST_F(UpdateIT, AReleaseTurnedMandatoryIsReportedAgainAndTheSkipNoLongerSilencesIt) {
  ui->cfg.SkipUpdate = "4.4.0";
  post("/test/release", R"({"version": "4.4.0"})");
  ASSERT_TRUE(check(false));
  EXPECT_TRUE(ui->logs.empty());
  // The minimum 4.4 is above the running 4.3.3, which makes the release mandatory despite the skip
  // of 4.4.0. It names no installer, so Download opens the page.
  post("/test/release", R"({"version": "4.4.0", "min_version": "4.4", "page": "https://example.com/dl"})");
  ASSERT_TRUE(check(false));
  EXPECT_TRUE(has(activity(), "warn|Version 4.4.0 is available (you have 4.3.3)"));
  ASSERT_TRUE(dialogShown());
  EXPECT_FALSE(findButton(upd->dialog.lock()->Overlay(), "Skip this version"));
  ASSERT_TRUE(tapDialog("Download"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/dl"});
}

// Clicks on "Check for updates" while a check runs join it: one request, one answer.
TEST_F(UpdateIT, ClicksWhileACheckRunsGetOneAnswer) {
  post("/test/release", R"({"version": "4.3.3"})");
  // Nothing is pumped between the clicks, so the GUI queue can't finish the first check before the
  // others arrive.
  for (int i = 0; i < 3; i++) upd->checkUpdate(true);
  ASSERT_TRUE(pump([&] { return !upd->busy(); }, 60s) && pump([] { return true; }));
  EXPECT_EQ(ui->win->GetCanvas().Overlays().size(), 1u);
  EXPECT_TRUE(has(texts(top()), "You're on the latest version (4.3.3)"));
  // Kept in a variable because activity() builds a new vector at each call, and begin and end must
  // come from the same one.
  const auto lines = activity();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info|Checking for updates…"), 1)
      << ::testing::PrintToString(lines);
  shelltest::dismissDialogs(*ui->win);
}

// The service as scripts/run starts it: the certificate of scripts/devcert, handed to the
// client as its trusted CA, and the version file read from a file at each request.
class RunServiceIT : public UpdateIT {
 protected:
  void startUpdateService() override {
    const fs::path tls = dir.path() / "tls";
    auto made = base::Run({"bash", std::string(TANDRIL_SOURCE_DIR) + "/scripts/devcert", tls.string()}, 60s);
    // The script may fail to start or exit with an error; the message takes its output in the
    // second case and the start error in the first.
    ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->out + made->err : made.error().Text());
    // The file exists before the service starts with its path.
    writeRelease(R"({"version": "4.3.3"})");
    Devservice::Options opt;
    opt.tls = true;
    opt.extra_args = {"--release", release().string()};
    startService(opt, testing::TestCert{(tls / "ca.pem").string(), (tls / "cert.pem").string(),
                                        (tls / "key.pem").string()});
  }
  fs::path release() const { return dir.path() / "version.json"; }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // next check asks for it.
  void writeRelease(const std::string& text) { std::ofstream(release(), std::ios::trunc) << text; }
  TempDir dir;
};

TEST_F(RunServiceIT, CheckForUpdatesAnswersUpToDateThenOffersTheVersionOfTheFile) {
  ASSERT_TRUE(check(true));
  EXPECT_TRUE(has(texts(top()), "You're on the latest version (4.3.3)"));
  EXPECT_FALSE(has(texts(top()), "Update check failed"));
  // Closes the first answer so that it can't be taken for the second.
  shelltest::dismissDialogs(*ui->win);

  // The service keeps running; replacing the file is enough for the next check to see 4.3.4.
  writeRelease(R"({"version": "4.3.4", "page": "https://example.com/tandril"})");
  ASSERT_TRUE(check(true));
  EXPECT_TRUE(has(activity(), "warn|Version 4.3.4 is available (you have 4.3.3)"));
  EXPECT_TRUE(dialogShown());
}

}  // namespace
}  // namespace tandril
