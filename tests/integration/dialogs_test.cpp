// A big file send end to end: the sending client (its UI with every pane, its engine on this
// process's clipboard) asks with its card, the answer is typed, the file reaches two
// receiving clients (engine hosts) through the real devservice relay, and a device that
// was offline gets it through the result window's resend.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/utf.h"
#include "client/account/account.h"
#include "client/clip/winclip.h"
#include "client/core/i18n.h"
#include "client/engine/engine_relay.h"
#include "client/engine/engine_sync.h"
#include "client/roles/ui_roles.h"
#include "client/transfers/transfers.h"
#include "client/transfers/ui_feedback.h"
#include "platform/winclip.h"
#include "tests/client/shell/ui_fixture.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/client/shell/ui_settle.h"
#include "tests/integration/engine_host_driver.h"
#include "tests/platform/scoped_env.h"
#include "toolkit/app.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tandril {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using shelltest::has;
using shelltest::texts;
using testing::Devservice;
using testing::EngineHost;
using testing::TempDir;

// The same 64 hex digits go into the account calls, the sender's config and each receiver's
// e2e_key, so all three devices work with one key.
const std::string kKeyHex(64, 'd');
// The number the host writes as "kind" in its event lines: the engine's event kind cast to int. It
// is compared as a plain number, so it must stay equal to the engine's value or received() waits
// out its limit.
constexpr int kRecvFile = 10;

// Reads the whole file into memory. A file that cannot be opened hashes as empty input instead of
// failing.
std::string shaOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  base::Bytes b((std::istreambuf_iterator<char>(in)), {});
  return base::ToHex(base::Sha256Sum(b));
}

// Walks the tree depth first, a parent before its children, and appends each object that is a W or
// derives from it. Null children are skipped.
template <class W>
void collect(const toolkit::ObjectPtr& o, std::vector<std::shared_ptr<W>>& out) {
  if (!o) return;
  if (auto w = std::dynamic_pointer_cast<W>(o)) out.push_back(w);
  for (const auto& c : o->Children()) collect(c, out);
}

// One account with three devices: device 0 sends from this process, devices 1 and 2 receive in
// host processes. devs is indexed by device, while the test keeps device i's host in hosts[i - 1].
class BigFileSend : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<testenv::TempHome>();
    // A bus path that does not exist keeps the test off the session bus of the machine it runs on.
    home->env().Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    // The test compares card and window texts word for word, so the language is fixed.
    SetLang("en");
    auto s = Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();
    app = std::make_unique<toolkit::App>("test.dialogs.e2e");

    AccountClient c(svc->BaseURL());
    // The first device registers the phone and the other two log in to it, which puts all three in
    // one account. Their ids are 32 characters long: 31 times 'c', then '0', '1' or '2'.
    for (int i = 0; i < 3; i++) {
      Config d = DefaultConfig();
      d.DeviceID = std::string(31, 'c') + char('0' + i);
      d.DeviceName = "pc" + std::to_string(i);
      auto r = i == 0 ? c.Register({}, "13900000077", kKeyHex, d) : c.Login({}, "13900000077", kKeyHex, d);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      devs.push_back(*r);
    }
    Roles roles;
    roles.SenderIDs = {devs[0].DeviceID};
    roles.ReceiverIDs = {devs[1].DeviceID, devs[2].DeviceID};
    auto got = c.SetRoles({}, devs[0].Token, false, roles);
    ASSERT_TRUE(got.ok()) << got.error().Text();
  }
  // This also runs when SetUp stopped early, hence the null checks. The engine stops first so it
  // feeds nothing more to the UI, and the UI goes before the app it was built on.
  void TearDown() override {
    if (engine) engine->Stop();
    if (app) {
      EXPECT_TRUE(shelltest::settleUIs(*app, {ui}));
    }
    hosts.clear();
    ui.reset();
    engine.reset();
    app.reset();
  }

  // A receiving client for device i.
  std::unique_ptr<EngineHost> receiver(int i) {
    auto h = EngineHost::Start();
    EXPECT_TRUE(h.ok()) << h.error().Text();
    // ASSERT cannot be used in a function that returns a value, so callers check for null.
    if (!h) return nullptr;
    // The fixture owns the folder, so the received file can still be read after its host is gone.
    // A second call for the same device gets a new, empty folder.
    dirs.push_back(std::make_unique<TempDir>());
    (*h)->Set("server_url", svc->RelayURL());
    (*h)->Set("token", devs[size_t(i)].Token);
    (*h)->Set("phone", "13900000077");
    (*h)->Set("e2e_key", kKeyHex);
    (*h)->Set("sync_files", "true");
    (*h)->Set("recv_dir", dirs.back()->path().string());
    (*h)->Cmd("start");
    // The engine has been started but may not be online yet; the caller waits for that with
    // WaitStatus.
    return std::move(*h);
  }

  // The sending client, wired as the program wires it, asking above 1 MiB.
  void sender() {
    Config cfg = DefaultConfig();
    cfg.ServerURL = svc->RelayURL();
    cfg.Token = devs[0].Token;
    cfg.AccountID = devs[0].AccountID;
    cfg.ServerDevID = devs[0].DeviceID;
    cfg.E2EKey = kKeyHex;
    cfg.Phone = "13900000077";
    cfg.DeviceName = "pc0";
    cfg.SyncFiles = true;
    cfg.AskOverMB = 1;
    cfg.RecvDir = recvDir.path().string();
    // The relay and sync paths are installed before setUp() starts the engine.
    engine = NewEngine();
    installRelay(*engine);
    installSync(*engine);
    ui = std::make_shared<UI>(*app, engine, std::make_shared<Notifier>(
                                                [](const std::string&, const std::string&) {}, true),
                              cfg);
    ui->ops = engineOps(engine);
    installRoles(*ui);
    installTransfers(*ui);
    auto me = AccountClient(svc->BaseURL()).Me({}, cfg.Token);
    ASSERT_TRUE(me.ok()) << me.error().Text();
    ui->acctInfo = std::make_shared<AccountInfo>(*me);
    ui->setUp();  // hooks, window, engine start
    ASSERT_TRUE(pump([&] { return ui->lastStatus == StatusOnline; })) << String(ui->lastStatus);
    // With no tray host here the window stays shown at start; the user sends it away.
    ui->hideWindow();
    EXPECT_FALSE(ui->winShown);
  }

  // Runs the GUI queue and hands the sender's engine events to its UI until pred holds.
  bool pump(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
    // Everything here runs on the calling thread: engine events and statuses first, then the GUI
    // work they queued, then pred, which therefore sees their effect. pred is tried at least once,
    // even when the limit has passed.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (engine) {
        while (auto ev = engine->Events.TryPop()) ui->apply(std::move(*ev));
        while (auto st = engine->Status.TryPop()) ui->setStatus(*st);
      }
      app->RunPending();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Another program copies the file: a file list on this process's clipboard.
  void copyFile(const std::string& name, size_t size, uint8_t mul) {
    base::Bytes data(size);
    // mul makes the contents differ between files. With 3 the bytes run 1, 4, 7, ... and wrap at i
    // = 85, where 85 * 3 + 1 = 256 is stored as 0.
    for (size_t i = 0; i < size; i++) data[i] = uint8_t(i * mul + 1);
    const auto path = files.path() / name;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // clipboard names it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
    auto block = hdropBlock({path.string()});
    ASSERT_TRUE(block.ok()) << block.error().Text();
    auto clip = platform::SystemSharedClipboard()->Handle();
    bool open = false;
    // The engine may hold the clipboard for a moment: 200 tries 5 ms apart give it about a second.
    for (int i = 0; i < 200 && !(open = clip->OpenClipboard()); i++) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(open);
    clip->EmptyClipboard();
    base::Error err = platform::SetClipboardBytes(*clip, platform::CF_HDROP, *block);
    // Closed before the error is checked, so a failure does not leave the clipboard open.
    clip->CloseClipboard();
    ASSERT_FALSE(err) << err.Text();
  }

  // The card is shown over the main window: its texts, then a key typed.
  std::vector<std::string> waitCard() {
    EXPECT_TRUE(pump([&] { return ui->win->GetCanvas().TopOverlay() != nullptr; })) << "no confirmation";
    return texts(ui->win->GetCanvas().TopOverlay());
  }

  // Blocks for up to 60 s without running the sender's UI. A caller that needs both must wait on
  // another thread.
  std::optional<json> received(EngineHost& h, const std::string& name) {
    return h.WaitEvent([&](const json& e) { return e["kind"] == kRecvFile && e["text"] == name; }, 60s);
  }

  // Returns a copy, which stays valid while later pumping changes the map.
  std::optional<SendResult> resultNamed(const std::string& name) {
    for (const auto& [id, r] : ui->xferResult)
      if (r.Name == name) return r;
    return std::nullopt;
  }

  // Members are destroyed from last to first: hosts before their folders, and the service before
  // the home whose environment it was started in.
  std::unique_ptr<testenv::TempHome> home;
  std::unique_ptr<Devservice> svc;
  std::unique_ptr<toolkit::App> app;
  std::vector<LoginResult> devs;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<UI> ui;
  TempDir files, recvDir;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<EngineHost>> hosts;
};

TEST_F(BigFileSend, IsAskedConfirmedDeliveredAndResentToTheDeviceThatWasOffline) {
  hosts.push_back(receiver(1));
  hosts.push_back(receiver(2));
  ASSERT_TRUE(hosts[0] && hosts[1]);
  sender();
  // Both must be online before the copy, or the first result would report a skipped device.
  for (auto& h : hosts) ASSERT_TRUE(h->WaitStatus(StatusOnline));
  const int64_t pc1 = devs[1].DeviceID, pc2 = devs[2].DeviceID;

  // Above the limit: the card asks, with both receivers as targets.
  copyFile("big.bin", 1048577 * 2, 3);
  auto card = waitCard();
  EXPECT_TRUE(ui->winShown) << "the window is shown for the card";
  // The file has 2 * 1048577 = 2097154 bytes, just over 2 MiB: shown as 2.0 MB and above the limit
  // of 1.
  for (const char* want : {"1 file, 2.0 MB", "Over your 1 MB limit. Please confirm", "pc1", "pc2", "Send to 2  ↵"})
    EXPECT_TRUE(has(card, want)) << want << " in " << ::testing::PrintToString(card);
  ui->win->GetCanvas().KeyDown({"Return"});
  ASSERT_TRUE(pump([&] { return ui->win->GetCanvas().TopOverlay() == nullptr && !ui->winShown; }));

  for (auto& h : hosts) {
    auto got = received(*h, "big.bin");
    ASSERT_TRUE(got);
    EXPECT_EQ(shaOf(std::string((*got)["path"])), shaOf(files.path() / "big.bin"));
  }
  // The receivers may have the file before the sender's UI knows; the result arrives as an engine
  // event that pump hands over.
  ASSERT_TRUE(pump([&] { return resultNamed("big.bin").has_value(); }));
  SendResult first = *resultNamed("big.bin");
  EXPECT_EQ(first.Results, (std::vector<DeviceResult>{{pc1, StateDelivered, ""}, {pc2, StateDelivered, ""}}));
  EXPECT_EQ(feedbackPaneOf(*ui)->resultWin, nullptr) << "a complete delivery needs no window";

  // pc2 goes offline: the result window shows it missed and offers the resend.
  hosts[1].reset();
  copyFile("second.bin", 1048577 * 2, 7);
  card = waitCard();
  // The card still counts pc2 although its host is gone; only the result tells that it was
  // skipped.
  EXPECT_TRUE(has(card, "Send to 2  ↵")) << ::testing::PrintToString(card);
  ui->win->GetCanvas().KeyDown({"KP_Enter"});
  ASSERT_TRUE(received(*hosts[0], "second.bin"));
  ASSERT_TRUE(pump([&] { return feedbackPaneOf(*ui)->resultWin != nullptr; }));
  auto win = feedbackPaneOf(*ui)->resultWin;
  auto t = texts(win->Content());
  for (const char* want : {"Delivered to 1 / 2", "pc1", "delivered", "pc2", "offline, skipped", "[Resend to 1]"})
    EXPECT_TRUE(has(t, want)) << want << " in " << ::testing::PrintToString(t);

  // Back online, pc2 gets it from the window's resend.
  hosts[1] = receiver(2);
  ASSERT_TRUE(hosts[1]);
  ASSERT_TRUE(hosts[1]->WaitStatus(StatusOnline));
  std::shared_ptr<toolkit::Button> resend;
  std::vector<std::shared_ptr<toolkit::Button>> buttons;
  collect(win->Content(), buttons);
  for (const auto& b : buttons)
    if (b->GetText() == "Resend to 1") resend = b;
  // The label must match exactly; the brackets in "[Resend to 1]" above come from how texts()
  // renders a button.
  ASSERT_TRUE(resend);
  resend->Tapped({});
  EXPECT_TRUE(win->Closed());
  bool got = false;
  // received() blocks, while the sender's UI moves only when pumped, so the wait gets its own
  // thread and this one keeps pumping.
  std::thread wait([&] { got = received(*hosts[1], "second.bin").has_value(); });
  ASSERT_TRUE(pump([&] {
    // resultNamed() could return the earlier second.bin result, which lists both devices. The
    // resend's own result holds pc2 alone, so all results are searched for that.
    for (const auto& [id, r] : ui->xferResult)
      if (r.Name == "second.bin" && r.Results == std::vector<DeviceResult>{{pc2, StateDelivered, ""}}) return true;
    return false;
  }, 60s));
  // got is written by the other thread and may be read only after this join.
  wait.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(feedbackPaneOf(*ui)->resultWin, nullptr);
}

}  // namespace
}  // namespace tandril
