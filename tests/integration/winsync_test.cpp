// A Windows engine and a Linux one in step: tandril-engine-host.exe under wine on Wine's
// Win32 clipboard, and tandril-engine-host on its in-process clipboard, both through the
// devservice relay on 127.0.0.1.
//
// TANDRIL_WIN_ENGINE_HOST names the Windows host (scripts/test-windows sets it), TANDRIL_WINE
// the wine program (else /usr/lib/wine/wine64); wine runs in this environment's WINEPREFIX
// and DISPLAY. Without the host the tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "tests/integration/devservice_fixture.h"
#include "tests/integration/duplex_pair.h"
#include "tests/integration/engine_host_driver.h"
#include "tests/integration/test_images.h"

namespace tandril {
namespace {

using std::chrono::seconds;
using testing::Devservice;
using testing::EngineHost;
using testing::TempDir;
using testing::noisyPNG;
using testing::sha;
using json = nlohmann::json;

const std::string kKeyHex(64, 'c');

enum : int { kReceived = 9, kRecvFile = 10, kSendResult = 17 };

// Wine's drive Z: is the root of the Linux file system.
std::string windowsPath(const std::filesystem::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}
std::filesystem::path linuxPath(std::string s) {
  if (s.size() < 2 || (s[0] != 'Z' && s[0] != 'z') || s[1] != ':') return s;
  std::replace(s.begin(), s.end(), '\\', '/');
  return s.substr(2);
}

std::string shaOfFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return sha(base::Bytes(std::istreambuf_iterator<char>(in), {}));
}

class WinSyncIT : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("TANDRIL_WIN_ENGINE_HOST");
    if (exe == nullptr || *exe == '\0' || !std::filesystem::exists(exe))
      GTEST_SKIP() << "TANDRIL_WIN_ENGINE_HOST does not name tandril-engine-host.exe: no Windows engine to sync with "
                      "(scripts/test-windows runs these tests with it)";
    const char* wine = std::getenv("TANDRIL_WINE");
    command = {wine && *wine ? wine : "/usr/lib/wine/wine64", exe};
    auto s = Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();

    // Device 0 is the Windows engine and device 1 the Linux one; either may send.
    devices = testing::DuplexPair(svc->BaseURL(), "13900000036", kKeyHex, 'w');
    ASSERT_EQ(devices.size(), 2u);
  }

  // A started host for device i: the Windows one through wine on the Win32 clipboard.
  std::unique_ptr<EngineHost> host(int i) {
    auto h = i == 0 ? EngineHost::StartProgram(command, {"--desktop-clip"}, {"WINEDEBUG=-all"}) : EngineHost::Start();
    EXPECT_TRUE(h.ok()) << h.error().Text();
    if (!h) return nullptr;
    auto& e = *h;
    recv[i] = std::make_unique<TempDir>();
    e->Set("server_url", svc->RelayURL());
    e->Set("token", devices[i].Token);
    e->Set("phone", "13900000000");
    e->Set("e2e_key", kKeyHex);
    e->Set("recv_dir", i == 0 ? windowsPath(recv[i]->path()) : recv[i]->path().string());
    e->Set("sync_files", "true");
    e->Set("compress_images", "false");
    e->Cmd("start");
    return std::move(e);
  }
  std::filesystem::path file(const std::string& name, const base::Bytes& data) {
    const std::filesystem::path p = files.path() / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }
  // The next send result of h after those already taken.
  std::optional<json> nextResult(EngineHost& h) {
    auto ev = h.WaitEvent(
        [&](const json& e) { return e["kind"] == kSendResult && !taken.count(e["at_us"].get<int64_t>()); }, seconds(90));
    if (ev) taken.insert((*ev)["at_us"].get<int64_t>());
    return ev;
  }
  static json delivered(int64_t to) { return json::array({{{"id", to}, {"state", 0}, {"err", ""}}}); }

  std::vector<std::string> command;
  std::unique_ptr<Devservice> svc;
  std::vector<LoginResult> devices;
  std::unique_ptr<TempDir> recv[2];
  TempDir files;
  std::set<int64_t> taken;
};

TEST_F(WinSyncIT, AnImageAndAFileCrossBothWaysWithTheirReceipts) {
  auto win = host(0);
  auto lin = host(1);
  ASSERT_TRUE(win && lin);
  ASSERT_TRUE(win->WaitStatus(5, seconds(90)));
  ASSERT_TRUE(lin->WaitStatus(5));

  // Copied on Windows (another program on the Win32 clipboard): on the Linux clipboard.
  const base::Bytes img = noisyPNG(120, 90, 36);
  ASSERT_TRUE(win->Do("copy PNG " + windowsPath(file("out.png", img))).ok());
  auto got = lin->WaitEvent([](const json& e) { return e["kind"] == kReceived; }, seconds(90));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], "PNG");
  EXPECT_EQ((*got)["data_sha256"], sha(img));
  EXPECT_EQ((*got)["width"], 120);
  std::map<std::string, std::string> clip;
  for (const auto& [name, size, hash] : lin->Clip()) clip[name] = hash;
  EXPECT_EQ(clip["PNG"], sha(img));
  auto receipt = nextResult(*win);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["result"]["results"], delivered(devices[1].DeviceID));

  base::Bytes doc(200'000);
  for (size_t i = 0; i < doc.size(); i++) doc[i] = uint8_t(i * 7 + 3);
  ASSERT_TRUE(win->Do("copy-files " + windowsPath(file("从窗口.bin", doc))).ok());
  auto recvd = lin->WaitEvent([](const json& e) { return e["kind"] == kRecvFile && e["text"] == "从窗口.bin"; },
                              seconds(90));
  ASSERT_TRUE(recvd);
  EXPECT_EQ(shaOfFile((*recvd)["path"].get<std::string>()), sha(doc));
  receipt = nextResult(*win);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["result"]["results"], delivered(devices[1].DeviceID));

  // And back: copied on Linux, on the Win32 clipboard and in the Windows receive folder.
  const base::Bytes back = noisyPNG(64, 48, 37);
  ASSERT_TRUE(lin->Do("copy PNG " + file("back.png", back).string()).ok());
  got = win->WaitEvent([](const json& e) { return e["kind"] == kReceived; }, seconds(90));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["data_sha256"], sha(back));
  clip.clear();
  for (const auto& [name, size, hash] : win->Clip()) clip[name] = hash;
  EXPECT_EQ(clip["PNG"], sha(back));
  EXPECT_TRUE(clip.count("8")) << "a device-independent bitmap beside the PNG";
  receipt = nextResult(*lin);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["result"]["results"], delivered(devices[0].DeviceID));

  base::Bytes reply(150'000);
  for (size_t i = 0; i < reply.size(); i++) reply[i] = uint8_t(i * 13 + 5);
  ASSERT_TRUE(lin->Do("copy-files " + file("回信.txt", reply).string()).ok());
  recvd = win->WaitEvent([](const json& e) { return e["kind"] == kRecvFile && e["text"] == "回信.txt"; }, seconds(90));
  ASSERT_TRUE(recvd);
  const std::string winPath = (*recvd)["path"].get<std::string>();
  EXPECT_EQ(winPath.rfind(windowsPath(recv[0]->path()), 0), 0u) << winPath;
  EXPECT_EQ(shaOfFile(linuxPath(winPath)), sha(reply));
  receipt = nextResult(*lin);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["result"]["results"], delivered(devices[0].DeviceID));
}

}  // namespace
}  // namespace tandril
