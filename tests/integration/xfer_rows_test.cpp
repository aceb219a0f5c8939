// Transfer rows and the received history of two clients of one account against the real
// devservice: A sends a folder to B; A's rows go from queued to delivered, B lists what
// arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/account/account.h"
#include "client/clip/winclip.h"
#include "client/core/i18n.h"
#include "client/engine/engine_batch.h"
#include "client/engine/engine_relay.h"
#include "client/engine/engine_sync.h"
#include "client/transfers/ui_transfer.h"
#include "client/ui/ui_layout.h"
#include "platform/winclip.h"
#include "tests/client/shell/ui_fixture.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/integration/test_images.h"
#include "tests/client/shell/ui_settle.h"
#include "tests/platform/scoped_env.h"
#include "toolkit/app.h"

namespace tandril {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shelltest::has;
using shelltest::texts;
using testing::Devservice;

// The whole title of a row: its first line of text.
std::string titleOf(const toolkit::ObjectPtr& o) {
  if (auto f = std::dynamic_pointer_cast<fitText>(o)) return f->full;
  for (const auto& c : o->Children())
    if (std::string t = titleOf(c); !t.empty()) return t;
  return "";
}

const std::string kAuth(64, '1');
const std::string kE2E(64, 'e');
constexpr const char* kPhone = "13800138000";

// One client: its own in-process clipboard, receive folder, engine and UI.
struct client {
  Config cfg;
  std::shared_ptr<platform::SharedClipboard> shared = platform::SharedClipboard::Create();
  std::unique_ptr<platform::WinClipboard> handle = shared->Handle();
  std::unique_ptr<nativeBackend> native;
  std::unique_ptr<platform::WinPortableClipboard> portable;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<UI> ui;
  std::shared_ptr<xferPane> pane;
  std::vector<std::string> notices;  // "title | body"
};

class XferTwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<testenv::TempHome>();
    home->env().Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    SetLang("en");
    auto s = Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();
    app = std::make_unique<toolkit::App>("test.xfer.two");
    root = fs::temp_directory_path() / ("tandril-xfer-" + std::to_string(::getpid()));
    fs::create_directories(root);
  }
  void TearDown() override {
    if (sender.joinable()) sender.join();
    for (auto* c : {&a, &b})
      if (c->engine) c->engine->Stop();
    if (app) {
      EXPECT_TRUE(shelltest::settleUIs(*app, {a.ui, b.ui}));
    }
    for (auto* c : {&a, &b}) {
      c->pane.reset();
      c->ui.reset();
      c->engine.reset();
    }
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A configuration of the client named name against the service.
  Config configFor(const std::string& code, const std::string& name) {
    Config cfg = DefaultConfig();
    cfg.ServerURL = svc->RelayURL();
    cfg.DeviceID = code;
    cfg.DeviceName = name;
    cfg.RecvDir = (root / (name + "-inbox")).string();
    fs::create_directories(cfg.RecvDir);
    return cfg;
  }
  // The client's engine and UI on cfg, its notices kept.
  void make(client& c, const Config& cfg) {
    c.cfg = cfg;
    c.native = std::make_unique<nativeBackend>(*c.handle, base::Clock::Real());
    c.portable = std::make_unique<platform::WinPortableClipboard>(*c.handle, base::Clock::Real());
    c.engine = NewEngine();
    installRelay(*c.engine);
    syncOptions so;
    so.clipboard.backend = c.native.get();
    so.clipboard.portable = c.portable.get();
    installSync(*c.engine, so);
    c.engine->SetMyDevice(cfg.ServerDevID);
    c.ui = std::make_shared<UI>(*app, c.engine,
                                std::make_shared<Notifier>(
                                    [&c](const std::string& t, const std::string& b) { c.notices.push_back(t + " | " + b); },
                                    true),
                                cfg);
    c.pane = installXferPane(*c.ui);
    c.ui->buildWindow();
    c.ui->started = true;
  }

  void join(client& c, const std::string& code, const std::string& name, bool first) {
    Config cfg = configFor(code, name);
    auto ac = NewAccountClient(cfg.ServerURL);
    ASSERT_TRUE(ac.ok()) << ac.error().Text();
    auto r = first ? ac->Register({}, kPhone, kAuth, cfg) : ac->Login({}, kPhone, kAuth, cfg);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    cfg.Token = r->Token;
    cfg.AccountID = r->AccountID;
    cfg.ServerDevID = r->DeviceID;
    cfg.E2EKey = kE2E;
    cfg.Phone = kPhone;
    make(c, cfg);
  }

  // A client paired by a code: no account, the page lists what is sent and received.
  void pairByCode(client& c, const std::string& code, const std::string& name) {
    Config cfg = configFor(code, name);
    cfg.Code = "135790";
    make(c, cfg);
    ASSERT_FALSE(c.engine->Start(cfg));
  }
  // Another program copies a picture on c's desktop.
  static void copyPNG(client& c, const base::Bytes& png) {
    auto other = c.shared->Handle();
    ASSERT_TRUE(other->OpenClipboard());
    other->EmptyClipboard();
    EXPECT_FALSE(platform::SetClipboardBytes(*other, other->RegisterClipboardFormatW(u"PNG"), png));
    other->CloseClipboard();
  }

  // Runs the GUI queue and hands each client's engine events to its UI until pred holds.
  bool pump(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto* c : {&a, &b}) {
        if (!c->engine) continue;
        while (auto ev = c->engine->Events.TryPop()) c->ui->apply(std::move(*ev));
        while (auto st = c->engine->Status.TryPop()) c->ui->setStatus(*st);
      }
      app->RunPending();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // A sends, B receives, on the service and in both engines and UIs.
  void pair() {
    const int64_t ida = a.cfg.ServerDevID, idb = b.cfg.ServerDevID;
    Roles r;
    r.SenderIDs = {ida};
    r.ReceiverIDs = {idb};
    auto ac = NewAccountClient(svc->RelayURL());
    ASSERT_TRUE(ac->SetRoles(base::Context(), a.cfg.Token, false, r).ok());
    for (auto* c : {&a, &b}) {
      c->ui->roles = r.Normalize();
      c->engine->SetRolesDuplex(r.SenderIDs, r.ReceiverIDs, false);
      ASSERT_FALSE(c->engine->Start(c->cfg));
    }
    setPage(a, pageSender);
    setPage(b, pageReceiver);
    ASSERT_TRUE(pump([&] { return a.engine->deviceOnline(idb) && b.engine->deviceOnline(ida); }));
  }
  // A folder of a small file and one large enough for a row on the receiver, scanned.
  scanResult outbox() {
    const fs::path folder = root / "outbox";
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "notes #1.txt") << "hello";
    std::ofstream(folder / "sub" / "big.bin") << std::string(300 * 1024, 'x');
    return ScanFolder(folder.string());
  }
  void setPage(client& c, int page) {
    c.ui->pageMode = page;
    c.ui->panes.paintEmptyView();
    c.ui->panes.paintRecvHist();
    c.ui->panes.xferRelayout();
  }

  std::unique_ptr<testenv::TempHome> home;
  std::unique_ptr<Devservice> svc;
  std::unique_ptr<toolkit::App> app;
  fs::path root;
  client a, b;
  std::thread sender;
};

TEST_F(XferTwoDevices, AFolderSentFromAIsDeliveredAndListedOnB) {
  join(a, "11111111111111111111111111111111", "Desk", true);
  join(b, "22222222222222222222222222222222", "Laptop", false);
  pair();
  EXPECT_TRUE(a.ui->xferEmpty->Visible());
  EXPECT_TRUE(b.ui->xferEmpty->Visible());

  const scanResult scan = outbox();
  ASSERT_FALSE(scan.err);
  ASSERT_EQ(scan.files.size(), 2u);
  std::pair<int, base::Error> queued{0, {}};
  sender = std::thread([&] { queued = SendBatch(*a.engine, scan.files); });

  // A: two rows, each finished with every target's receipt.
  auto delivered = [&] {
    if (!a.pane->xfers || a.pane->xfers->size() != 2) return false;
    for (const auto& [id, r] : *a.pane->xfers)
      if (!r.done || !r.result || !r.result->AllDelivered()) return false;
    return true;
  };
  ASSERT_TRUE(pump(delivered));
  sender.join();
  EXPECT_EQ(queued.first, 2);
  EXPECT_FALSE(queued.second) << queued.second.Text();
  std::vector<std::string> titles;
  for (const xferRow* r : a.pane->visibleRows()) {
    EXPECT_EQ(r->state, "folder.done");
    EXPECT_EQ(r->targets, DeviceIDs{b.cfg.ServerDevID});
    titles.push_back(titleOf(r->box));
  }
  // Newest first.
  EXPECT_EQ(titles, (std::vector<std::string>{"sub/big.bin · 1 PC got it", "notes #1.txt · 1 PC got it"}));
  EXPECT_FALSE(a.ui->xferEmpty->Visible());
  EXPECT_EQ(a.pane->xferCurrentText(), "");

  // B: no rows left, both files in the history with their folder, ready to open.
  ASSERT_TRUE(pump([&] { return b.pane->recvHist.size() == 2; }));
  EXPECT_TRUE(!b.pane->xfers || b.pane->xfers->empty());
  EXPECT_EQ(b.ui->recvBox->Objects().size(), 2u);
  for (const auto& e : b.pane->recvHist) {
    EXPECT_EQ(e->kind, KindFile);
    EXPECT_TRUE(fs::exists(e->path)) << e->path;
  }
  EXPECT_EQ(b.pane->recvHist[0]->label, "sub/big.bin");
  std::vector<std::string> opened;
  b.pane->openURL = [&](const std::string& url) {
    opened.push_back(url);
    return base::Error();
  };
  b.pane->openReceived(b.pane->recvHist[1]->path);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("notes%20%231.txt"), std::string::npos) << opened[0];
  EXPECT_FALSE(b.ui->xferEmpty->Visible());
  EXPECT_TRUE(b.ui->xferHead->Visible());
}

// B's receive folder cannot be made (a file stands where one of its folders should be): B's
// window lists each file with the reason and the folder instead of a row that goes away, and
// A's rows do not say delivered.
TEST_F(XferTwoDevices, FilesTheReceiverCannotSaveAreListedThereWithTheReasonAndTheFolder) {
  join(a, "11111111111111111111111111111111", "Desk", true);
  join(b, "22222222222222222222222222222222", "Laptop", false);
  std::ofstream(root / "blocker") << "a file, not a folder";
  const std::string blocked = (root / "blocker" / "inbox").string();
  a.cfg.RecvDir = b.cfg.RecvDir = blocked;  // the receive folder is the process's
  pair();

  const scanResult scan = outbox();
  ASSERT_FALSE(scan.err);
  sender = std::thread([&] { (void)SendBatch(*a.engine, scan.files); });

  ASSERT_TRUE(pump([&] { return b.pane->recvHist.size() == 2; }));
  // One notice for the batch and its cause, not one per file.
  int errors = 0;
  for (const std::string& n : b.notices)
    if (n.rfind(T("notify.error.title") + " | ", 0) == 0) errors++;
  EXPECT_EQ(errors, 1) << ::testing::PrintToString(b.notices);
  EXPECT_TRUE(!b.pane->xfers || b.pane->xfers->empty()) << "the big file's row gave way to its entry";
  ASSERT_EQ(b.ui->recvBox->Objects().size(), 2u);
  std::vector<std::string> labels;
  for (const auto& e : b.pane->recvHist) {
    labels.push_back(e->label);
    EXPECT_TRUE(e->path.empty());
    EXPECT_EQ(fs::path(e->folder), fs::path(blocked));
    EXPECT_FALSE(e->failed.empty());
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"notes #1.txt", "sub/big.bin"}));
  const auto shown = texts(b.ui->recvBox);
  EXPECT_TRUE(has(shown, "Receive folder: " + blocked)) << ::testing::PrintToString(shown);
  EXPECT_TRUE(has(shown, "notes #1.txt · not saved")) << ::testing::PrintToString(shown);
  EXPECT_FALSE(fs::exists(blocked));

  auto answered = [&] {
    if (!a.pane->xfers || a.pane->xfers->size() != 2) return false;
    for (const auto& [id, r] : *a.pane->xfers)
      if (!r.done || !r.result) return false;
    return true;
  };
  ASSERT_TRUE(pump(answered));
  for (const auto& [id, r] : *a.pane->xfers) EXPECT_FALSE(r.result->AllDelivered()) << titleOf(r.box);
}

// Paired by a code, C copies a small and a large picture: D lists both as received, and C
// lists both as sent, as it does sent files.
TEST_F(XferTwoDevices, PairedByACodeTheSenderListsTheImagesItSent) {
  pairByCode(a, "33333333333333333333333333333333", "C");
  pairByCode(b, "44444444444444444444444444444444", "D");
  ASSERT_TRUE(pump([&] { return a.ui->lastStatus == StatusOnline && b.ui->lastStatus == StatusOnline; }));
  ASSERT_TRUE(a.ui->codeMode());

  copyPNG(a, testing::noisyPNG(60, 40, 11));
  ASSERT_TRUE(pump([&] { return b.pane->recvHist.size() == 1; }));
  copyPNG(a, testing::noisyPNG(400, 300, 12));  // above 256 KiB
  ASSERT_TRUE(pump([&] { return b.pane->recvHist.size() == 2; }));
  for (const auto& e : b.pane->recvHist) EXPECT_EQ(e->kind, KindImage);

  auto sentRows = [&] {
    if (!a.pane->xfers || a.pane->xfers->size() != 2) return false;
    for (const auto& [id, r] : *a.pane->xfers)
      if (!r.done || r.dir != xferSend) return false;
    return true;
  };
  ASSERT_TRUE(pump(sentRows, 10s)) << (a.pane->xfers ? a.pane->xfers->size() : 0) << " rows on C";
  ASSERT_EQ(a.pane->visibleRows().size(), 2u);
  for (const xferRow* r : a.pane->visibleRows()) {
    EXPECT_EQ(r->state, "folder.done");
    EXPECT_EQ(r->kind, KindImage);
    EXPECT_EQ(titleOf(r->box).rfind("Image ", 0), 0u) << titleOf(r->box);
  }
  EXPECT_FALSE(a.ui->xferEmpty->Visible());
}

}  // namespace
}  // namespace tandril
