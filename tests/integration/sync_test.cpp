// Engines in step: each engine in its own tandril-engine-host process, on its own
// in-process clipboard, through the real devservice relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/utf.h"
#include "client/account/account.h"
#include "client/account/httpc.h"
#include "client/core/i18n.h"
#include "client/media/fileread.h"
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
  kSendProgress = 4,
  kSent = 5,
  kSendFailed = 6,
  kReceived = 9,
  kRecvFile = 10,
  kWarn = 13,
  kError = 14,
  kSendResult = 17
};

std::string lead(const char* key) {
  std::string t = T(key);
  return t.substr(0, t.find('%'));
}

// A TCP proxy on 127.0.0.1 in front of a port of 127.0.0.1 that copies both ways. The
// first connection is cut once cutAfter bytes of it went from the client to the server:
// nothing more is copied either way and both sides are reset, so what the client wrote
// after that, and what the server answered, is lost. Later connections are copied whole.
class cuttingProxy {
 public:
  cuttingProxy(unsigned short target, int64_t cutAfter) : target_(target), cutAfter_(cutAfter) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      ADD_FAILURE() << "proxy: no listening socket";
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~cuttingProxy() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accepter_.join();
    ::close(listen_);
    for (auto& t : conns_) t.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  bool cut() const { return cut_.load(); }

 private:
  static sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  void acceptLoop() {
    for (bool first = true;; first = false) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      conns_.emplace_back([this, c, first] { copy(c, first ? cutAfter_ : -1); });
    }
  }
  void copy(int client, int64_t cutAt) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    int64_t up = 0;
    char buf[65536];
    for (bool open = true; open && !stopping_;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) break;
      for (int i = 0; i < 2 && open; i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        size_t pass = size_t(n);
        bool cutNow = false;
        if (i == 0 && cutAt >= 0 && up + n >= cutAt) {
          pass = size_t(cutAt - up);
          cutNow = true;
        }
        if (i == 0) up += int64_t(pass);
        if (!writeAll(fds[1 - i].fd, buf, pass)) open = false;
        if (cutNow) {
          reset(client);
          reset(server);
          cut_ = true;
          open = false;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  const unsigned short target_;
  const int64_t cutAfter_;
  int listen_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::thread accepter_;
  std::vector<std::thread> conns_;  // the accepter's until it ends
};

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

  // A started host for device i of the account, with settings and commands applied before start.
  std::unique_ptr<EngineHost> host(const account& acct, int i,
                                   const std::vector<std::pair<std::string, std::string>>& settings = {},
                                   const std::vector<std::string>& commands = {}) {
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
    for (const auto& c : commands) e->Cmd(c);
    e->Cmd("start");
    return std::move(e);
  }
  // Device 0 of a new account sending to device 1, files switched on, both online; b's
  // settings and commands go before its start.
  std::pair<std::unique_ptr<EngineHost>, std::unique_ptr<EngineHost>> sendingPair(
      const std::string& phone, std::vector<std::pair<std::string, std::string>> bSettings = {},
      const std::vector<std::string>& bCommands = {}) {
    auto acct = account::make(svc->BaseURL(), phone, 2);
    acct.roles({0}, {1}, false);
    bSettings.insert(bSettings.begin(), {"sync_files", "true"});
    auto a = host(acct, 0, {{"sync_files", "true"}});
    auto b = host(acct, 1, bSettings, bCommands);
    if (a && b) {
      EXPECT_TRUE(a->WaitStatus(5));
      EXPECT_TRUE(b->WaitStatus(5));
    }
    return {std::move(a), std::move(b)};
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
  // Writes data to root/rel, making its folders.
  static void put(const std::filesystem::path& root, const std::string& rel, const base::Bytes& data) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  static base::Bytes pattern(size_t n, uint8_t mul) {
    base::Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * mul + 1);
    return b;
  }
  // n files of size bytes in `folders` folders below files/send; their bytes by relative path.
  std::map<std::string, base::Bytes> batchFiles(int n, size_t size, int folders) {
    std::map<std::string, base::Bytes> out;
    for (int i = 0; i < n; i++) {
      const std::string rel = "d" + std::to_string(i % folders) + "/f" + std::to_string(100 + i) + ".bin";
      out[rel] = pattern(size, uint8_t(2 * i + 1));
      put(files.path() / "send", rel, out[rel]);
    }
    return out;
  }
  // Waits until h received as many files as were sent into dir; each landed once, byte-exact,
  // and no second copy is there.
  static void landedOnce(EngineHost& h, const std::filesystem::path& dir, const std::map<std::string, base::Bytes>& sent,
                         std::chrono::seconds limit) {
    size_t landed = 0;
    h.WaitEvent([&](const json& ev) { return ev["kind"] == kRecvFile && ++landed >= sent.size(); }, limit);
    for (const auto& [rel, data] : sent) {
      EXPECT_EQ(countOf(h, kRecvFile, rel), 1u) << rel;
      EXPECT_EQ(shaOf((dir / rel).string()), sha(data)) << rel;
    }
    size_t onDisk = 0;
    for (const auto& en : std::filesystem::recursive_directory_iterator(dir)) onDisk += en.is_regular_file();
    EXPECT_EQ(onDisk, sent.size()) << "no second copies";
  }
  static std::string shaOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return sha(base::Bytes(std::istreambuf_iterator<char>(in), {}));
  }
  // The received file of that name (a batch file's relative path).
  static std::optional<json> received(EngineHost& h, const std::string& name) {
    return h.WaitEvent([&](const json& e) { return e["kind"] == kRecvFile && e["text"] == name; }, seconds(60));
  }
  // The first event of that kind about the transfer shown under that name.
  static std::optional<json> about(EngineHost& h, int kind, const std::string& name,
                                   std::chrono::milliseconds limit = seconds(60)) {
    return h.WaitEvent([&](const json& e) { return e["kind"] == kind && e["text"] == name; }, limit);
  }
  static std::optional<json> resultOf(EngineHost& h, uint64_t id) {
    return h.WaitEvent([&](const json& e) { return e["kind"] == kSendResult && e["id"] == id; }, seconds(60));
  }
  void relaySwitches(const std::string& body) {
    HttpClient http;
    HttpRequest req;
    req.method = "POST";
    req.url = svc->BaseURL() + "/test/relay";
    req.body = body;
    auto r = http.Do(base::Context::WithTimeout(base::Context::Background(), seconds(10)), req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  static size_t countOf(EngineHost& h, int kind, const std::string& text) {
    auto evs = h.Events();
    return size_t(std::count_if(evs.begin(), evs.end(), [&](const json& ev) { return ev["kind"] == kind && ev["text"] == text; }));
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

// A photo sent compressed, then copied again with compression off: the receiver takes the
// exact picture in place of the lossy one (it is no echo there: the receiver never sent it).
TEST_F(SyncIT, AnImageCopiedAgainUncompressedArrivesExact) {
  auto [a, b] = sendingPair("13900000031");  // compression is on by default
  ASSERT_TRUE(a && b);
  // A photo-like picture: gradients under a little noise, smaller as JPEG than as PNG.
  Image pic(640, 480);
  uint32_t seed = 7;
  for (int y = 0; y < pic.h; y++)
    for (int x = 0; x < pic.w; x++) {
      seed = seed * 1664525u + 1013904223u;
      const int n = int(seed >> 28);
      uint8_t* p = pic.at(x, y);
      p[0] = uint8_t(x * 200 / pic.w + n), p[1] = uint8_t(y * 200 / pic.h + n), p[2] = uint8_t(120 + n), p[3] = 255;
    }
  const base::Bytes img = *encodePNG(pic);
  const std::string path = file(img);
  a->Cmd("copy PNG " + path);
  auto lossy = b->WaitKind(kReceived);
  ASSERT_TRUE(lossy);
  ASSERT_EQ((*lossy)["text"], "JPG");
  ASSERT_TRUE(a->WaitKind(kSendResult));

  a->Cmd("stop");
  ASSERT_TRUE(a->WaitStatus(0));
  a->Set("compress_images", "false");
  a->Cmd("start");
  ASSERT_TRUE(a->WaitStatus(5));
  // The new run's watcher takes in what is on the clipboard without sending it: the copy
  // goes after two of its 500 ms polls.
  std::this_thread::sleep_for(milliseconds(1200));
  a->Cmd("copy PNG " + path);
  auto exact = b->WaitEvent([](const json& e) { return e["kind"] == kReceived && e["text"] == "PNG"; }, seconds(30));
  if (!exact) {
    for (const auto& ev : a->Events()) std::cerr << "A " << ev.dump().substr(0, 300) << "\n";
    for (const auto& ev : b->Events()) std::cerr << "B " << ev.dump().substr(0, 300) << "\n";
  }
  ASSERT_TRUE(exact) << "the exact copy did not arrive";
  EXPECT_EQ((*exact)["data_sha256"], sha(img));
  std::map<std::string, std::string> clip;
  for (const auto& [name, size, hash] : b->Clip()) clip[name] = hash;
  EXPECT_EQ(clip["PNG"], sha(img));
  EXPECT_EQ(clip.count("JFIF"), 0u);
  EXPECT_EQ(countText(*b, T("engine.imgecho.other")), 0u);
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
  const std::string warning = Tn("engine.someskipped", 1, Tf("engine.fileisdir", "folder"));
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

// A received name is shown as it was saved: a direction override or another invisible
// character reaches neither the saved name nor any event about it (rows, notices and the
// history are made from those), for a copied file and for a batch path.
TEST_F(SyncIT, AReceivedNameIsShownAsItWasSaved) {
  auto [a, b] = sendingPair("13900000031");
  ASSERT_TRUE(a && b);
  const auto shownAs = [&, &b = b](const json& got, const std::string& want) {
    std::vector<std::string> texts;
    for (const auto& ev : b->Events())
      if (ev["id"] == got["id"]) texts.push_back(ev["text"]);
    EXPECT_GE(texts.size(), 3u) << "start, progress and the file";
    for (const auto& t : texts) EXPECT_EQ(t, want);
  };

  const base::Bytes data = pattern(300'000, 13);
  put(files.path(), "invoice\u202Egpj.exe", data);
  a->Cmd("copy-files " + (files.path() / "invoice\u202Egpj.exe").string());
  auto got = b->WaitKind(kRecvFile, seconds(60));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["path"], (dirs[1]->path() / "invoice_gpj.exe").string());
  EXPECT_EQ(shaOf((*got)["path"]), sha(data));
  shownAs(*got, "invoice_gpj.exe");

  const std::filesystem::path root = files.path() / "send";
  put(root, "re\u200Bport/a\u2066b\uFEFF.txt", data);
  ASSERT_TRUE(a->Do("batch " + root.string()).ok());
  auto batch = b->WaitEvent([](const json& e) { return e["kind"] == kRecvFile && e["batch"] == true; }, seconds(60));
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)["path"], (dirs[1]->path() / "re_port" / "a_b_.txt").string());
  shownAs(*batch, "re_port/a_b_.txt");
}

// A relative receive folder is taken from the current folder: the saved path and the
// file list on the clipboard are absolute, so that a file URI made of them names no host.
TEST_F(SyncIT, ARelativeReceiveFolderGivesAbsolutePaths) {
  TempDir cwd;
  auto [a, b] = sendingPair("13900000032", {{"recv_dir", "rel-dir"}}, {"cd " + cwd.path().string()});
  ASSERT_TRUE(a && b);
  const base::Bytes data = pattern(1000, 3);
  put(files.path(), "a b.bin", data);
  a->Cmd("copy-files " + (files.path() / "a b.bin").string());
  auto got = b->WaitKind(kRecvFile, seconds(60));
  ASSERT_TRUE(got);
  const std::string want = (cwd.path() / "rel-dir" / "a b.bin").string();
  EXPECT_EQ((*got)["path"], want);
  EXPECT_EQ(shaOf(want), sha(data));

  // The file list's paths (UTF-16, after the 20-byte header), as another program pastes them.
  const std::string listFile = (files.path() / "list").string();
  b->Cmd("clip-save 15 " + listFile);
  std::ifstream in(listFile, std::ios::binary);
  const base::Bytes block{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(block.size(), 20u);
  std::u16string units;
  for (size_t i = 20; i + 1 < block.size(); i += 2) units.push_back(char16_t(block[i] | block[i + 1] << 8));
  EXPECT_EQ(base::FromUTF16(units.substr(0, units.find(u'\0'))), want);
}

// A batch of 500 files: each file's row is queued, started and ended on the sender, and
// each arrives on the receiver; only progress reports may be dropped on the way to the UI.
TEST_F(SyncIT, EveryRowOfA500FileBatchIsReported) {
  auto [a, b] = sendingPair("13900000033");
  ASSERT_TRUE(a && b);
  const std::filesystem::path root = files.path() / "send";
  for (int i = 0; i < 500; i++) put(root, "f" + std::to_string(1000 + i) + ".txt", {uint8_t(i), uint8_t(i >> 8)});
  auto r = a->Do("batch " + root.string(), seconds(300));  // 500 files queued before the answer
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, std::vector<std::string>{"batch 500"});

  // Waits for the 500th event of the kind (a loaded machine takes minutes), then counts.
  const auto settled = [](EngineHost& h, int kind) {
    size_t seen = 0;
    h.WaitEvent([&](const json& ev) { return ev["kind"] == kind && ++seen >= 500; }, seconds(300));
    return count(h, kind);
  };
  EXPECT_EQ(settled(*b, kRecvFile), 500u);
  EXPECT_EQ(settled(*a, kSent), 500u);
  std::map<int, std::set<uint64_t>> ids;  // by kind
  for (const auto& ev : a->Events()) ids[ev["kind"]].insert(ev["id"].get<uint64_t>());
  EXPECT_EQ(ids[kQueued].size(), 500u);
  EXPECT_EQ(ids[kSendStart], ids[kQueued]);
  EXPECT_EQ(ids[kSent], ids[kQueued]);
}

// A streamed file's progress counts its own bytes: it ends at the size that its queued and
// sent reports give, never past it.
TEST_F(SyncIT, AStreamedFilesProgressEndsAtItsSize) {
  auto [a, b] = sendingPair("13900000034");
  ASSERT_TRUE(a && b);
  const std::filesystem::path root = files.path() / "send";
  put(root, "sub/p.bin", pattern(300'000, 9));
  put(root, "empty.txt", {});
  ASSERT_TRUE(a->Do("batch " + root.string()).ok());
  for (const std::string name : {"sub/p.bin", "empty.txt"}) {
    SCOPED_TRACE(name);
    auto sent = about(*a, kSent, name);
    ASSERT_TRUE(sent);
    auto queued = about(*a, kQueued, name);
    ASSERT_TRUE(queued);
    std::vector<json> progress;
    for (const auto& ev : a->Events())
      if (ev["kind"] == kSendProgress && ev["id"] == (*sent)["id"]) progress.push_back(ev);
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) EXPECT_LE(p["bytes"], (*sent)["bytes"]);
    EXPECT_EQ(progress.back()["bytes"], (*sent)["bytes"]);
    EXPECT_EQ(progress.back()["percent"], 100);
    EXPECT_EQ((*queued)["bytes"], (*sent)["bytes"]);
  }
  EXPECT_EQ(about(*a, kSent, "sub/p.bin").value()["bytes"], 300'000);
}

// Where a received file lands when its names are taken, through the receive path's spool:
// a folder part that is a file on this side is numbered, a dot file is numbered after its
// whole name.
TEST_F(SyncIT, TakenNamesAreNumberedOnTheReceivingSide) {
  auto [a, b] = sendingPair("13900000035");
  ASSERT_TRUE(a && b);
  const std::filesystem::path recv = dirs[1]->path();
  put(recv, "a", {'o'});
  put(recv, ".bashrc", {'o'});
  const base::Bytes data = pattern(300'000, 5);
  put(files.path() / "send", "a/b.txt", data);
  ASSERT_TRUE(a->Do("batch " + (files.path() / "send").string()).ok());
  auto batch = received(*b, "a/b.txt");
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)["path"], (recv / "a (2)" / "b.txt").string());
  EXPECT_EQ(shaOf((*batch)["path"]), sha(data));

  put(files.path(), ".bashrc", data);
  a->Cmd("copy-files " + (files.path() / ".bashrc").string());
  auto dot = received(*b, ".bashrc");
  ASSERT_TRUE(dot);
  EXPECT_EQ((*dot)["path"], (recv / ".bashrc (2)").string());
  EXPECT_EQ(shaOf(recv / "a"), sha(base::Bytes{'o'}));
}

// A large copied file is held by the loop guards of both sides: sent back from another
// folder by the device that received it, it is an echo (the digest taken while reading
// is the one taken while saving); copied a fourth time, it is refused with one warning.
TEST_F(SyncIT, ALargeCopiedFileIsHeldByTheLoopGuardsOfBothSides) {
  auto acct = account::make(svc->BaseURL(), "13900000036", 2);
  acct.roles({0}, {1}, true);
  auto a = host(acct, 0, {{"sync_files", "true"}});
  auto b = host(acct, 1, {{"sync_files", "true"}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  ASSERT_TRUE(b->WaitStatus(5));
  const base::Bytes data = pattern(5 << 20, 7);  // read in more than one piece
  put(files.path(), "big.bin", data);
  put(files.path(), "back/copy.bin", data);
  const std::string path = (files.path() / "big.bin").string();
  const auto said = [](EngineHost& h, const char* key) {
    return h.WaitEvent([&](const json& e) { return e["text"] == T(key); }, seconds(60)).has_value();
  };

  ASSERT_TRUE(a->Do("send-files " + path).ok());
  auto got = received(*b, "big.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(shaOf((*got)["path"]), sha(data));
  ASSERT_TRUE(b->Do("send-files " + (files.path() / "back" / "copy.bin").string()).ok());
  EXPECT_TRUE(said(*b, "engine.echoskip"));
  EXPECT_EQ(count(*b, kSendStart), 0u);

  for (int i = 0; i < 3; i++) ASSERT_TRUE(a->Do("send-files " + path).ok());
  EXPECT_TRUE(said(*a, "engine.loopbreak"));
  EXPECT_EQ(countText(*a, T("engine.loopbreak")), 1u);
  EXPECT_EQ(count(*a, kSendStart), 3u);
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
  // 128 MiB through sanitized programs: minutes on a loaded machine.
  auto got = b->WaitKind(kReceived, seconds(300));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["bytes"], limit);
  EXPECT_EQ((*got)["data_sha256"], sha(big));
  auto res = a->WaitKind(kSendResult, seconds(120));
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["result"]["results"], results({{acct.id(1), 0, ""}}));

  big = pngOfSize(limit + 1, 4);
  a->Cmd("copy PNG " + file(big));
  auto warned = a->WaitEvent([](const json& ev) {
    return ev["kind"] == kWarn && ev["text"].get<std::string>().rfind(lead("engine.toobig"), 0) == 0;
  }, seconds(120));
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

// Only a list above "ask_over_mb" is confirmed first; a stop while the question is open
// sends nothing.
TEST_F(SyncIT, OnlyABigListIsConfirmedAndAStopDuringTheQuestionSendsNothing) {
  auto acct = account::make(svc->BaseURL(), "13900000011", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0, {{"sync_files", "true"}, {"ask_over_mb", "1"}}, {"confirm"});
  auto b = host(acct, 1, {{"sync_files", "true"}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  const base::Bytes small = pattern(1048576, 3), big = pattern(1048577, 5), other = pattern(1048577, 9);
  put(files.path(), "small.bin", small);
  put(files.path(), "big.bin", big);
  put(files.path(), "other.bin", other);

  // Exactly the limit: sent without a question.
  a->Cmd("copy-files " + (files.path() / "small.bin").string());
  auto got = received(*b, "small.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(shaOf((*got)["path"]), sha(small));
  EXPECT_FALSE(a->WaitAsk(milliseconds(0)));

  // One byte more: asked, and sent once the answer is yes.
  a->Cmd("copy-files " + (files.path() / "big.bin").string());
  auto ask = a->WaitAsk();
  ASSERT_TRUE(ask);
  EXPECT_EQ((*ask)["total"], 1048577);
  EXPECT_EQ((*ask)["names"], json::array({"big.bin"}));
  EXPECT_EQ((*ask)["targets"], json::array({acct.id(1)}));
  EXPECT_EQ(count(*a, kSendStart), 1u) << "nothing goes while the question is open";
  a->Cmd("answer yes");
  got = received(*b, "big.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(shaOf((*got)["path"]), sha(big));

  // The engine stops while the question is open: nothing is sent or reported.
  a->Cmd("copy-files " + (files.path() / "other.bin").string());
  ASSERT_TRUE(a->WaitAsk());
  a->Cmd("stop");
  EXPECT_EQ(count(*a, kSendStart), 2u);
  EXPECT_EQ(countText(*a, T("engine.fileskipped")), 0u);
  EXPECT_EQ(countOf(*a, kSendStart, "other.bin"), 0u);
  EXPECT_EQ(count(*b, kRecvFile), 2u);
}

// The relay drops the sender in the middle of a streamed file: after the reconnect the
// file goes again from its first piece under the same id, and lands once.
TEST_F(SyncIT, AStreamedFileCutByADropStartsAgainAndLandsOnce) {
  auto acct = account::make(svc->BaseURL(), "13900000012", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0);
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  ASSERT_TRUE(b->WaitStatus(5));
  const std::filesystem::path root = files.path() / "send";
  const base::Bytes big = pattern(40 * 65536, 7), small{'s'};
  put(root, "big.bin", big);
  put(root, "small.txt", small);

  relaySwitches(R"({"drop_after":5})");  // the sixth piece of big.bin cuts the connection
  auto r = a->Do("batch " + root.string());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  for (const auto& [name, data] : std::map<std::string, base::Bytes>{{"big.bin", big}, {"small.txt", small}}) {
    auto got = received(*b, name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(shaOf((*got)["path"]), sha(data)) << name;
  }
  auto queued = about(*a, kQueued, "big.bin");
  ASSERT_TRUE(queued);
  const uint64_t id = (*queued)["id"];
  auto res = resultOf(*a, id);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["result"]["results"], results({{acct.id(1), 0, ""}}));

  EXPECT_EQ(countOf(*b, kRecvFile, "big.bin"), 1u) << "received once";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dirs[1]->path()), {}), 2);
  ASSERT_TRUE(a->WaitEvent([](const json& e) { return e["text"].get<std::string>().rfind(lead("engine.dropped"), 0) == 0; }));
  // Two starts of big.bin under its id; the second one's first progress is its first piece.
  auto evs = a->Events();
  std::vector<size_t> starts;
  for (size_t i = 0; i < evs.size(); i++)
    if (evs[i]["kind"] == kSendStart && evs[i]["id"] == id) starts.push_back(i);
  ASSERT_EQ(starts.size(), 2u);
  auto firstAfter = std::find_if(evs.begin() + ptrdiff_t(starts[1]), evs.end(),
                                 [&](const json& e) { return e["kind"] == kSendProgress && e["id"] == id; });
  ASSERT_NE(firstAfter, evs.end());
  EXPECT_EQ((*firstAfter)["bytes"], 65536 - 2 - 7) << "the first piece less the name field of big.bin";
  size_t sent = 0;
  for (const auto& e : evs) sent += e["kind"] == kSent && e["id"] == id;
  EXPECT_EQ(sent, 1u);
}

// The sender's connection is cut in the middle of a batch of small files, between the
// sender and the relay: the files it wrote before whose confirmation had not come back
// when the cut came, and the one it was writing, are sent again first, in order, on the
// next connection, and only those. Every file lands once, byte-exact; every file sent again
// or first sent after the cut says delivered (one that had arrived before the cut is
// answered again), and one confirmed before the cut says delivered or, its answers lost
// with the cut connection, unconfirmed.
TEST_F(SyncIT, ABatchCutHalfwaySendsExactlyTheUnconfirmedFilesAgain) {
  auto acct = account::make(svc->BaseURL(), "13900000060", 2);
  acct.roles({0}, {1}, false);
  cuttingProxy proxy(svc->Port(), 300'000);
  auto a = host(acct, 0, {{"sync_files", "true"}, {"server_url", proxy.url()}});
  auto b = host(acct, 1, {{"sync_files", "true"}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  ASSERT_TRUE(b->WaitStatus(5));
  const std::filesystem::path root = files.path() / "send";
  const auto sent = batchFiles(150, 4096, 5);
  auto r = a->Do("batch " + root.string(), seconds(120));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, std::vector<std::string>{"batch 150"});

  // Every file lands once, where it belongs, with its bytes.
  landedOnce(*b, dirs[1]->path(), sent, seconds(120));
  EXPECT_TRUE(proxy.cut());

  // Every file's result.
  std::map<uint64_t, json> outcome;
  a->WaitEvent(
      [&](const json& ev) {
        if (ev["kind"] == kSendResult) outcome[ev["id"].get<uint64_t>()] = ev["result"];
        return outcome.size() >= sent.size();
      },
      seconds(120));
  EXPECT_EQ(outcome.size(), sent.size());

  // Before the drop: files started, and those of them confirmed. After it: first the
  // confirmed ones whose receipts had not come (the relay may have lost them), then the
  // others again, in their order, then the files not started yet, each once.
  auto evs = a->Events();
  const auto drop = std::find_if(evs.begin(), evs.end(), [](const json& ev) {
    return ev["kind"] == kLog && ev["text"].get<std::string>().rfind(lead("engine.dropped"), 0) == 0;
  });
  ASSERT_NE(drop, evs.end());
  std::vector<uint64_t> startedBefore, startedAfter;
  std::set<uint64_t> sentBefore;
  std::map<uint64_t, int> sentCount;
  for (auto it = evs.begin(); it != evs.end(); ++it) {
    const uint64_t id = (*it)["id"];
    if ((*it)["kind"] == kSendStart) (it < drop ? startedBefore : startedAfter).push_back(id);
    if ((*it)["kind"] == kSent) {
      sentCount[id]++;
      if (it < drop) sentBefore.insert(id);
    }
  }
  std::vector<uint64_t> unconfirmed;
  for (uint64_t id : startedBefore)
    if (!sentBefore.count(id)) unconfirmed.push_back(id);
  ASSERT_FALSE(unconfirmed.empty());
  const auto unanswered = std::find_if(startedAfter.begin(), startedAfter.end(), [&](uint64_t id) { return !sentBefore.count(id); });
  std::set<uint64_t> again(startedAfter.begin(), unanswered);
  ASSERT_GE(startedAfter.end() - unanswered, ptrdiff_t(unconfirmed.size()));
  EXPECT_EQ(std::vector<uint64_t>(unanswered, unanswered + ptrdiff_t(unconfirmed.size())), unconfirmed)
      << "the unconfirmed files next, in order";
  const std::set<uint64_t> before(startedBefore.begin(), startedBefore.end());
  for (auto it = unanswered + ptrdiff_t(unconfirmed.size()); it != startedAfter.end(); ++it)
    EXPECT_EQ(before.count(*it), 0u) << "a confirmed file went again after the others: " << *it;
  EXPECT_EQ(sentCount.size(), sent.size());
  for (const auto& [id, n] : sentCount) EXPECT_EQ(n, again.count(id) ? 2 : 1) << id;

  // Delivered, for each file sent again too, which the receiver answers again, and for
  // each file first started after the cut. The relay's answers about a file confirmed
  // before the cut and not sent again go back on the connection that was cut: its receipt
  // may be lost (it shows unconfirmed), and so may the relay's "routed", which the relay
  // can write after the pong that confirmed the file (its result then has no device
  // states, as from a relay that does not route). Never failed or offline.
  again.insert(unconfirmed.begin(), unconfirmed.end());
  const json delivered = results({{acct.id(1), 0, ""}}), noReceipt = results({{acct.id(1), 3, ""}});
  for (const auto& [id, res] : outcome) {
    const json& got = res["results"];
    if (sentBefore.count(id) && !again.count(id)) {
      if (res["legacy"].get<bool>())
        EXPECT_EQ(got, json::array()) << id;
      else
        EXPECT_TRUE(got == delivered || got == noReceipt) << id << ": " << got;
      continue;
    }
    EXPECT_FALSE(res["legacy"].get<bool>()) << id;
    EXPECT_EQ(got, delivered) << id << (again.count(id) ? " (sent again)" : "");
  }
}

// The relay is killed twice (as in a crash) while a batch is under way and comes back on
// its port each time: what it had taken for the receiver goes again, as does what it had
// not confirmed, once the receiver is back; every file lands once and ends delivered.
TEST_F(SyncIT, ARelayRestartedDuringABatchLosesNoFile) {
  TempDir data;
  const auto relay = [&](const std::vector<std::string>& port) {
    std::vector<std::string> args = {"--data", data.path().string()};
    args.insert(args.end(), port.begin(), port.end());
    auto started = Devservice::Start({.extra_args = args});
    EXPECT_TRUE(started.ok()) << started.error().Text();
    return started.ok() ? std::move(started).value() : nullptr;
  };
  svc->Stop();
  svc = relay({});
  ASSERT_TRUE(svc);
  const std::string port = std::to_string(svc->Port());
  auto acct = account::make(svc->BaseURL(), "13900000070", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0, {{"sync_files", "true"}});
  auto b = host(acct, 1, {{"sync_files", "true"}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  ASSERT_TRUE(b->WaitStatus(5));
  const std::filesystem::path root = files.path() / "send";
  const auto sent = batchFiles(500, 16384, 7);
  std::thread batch([&] {
    auto r = a->Do("batch " + root.string(), seconds(300));
    EXPECT_TRUE(r.ok()) << r.error().Text();
  });
  size_t landedBefore = 0;
  for (size_t at : {60, 250}) {
    size_t landed = 0;
    b->WaitEvent([&](const json& ev) { return ev["kind"] == kRecvFile && ++landed >= at; }, seconds(120));
    svc->Kill();
    landedBefore = count(*b, kRecvFile);
    svc = relay({"--port", port});
    ASSERT_TRUE(svc);
  }
  batch.join();
  EXPECT_LT(landedBefore, sent.size()) << "the relay went down before the batch ended";

  landedOnce(*b, dirs[1]->path(), sent, seconds(180));

  // The newest result of each file: delivered.
  std::map<uint64_t, json> outcome;
  std::set<uint64_t> queued;
  for (const auto& ev : a->Events())
    if (ev["kind"] == kQueued) queued.insert(ev["id"].get<uint64_t>());
  a->WaitEvent(
      [&](const json& ev) {
        if (ev["kind"] == kSendResult) outcome[ev["id"].get<uint64_t>()] = ev["result"];
        return outcome.size() >= sent.size() &&
               std::all_of(outcome.begin(), outcome.end(), [&](const auto& o) { return o.second["results"] == results({{acct.id(1), 0, ""}}); });
      },
      seconds(180));
  EXPECT_EQ(outcome.size(), sent.size());
  const json delivered = results({{acct.id(1), 0, ""}});
  for (const auto& [id, res] : outcome) {
    EXPECT_TRUE(queued.count(id)) << id;
    EXPECT_EQ(res["results"], delivered) << id << (res["legacy"].get<bool>() ? " (legacy)" : "");
  }
}

// A batch file that shrinks while its pieces are read fails with its own warning; the
// files around it arrive.
TEST_F(SyncIT, AFileChangedWhileStreamedFailsAlone) {
  auto acct = account::make(svc->BaseURL(), "13900000013", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0);
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  const std::filesystem::path root = files.path() / "send";
  const std::map<std::string, base::Bytes> want{
      {"a.bin", pattern(300'000, 3)}, {"b.bin", pattern(300'000, 5)}, {"c.bin", pattern(300'000, 7)}};
  for (const auto& [rel, data] : want) put(root, rel, data);
  // Past the digest pass, 100,000 bytes into the pieces.
  a->Cmd("resize-while-read " + (root / "b.bin").string() + " 400000 200000");
  auto r = a->Do("batch " + root.string());
  ASSERT_TRUE(r.ok()) << r.error().Text();

  for (const char* name : {"a.bin", "c.bin"}) {
    auto got = received(*b, name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(shaOf((*got)["path"]), sha(want.at(name))) << name;
  }
  EXPECT_TRUE(about(*a, kSendFailed, "b.bin"));
  auto warned = a->WaitKind(kWarn);
  ASSERT_TRUE(warned);
  EXPECT_EQ((*warned)["text"], fileReadFailMsg("b.bin", base::Error("file changed while sending")));
  EXPECT_EQ(countOf(*b, kRecvFile, "b.bin"), 0u);
  EXPECT_EQ(count(*a, kSent), 2u);
}

// The receive folder is full: the save-failed text, a failed receipt, and no partial file.
TEST_F(SyncIT, AFullReceiveFolderFailsTheSaveAndLeavesNothingBehind) {
  auto acct = account::make(svc->BaseURL(), "13900000014", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0);
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  const std::filesystem::path target = dirs[1]->path() / "full.bin";
  b->Cmd("fail-writes " + target.string() + " 4096");
  const std::filesystem::path root = files.path() / "send";
  put(root, "full.bin", pattern(300'000, 3));
  auto r = a->Do("batch " + root.string());
  ASSERT_TRUE(r.ok()) << r.error().Text();

  auto failed = b->WaitKind(kError, seconds(60));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["text"].get<std::string>().rfind(lead("engine.filesavefail"), 0), 0u) << (*failed)["text"];
  auto queued = about(*a, kQueued, "full.bin");
  ASSERT_TRUE(queued);
  auto res = resultOf(*a, (*queued)["id"].get<uint64_t>());
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["result"]["results"], results({{acct.id(1), 2, "save"}}));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dirs[1]->path()), {}), 0);
  EXPECT_EQ(count(*b, kRecvFile), 0u);
}

// A receiver that was offline gets the send again, under a new id, once it is back.
TEST_F(SyncIT, AnOfflineReceiverGetsTheResendUnderANewId) {
  auto acct = account::make(svc->BaseURL(), "13900000015", 3);
  acct.roles({0}, {1, 2}, false);
  auto a = host(acct, 0, {{"compress_images", "false"}});
  auto b = host(acct, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  const base::Bytes img = noisyPNG(120, 90, 8);
  a->Cmd("copy PNG " + file(img));
  auto res = a->WaitKind(kSendResult);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["result"]["results"], results({{acct.id(1), 0, ""}, {acct.id(2), 1, ""}}));
  EXPECT_EQ((*res)["result"]["resendable"], true);
  const uint64_t id = (*res)["id"];

  auto c = host(acct, 2);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitStatus(5));
  a->Cmd("resend " + std::to_string(id));
  auto again = a->WaitEvent([](const json& e) { return e["kind"] == kSendStart && e["resend"] == true; });
  ASSERT_TRUE(again);
  const uint64_t newID = (*again)["id"];
  EXPECT_NE(newID, id);
  EXPECT_EQ((*again)["targets"], json::array({acct.id(2)}));
  auto got = c->WaitKind(kReceived);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data_sha256"], sha(img));
  EXPECT_EQ((*got)["id"], newID);
  auto second = resultOf(*a, newID);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["result"]["results"], results({{acct.id(2), 0, ""}}));
  EXPECT_EQ(count(*b, kReceived), 1u);
}

// Copying a recent item again: a received image goes back on the clipboard; a file this
// device sent is saved afresh into its receive folder, numbered when the name is taken.
TEST_F(SyncIT, RecopyRestoresAReceivedImageAndSavesASentFileAsANumberedCopy) {
  auto acct = account::make(svc->BaseURL(), "13900000016", 2);
  acct.roles({0}, {1}, false);
  auto a = host(acct, 0, {{"compress_images", "false"}, {"sync_files", "true"}});
  auto b = host(acct, 1, {{"sync_files", "true"}});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WaitStatus(5));
  const base::Bytes img = noisyPNG(90, 60, 9);
  a->Cmd("copy PNG " + file(img));
  auto got = b->WaitKind(kReceived);
  ASSERT_TRUE(got);
  b->Cmd("copy-text something else");
  auto clipPNG = [&] {
    for (const auto& [name, size, hash] : b->Clip())
      if (name == "PNG") return hash;
    return std::string();
  };
  ASSERT_EQ(clipPNG(), "");
  b->Cmd("recopy " + std::to_string((*got)["id"].get<uint64_t>()));
  EXPECT_EQ(clipPNG(), sha(img));

  const base::Bytes data = pattern(200'000, 11);
  put(files.path(), "doc.bin", data);
  a->Cmd("copy-files " + (files.path() / "doc.bin").string());
  auto start = about(*a, kSendStart, "doc.bin");
  ASSERT_TRUE(start);
  ASSERT_TRUE(received(*b, "doc.bin"));
  ASSERT_TRUE(about(*a, kSent, "doc.bin"));
  const std::string id = std::to_string((*start)["id"].get<uint64_t>());
  put(dirs[0]->path(), "doc.bin", {'o', 'l', 'd'});  // the name is taken
  a->Cmd("recopy " + id);
  std::vector<std::filesystem::path> saved;
  for (const auto& en : std::filesystem::directory_iterator(dirs[0]->path())) saved.push_back(en.path());
  std::sort(saved.begin(), saved.end());
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].filename(), "doc (2).bin");
  EXPECT_EQ(shaOf(saved[0]), sha(data));
  EXPECT_EQ(shaOf(saved[1]), sha(base::Bytes{'o', 'l', 'd'}));
  bool fileList = false;
  for (const auto& [name, size, hash] : a->Clip()) fileList = fileList || name == "15";
  EXPECT_TRUE(fileList);
  EXPECT_EQ(a->Do("recopy 12345").error().Text(), "not copied");
}

}  // namespace
}  // namespace tandril
