// Engines in step: each engine in its own tandril-engine-host process, on its own
// in-process clipboard, through the real devservice relay.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/crypto.h"
#include "client/account/account.h"
#include "client/core/i18n.h"
#include "client/media/imagefmt.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/integration/engine_host_driver.h"
#include "tests/integration/test_images.h"

namespace tandril {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Devservice;
using testing::EngineHost;
using testing::TempDir;
using testing::noisyPNG;
using testing::pngOfSize;
using testing::sha;
using json = nlohmann::json;

const std::string kKeyHex(64, 'c');

// Event kinds as the host reports them.
enum : int {
  kLog = 1,
  kQueued = 2,
  kSendStart = 3,
  kSent = 5,
  kSendFailed = 6,
  kReceived = 9,
  kRecvFile = 10,
  kWarn = 13,
  kSendResult = 17
};

std::string lead(const char* key) {
  std::string t = T(key);
  return t.substr(0, t.find('%'));
}

// An account on the devservice with n devices.
struct account {
  std::vector<LoginResult> devices;
  std::string base;

  static account make(const std::string& base, const std::string& phone, int n) {
    AccountClient c(base);
    account a;
    a.base = base;
    for (int i = 0; i < n; i++) {
      Config d = DefaultConfig();
      d.DeviceID = std::string(31, 'b') + char('0' + i);
      d.DeviceName = "pc" + std::to_string(i);
      auto r = i == 0 ? c.Register(base::Context(), phone, kKeyHex, d) : c.Login(base::Context(), phone, kKeyHex, d);
      EXPECT_TRUE(r.ok()) << r.error().Text();
      if (r) a.devices.push_back(*r);
    }
    return a;
  }
  int64_t id(int i) const { return devices.at(i).DeviceID; }
  const std::string& token(int i) const { return devices.at(i).Token; }
  void roles(const std::vector<int>& senders, const std::vector<int>& receivers, bool duplex) {
    Roles r;
    for (int s : senders) r.SenderIDs.push_back(id(s));
    for (int x : receivers) r.ReceiverIDs.push_back(id(x));
    r.Duplex = duplex;
    auto got = AccountClient(base).SetRoles(base::Context(), token(0), false, r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
  }
};

class SyncIT : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();
  }

  // A started host for device i of the account, with settings applied before start.
  std::unique_ptr<EngineHost> host(const account& acct, int i,
                                   const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    auto h = EngineHost::Start();
    EXPECT_TRUE(h.ok()) << h.error().Text();
    if (!h) return nullptr;
    auto& e = *h;
    dirs.push_back(std::make_unique<TempDir>());
    e->Set("server_url", svc->RelayURL());
    e->Set("token", acct.token(i));
    e->Set("phone", "13900000000");
    e->Set("e2e_key", kKeyHex);
    e->Set("recv_dir", dirs.back()->path().string());
    for (const auto& [k, v] : settings) e->Set(k, v);
    e->Cmd("start");
    return std::move(e);
  }
  std::string file(const base::Bytes& data) {
    std::string p = (files.path() / ("f" + std::to_string(nfile++))).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }
  static size_t count(EngineHost& h, int kind) {
    auto evs = h.Events();
    return size_t(std::count_if(evs.begin(), evs.end(), [&](const json& ev) { return ev["kind"] == kind; }));
  }
  static size_t countText(EngineHost& h, const std::string& text) {
    auto evs = h.Events();
    return size_t(std::count_if(evs.begin(), evs.end(), [&](const json& ev) { return ev["text"] == text; }));
  }
  static json results(const std::vector<std::tuple<int64_t, int, std::string>>& want) {
    json r = json::array();
    for (const auto& [id, state, err] : want) r.push_back({{"id", id}, {"state", state}, {"err", err}});
    return r;
  }

  std::unique_ptr<Devservice> svc;
  TempDir files;
  int nfile = 0;
  std::vector<std::unique_ptr<TempDir>> dirs;
};

TEST_F(SyncIT, ACopiedImageArrivesOnTheOtherClipboardOnceAndTextStaysHome) {
  auto acct = account::make(svc->BaseURL(), "13900000001", 2);
  acct.roles({0}, {1}, true);
  auto a = host(acct, 0, {{"compress_images", "false"}});
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  ASSERT_TRUE(b->WaitStatus(5));

  const base::Bytes img = noisyPNG(186, 186, 1);
  ASSERT_GE(img.size(), 100u * 1024);
  a->Cmd("copy PNG " + file(img));
  auto got = b->WaitKind(kReceived);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], "PNG");
  EXPECT_EQ((*got)["data_sha256"], sha(img));
  EXPECT_EQ((*got)["width"], 186);

  std::map<std::string, std::string> clip;
  for (const auto& [name, size, hash] : b->Clip()) clip[name] = hash;
  EXPECT_EQ(clip["PNG"], sha(img));
  for (const char* f : {"17", "8", "ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
                        "CanUploadToCloudClipboard"})
    EXPECT_TRUE(clip.count(f)) << f;

  auto res = a->WaitKind(kSendResult);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["result"]["results"], results({{acct.id(1), 0, ""}}));
  EXPECT_EQ((*res)["result"]["legacy"], false);

  // Text copied on A is never sent; and B, which may send, does not send the image back.
  a->Cmd("copy-text hello");
  std::this_thread::sleep_for(milliseconds(2500));  // several of the watchers' real 500 ms polls
  EXPECT_EQ(count(*a, kSendStart), 1u);
  EXPECT_EQ(count(*a, kSendResult), 1u);
  EXPECT_EQ(count(*a, kReceived), 0u);
  EXPECT_EQ(count(*b, kSendStart), 0u);
  EXPECT_EQ(count(*b, kReceived), 1u);
}

TEST_F(SyncIT, AScreenshotArrivesOnTheOtherClipboard) {
  auto acct = account::make(svc->BaseURL(), "13900000006", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0, {{"compress_images", "false"}});
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  ASSERT_TRUE(b->WaitStatus(5));
  const base::Bytes img = noisyPNG(200, 100, 3);
  a->Cmd("shot " + file(img));
  auto got = b->WaitKind(kReceived);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data_sha256"], sha(img));
  std::map<std::string, std::string> clip;
  for (const auto& [name, size, hash] : b->Clip()) clip[name] = hash;
  EXPECT_EQ(clip["PNG"], sha(img));
  auto res = a->WaitKind(kSendResult);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["result"]["results"], results({{acct.id(1), 0, ""}}));
}

TEST_F(SyncIT, ACompressedImageArrivesAsJPEG) {
  auto acct = account::make(svc->BaseURL(), "13900000002", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0);  // compression is on by default
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  const base::Bytes img = noisyPNG(640, 480, 2);
  a->Cmd("copy PNG " + file(img));
  auto got = b->WaitKind(kReceived);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], "JPG");
  EXPECT_LT((*got)["bytes"].get<int64_t>(), int64_t(img.size()));
  std::map<std::string, size_t> clip;
  for (const auto& [name, size, hash] : b->Clip()) clip[name] = size;
  EXPECT_EQ(clip["JFIF"], (*got)["bytes"].get<size_t>());
  EXPECT_TRUE(clip.count("PNG") && clip.count("17") && clip.count("8"));
  auto start = a->WaitKind(kSendStart);
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["comp"]["why"], int(compDone));
  EXPECT_EQ((*start)["comp"]["orig_bytes"], img.size());
}

TEST_F(SyncIT, CopiedFilesArriveByteExactAndAFolderIsWarnedAboutOnce) {
  auto acct = account::make(svc->BaseURL(), "13900000007", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0, {{"sync_files", "true"}});
  auto b = host(acct, 1, {{"sync_files", "true"}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));

  const std::filesystem::path folder = files.path() / "folder";
  std::filesystem::create_directories(folder);
  base::Bytes one(300'000), two{'h', 'i'};
  for (size_t i = 0; i < one.size(); i++) one[i] = uint8_t(i * 31 + 7);
  const std::filesystem::path pa = files.path() / "a.bin", pb = files.path() / "b.txt";
  std::ofstream(pa, std::ios::binary).write(reinterpret_cast<const char*>(one.data()), std::streamsize(one.size()));
  std::ofstream(pb, std::ios::binary).write(reinterpret_cast<const char*>(two.data()), std::streamsize(two.size()));
  a->Cmd("copy-files " + folder.string() + "\t" + pa.string() + "\t" + pb.string());

  std::map<std::string, std::string> got;
  for (const char* name : {"a.bin", "b.txt"}) {
    auto ev = b->WaitEvent([&](const json& e) { return e["kind"] == kRecvFile && e["text"] == name; }, seconds(60));
    ASSERT_TRUE(ev) << name;
    std::ifstream in((*ev)["path"].get<std::string>(), std::ios::binary);
    got[name] = sha(base::Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  EXPECT_EQ(got["a.bin"], sha(one));
  EXPECT_EQ(got["b.txt"], sha(two));
  const std::string warning = Tf("engine.someskipped", 1, Tf("engine.fileisdir", "folder"));
  EXPECT_EQ(countText(*a, warning), 1u);
  EXPECT_EQ(count(*a, kSendStart), 2u);
}

TEST_F(SyncIT, AFolderIsRebuiltOnTheOtherSideByteExact) {
  auto acct = account::make(svc->BaseURL(), "13900000008", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0);
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));

  namespace fs = std::filesystem;
  const fs::path root = files.path() / "send";
  auto put = [&](const fs::path& rel, const base::Bytes& data) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  };
  base::Bytes big(400'000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7 + 3);
  const std::map<std::string, base::Bytes> want{
      {"top.txt", {'t'}}, {"sub/deep/big.bin", big}, {"sub/empty.txt", {}}};
  for (const auto& [rel, data] : want) put(rel, data);
  put(".git/HEAD", {'x'});
  put("sub/desktop.ini", {'y'});

  auto r = a->Do("batch " + root.string());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, std::vector<std::string>{"batch 3"});

  std::map<std::string, std::string> got;
  for (size_t i = 0; i < want.size(); i++) {
    auto ev = b->WaitEvent([&](const json& e) {
      return e["kind"] == kRecvFile && e["batch"] == true && !got.count(e["text"].get<std::string>());
    }, seconds(60));
    ASSERT_TRUE(ev) << i;
    std::ifstream in((*ev)["path"].get<std::string>(), std::ios::binary);
    got[(*ev)["text"].get<std::string>()] = sha(base::Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  for (const auto& [rel, data] : want) EXPECT_EQ(got[rel], sha(data)) << rel;
  EXPECT_EQ(count(*b, kRecvFile), 3u);

  auto evs = a->Events();
  size_t queued = 0, firstStart = evs.size();
  for (size_t i = 0; i < evs.size(); i++) {
    if (evs[i]["kind"] == kQueued) {
      queued++;
      EXPECT_LT(i, firstStart);
    }
    if (evs[i]["kind"] == kSendStart && firstStart == evs.size()) firstStart = i;
  }
  EXPECT_EQ(queued, 3u);
}

TEST_F(SyncIT, TheLargestItemCrossesAndOneByteMoreIsRefused) {
  auto acct = account::make(svc->BaseURL(), "13900000003", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0, {{"compress_images", "false"}});
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));

  const size_t limit = size_t(134217728);
  base::Bytes big = pngOfSize(limit, 3);
  ASSERT_EQ(big.size(), limit);
  ASSERT_EQ(sniffImageFormat(big), "png");
  a->Cmd("copy PNG " + file(big));
  auto got = b->WaitKind(kReceived, seconds(120));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["bytes"], limit);
  EXPECT_EQ((*got)["data_sha256"], sha(big));
  auto res = a->WaitKind(kSendResult, seconds(60));
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["result"]["results"], results({{acct.id(1), 0, ""}}));

  big = pngOfSize(limit + 1, 4);
  a->Cmd("copy PNG " + file(big));
  auto warned = a->WaitEvent([](const json& ev) {
    return ev["kind"] == kWarn && ev["text"].get<std::string>().rfind(lead("engine.toobig"), 0) == 0;
  }, seconds(60));
  ASSERT_TRUE(warned);
  EXPECT_EQ(count(*a, kSendStart), 1u);
  EXPECT_EQ(count(*b, kReceived), 1u);
}

TEST_F(SyncIT, AnOfflineReceiverIsReportedBesideTheDeliveredOne) {
  auto acct = account::make(svc->BaseURL(), "13900000004", 3);
  acct.roles({0}, {1, 2}, false);
  auto a = host(acct, 0, {{"compress_images", "false"}});
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  a->Cmd("copy PNG " + file(noisyPNG(100, 100, 5)));
  auto res = a->WaitKind(kSendResult);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["result"]["results"], results({{acct.id(1), 0, ""}, {acct.id(2), 1, ""}}));
  ASSERT_TRUE(b->WaitKind(kReceived));
}

TEST_F(SyncIT, ADeviceWithAnotherKeyFailsOnceNotPerFrame) {
  auto acct = account::make(svc->BaseURL(), "13900000005", 3);
  acct.roles({0}, {1, 2}, false);
  auto a = host(acct, 0, {{"compress_images", "false"}});
  auto b = host(acct, 1);
  auto d = host(acct, 2, {{"e2e_key", std::string(64, 'e')}});
  ASSERT_TRUE(a && b && d);
  ASSERT_TRUE(d->WaitStatus(5));
  ASSERT_TRUE(b->WaitStatus(5));
  const base::Bytes img = noisyPNG(340, 340, 6);  // six frames
  ASSERT_GT(img.size(), 5u * 65536);
  a->Cmd("copy PNG " + file(img));
  auto res = a->WaitKind(kSendResult);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["result"]["results"], results({{acct.id(1), 0, ""}, {acct.id(2), 2, "decrypt"}}));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(count(*a, kSendResult), 1u);
  EXPECT_EQ(countText(*d, T("engine.undecrypt")), 1u);
  EXPECT_EQ(count(*d, kReceived), 0u);
}

}  // namespace
}  // namespace tandril
