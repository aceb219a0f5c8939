// tandril.exe under wine on Wine's clipboard and tandril on Linux on an Xvfb display of its
// own, both logged into one account on the devservice on 127.0.0.1: an image copied on
// Windows lands on the Linux clipboard with the same pixels, a file copied on Linux lands
// whole in the Windows receive folder, each side's tray lists the item and shows what the
// notices say, and the Windows program quits from its tray in order.
//
// scripts/test-windows runs it with TANDRIL_WIN_TANDRIL (tandril.exe, with wintool.exe beside
// it), TANDRIL_WIN_DESKTOOL (tandril-desktool.exe) and TANDRIL_WIN_PROBE (tandril-trayprobe.dll)
// set, TANDRIL_WINE naming wine (else /usr/lib/wine/wine64), in its WINEPREFIX and on its
// DISPLAY; without them the test is skipped. Wine's drive Z: is the root of the Linux file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "client/core/i18n.h"
#include "client/media/imagefmt.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/integration/duplex_pair.h"
#include "tests/integration/test_images.h"
#include "tests/platform/xvfb.h"
#include "toolkit/testing/fake_desktop.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

const std::string kKeyHex(64, 'd');
constexpr const char* kPhone = "13900000047";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}
void spit(const fs::path& p, const base::Bytes& data) { spit(p, std::string(data.begin(), data.end())); }

std::string windowsPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

bool until(const std::function<bool()>& pred, base::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The texts of one side's language.
std::string inLang(const std::string& lang, const std::function<std::string()>& text) {
  SetLang(lang);
  return text();
}

// A file URI as file managers write it.
std::string fileURI(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-._~/", c) != nullptr) {
      out.push_back(char(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The same pixels, whatever the encoding.
::testing::AssertionResult samePixels(const base::Bytes& want, const std::string& got) {
  const DecodedImage w = decodeImage(want);
  const DecodedImage g = decodeImage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
  if (g.err) return ::testing::AssertionFailure() << got.size() << " bytes that do not decode: " << g.err.Text();
  if (w.image.w != g.image.w || w.image.h != g.image.h || w.image.pix != g.image.pix)
    return ::testing::AssertionFailure() << "other pixels (" << g.image.w << "x" << g.image.h << ")";
  return ::testing::AssertionSuccess();
}

class WinClientIT : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"TANDRIL_WIN_TANDRIL", "TANDRIL_WIN_DESKTOOL", "TANDRIL_WIN_PROBE"}) {
      const char* p = std::getenv(v);
      if (p == nullptr || *p == '\0' || !fs::exists(p))
        GTEST_SKIP() << v << " does not name its Windows program: no tandril.exe to run "
                        "(scripts/test-windows runs this test with them)";
    }
    const char* w = std::getenv("TANDRIL_WINE");
    wine = w && *w ? w : "/usr/lib/wine/wine64";
    const char* d = std::getenv("DISPLAY");
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_TRUE(d && *d && prefix && *prefix) << "wine needs its DISPLAY and WINEPREFIX";
    winDisplay = d;
    winePrefix = prefix;
    if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";

    // The Linux desktop: a display, a session bus with a tray host and a notice server.
    xvfb = testhelper::Xvfb::Start();
    if (!xvfb) GTEST_SKIP() << "no free X display in $TANDRIL_TEST_DISPLAYS";
    auto b = toolkit::testing::PrivateSessionBus::Start();
    ASSERT_TRUE(b.ok()) << b.error().Text();
    bus = std::move(b).value();
    auto h = toolkit::testing::FakeTrayHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Text();
    tray = std::move(h).value();
    auto n = toolkit::testing::FakeNoticeServer::Start();
    ASSERT_TRUE(n.ok()) << n.error().Text();
    notices = std::move(n).value();

    auto s = testing::Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();
    // Device 0 is the Windows client, device 1 the Linux one; either sends to the other.
    devices = testing::DuplexPair(svc->BaseURL(), kPhone, kKeyHex, 'e');
    ASSERT_EQ(devices.size(), 2u);

    // The Windows profile: the roaming application data folder of the wine prefix.
    base::Command a;
    a.args = {wine, (fs::path(std::getenv("TANDRIL_WIN_TANDRIL")).parent_path() / "wintool.exe").string(), "appdata"};
    a.env = {{"DISPLAY", winDisplay}, {"WINEDEBUG", "-all"}};
    const fs::path out = files.path() / "appdata.txt";
    a.out = base::Output::File(out.string(), false);
    auto p = base::Process::Start(a);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto st = p->Wait(60s);
    ASSERT_TRUE(st.has_value()) << "wintool appdata did not end";
    const base::RunResult f{st->code, slurp(out), ""};
    ASSERT_EQ(f.exit_code, 0) << f.out << f.err;
    std::string appdata = f.out.substr(0, f.out.find_first_of("\r\n"));
    ASSERT_TRUE(appdata.size() > 2 && appdata[1] == ':') << appdata;
    std::replace(appdata.begin(), appdata.end(), '\\', '/');
    winCfgDir = winePrefix / "dosdevices" / (std::string(1, char(std::tolower(appdata[0]))) + ":") /
                appdata.substr(3) / "Tandril";
    fs::remove_all(winCfgDir);
  }
  void TearDown() override {
    if (win.Running()) {
      win.Kill();
      win.Wait(10s);
    }
    if (lin.Running()) {
      lin.Terminate();
      if (!lin.Wait(5s)) lin.Kill();
    }
  }

  // The configuration of a client logged in as device i.
  std::string config(int i, const std::string& lang, const std::string& recvDir) const {
    json j;
    j["server_url"] = svc->RelayURL();
    j["compress_images"] = false;
    j["lang"] = lang;
    j["hint_shown"] = true;
    j["recv_dir"] = recvDir;
    j["check_updates"] = false;
    j["phone"] = kPhone;
    j["token"] = devices[size_t(i)].Token;
    j["account_id"] = devices[size_t(i)].AccountID;
    j["e2e_key"] = kKeyHex;
    j["device_id"] = std::string(31, 'e') + char('0' + i);
    j["device_name"] = "pc" + std::to_string(i);
    j["server_device_id"] = devices[size_t(i)].DeviceID;
    return j.dump(2) + "\n";
  }

  // A run of the Windows desktop tool, on wine's display. Its output goes through a file:
  // the programs wine starts on the way may keep a pipe open long after the tool has ended.
  base::RunResult tool(std::vector<std::string> args, base::Duration limit) {
    base::Command c;
    c.args = {wine, std::getenv("TANDRIL_WIN_DESKTOOL")};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = {{"DISPLAY", winDisplay}, {"WINEDEBUG", "-all"}};
    const fs::path out = files.path() / ("tool-" + std::to_string(++tools) + ".txt");
    c.out = base::Output::File(out.string(), false);
    c.err = base::Output::File((out.string() + ".err"), false);
    auto p = base::Process::Start(c);
    if (!p.ok()) return base::RunResult{-1, "", p.error().Text()};
    auto st = p->Wait(limit);
    if (!st) {
      p->Kill();
      return base::RunResult{-1, slurp(out), slurp(out.string() + ".err") + " (still running)"};
    }
    return base::RunResult{st->code, slurp(out), slurp(out.string() + ".err")};
  }
  // The Windows tray menu as the probe read it, one item a line.
  std::vector<std::string> winMenu() {
    auto r = tool({"tray-menu", windowsPath(probe)}, 60s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // What the Windows program handed the shell for its icon (balloons and tips).
  std::string winShell() const { return slurp(probe.string() + ".shell"); }

  // The Linux tray menu's labels, depth first.
  std::vector<std::string> linMenu() {
    std::vector<std::string> out;
    auto m = tray->ReadMenu();
    if (!m.ok()) return out;
    std::function<void(const toolkit::testing::FakeTrayHost::Item&)> walk = [&](const auto& it) {
      if (!it.separator) out.push_back(it.label);
      for (const auto& c : it.children) walk(c);
    };
    for (const auto& c : m->children) walk(c);
    return out;
  }
  std::string linNotices() const {
    std::string out;
    for (const auto& n : notices->Notices()) out += "  " + n.title + " | " + n.body + "\n";
    return out;
  }
  bool linNotice(const std::string& title) const {
    for (const auto& n : notices->Notices())
      if (n.title == title) return true;
    return false;
  }

  // xclip on the Linux display.
  std::optional<std::string> linClip(const std::string& target) {
    base::Command c;
    c.args = {"xclip", "-selection", "clipboard", "-o", "-t", target};
    c.env = {{"DISPLAY", xvfb->Name()}};
    auto r = base::Run(c, 20s);
    if (!r.ok() || r->exit_code != 0) return std::nullopt;
    return r->out;
  }

  std::string wine, winDisplay;
  fs::path winePrefix, winCfgDir, probe;
  std::unique_ptr<testhelper::Xvfb> xvfb;
  std::unique_ptr<toolkit::testing::PrivateSessionBus> bus;
  std::unique_ptr<toolkit::testing::FakeTrayHost> tray;
  std::unique_ptr<toolkit::testing::FakeNoticeServer> notices;
  std::unique_ptr<testing::Devservice> svc;
  std::vector<LoginResult> devices;
  testing::TempDir linHome, winRecv, linRecv, files;
  base::Process win, lin;
  int tools = 0;
};

bool hasLine(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& pred) {
  return std::any_of(lines.begin(), lines.end(), pred);
}
bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

TEST_F(WinClientIT, AWindowsAndALinuxClientExchangeAnImageAndAFileAndWindowsQuitsFromItsTray) {
  const std::string wl = "zh", ll = "en";
  // The probe writes its records beside itself: a copy of its own for this run.
  probe = files.path() / "tandril-trayprobe.dll";
  fs::copy_file(std::getenv("TANDRIL_WIN_PROBE"), probe);

  spit(winCfgDir / "config.json", config(0, wl, windowsPath(winRecv.path())));
  const fs::path linCfgDir = linHome.path() / "config" / "Tandril";
  spit(linCfgDir / "config.json", config(1, ll, linRecv.path().string()));

  base::Command lc;
  lc.args = {TANDRIL_PROGRAM_PATH};
  lc.env = {{"DISPLAY", xvfb->Name()},
            {"XDG_CONFIG_HOME", (linHome.path() / "config").string()},
            {"XDG_DATA_HOME", (linHome.path() / "data").string()},
            {"XDG_CACHE_HOME", (linHome.path() / "cache").string()},
            {"TANDRIL_ENTRANCES", svc->RelayURL()}};
  lc.out = base::Output::File((linHome.path() / "out.txt").string(), false);
  lc.err = base::Output::Stdout();
  auto l = base::Process::Start(lc);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  lin = *l;

  base::Command wc;
  wc.args = {wine, std::getenv("TANDRIL_WIN_TANDRIL")};
  wc.env = {{"DISPLAY", winDisplay}, {"WINEDEBUG", "-all"}, {"TANDRIL_ENTRANCES", svc->RelayURL()}};
  wc.out = base::Output::File((files.path() / "win-out.txt").string(), false);
  wc.err = base::Output::Stdout();
  auto w = base::Process::Start(wc);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  win = *w;
  const fs::path winLog = winCfgDir / "tandril.log", linLog = linCfgDir / "tandril.log";
  auto logs = [&] {
    return "\n--- Windows log:\n" + slurp(winLog) + "\n--- wine:\n" + slurp(files.path() / "win-out.txt") +
           "\n--- Linux log:\n" + slurp(linLog) + "\n--- probe:\n" + winShell();
  };

  // The probe goes in once the tray icon is there, before anything is sent.
  auto at = tool({"attach", windowsPath(probe), "90"}, 120s);
  ASSERT_EQ(at.exit_code, 0) << at.out << at.err << logs();
  ASSERT_TRUE(until([&] { return winShell().find("probe\tready") != std::string::npos; }, 10s)) << logs();

  // Both online, each seeing the other.
  const std::string winOnline = "[状态] " + inLang(wl, [] { return T("status.online"); });
  const std::string linOnline = "[状态] " + inLang(ll, [] { return T("status.online"); });
  ASSERT_TRUE(until([&] { return slurp(winLog).find(winOnline) != std::string::npos; }, 90s)) << logs();
  ASSERT_TRUE(until([&] { return slurp(linLog).find(linOnline) != std::string::npos; }, 30s)) << logs();

  // Copied on Windows by another program: on the Linux clipboard with the same pixels.
  const base::Bytes img = testing::noisyPNG(160, 120, 47);
  spit(files.path() / "copied.png", img);
  base::Command cc;
  cc.args = {wine, std::getenv("TANDRIL_WIN_DESKTOOL"), "clip-png", windowsPath(files.path() / "copied.png"), "120"};
  cc.env = {{"DISPLAY", winDisplay}, {"WINEDEBUG", "-all"}};
  cc.out = base::Output::Capture();
  auto owner = base::Process::Start(cc);
  ASSERT_TRUE(owner.ok()) << owner.error().Text();
  ASSERT_TRUE(until([&] { return owner->Out().find("ready") != std::string::npos || !owner->Running(); }, 60s));
  ASSERT_NE(owner->Out().find("ready"), std::string::npos) << owner->Out() << owner->Err();
  std::optional<std::string> got;
  EXPECT_TRUE(until(
      [&] {
        got = linClip("image/png");
        return got && samePixels(img, *got);
      },
      90s))
      << (got ? samePixels(img, *got).message() : "nothing on the Linux clipboard") << logs();
  owner->Kill();

  // Linux tells of the image (coming in, or in: the second of two notices close together is
  // left out); each side lists it in its tray: sent on Windows, received on Linux.
  const std::string receiving = inLang(ll, [] { return T("notify.recv.title"); });
  const std::string received = inLang(ll, [] { return T("notify.recvdone.title"); });
  EXPECT_TRUE(until([&] { return linNotice(receiving) || linNotice(received); }, 30s)) << linNotices();
  const std::string winImage = inLang(wl, [] { return T("kind.image"); });
  const std::string linImage = inLang(ll, [] { return T("kind.image"); });
  std::vector<std::string> wm, lm;
  EXPECT_TRUE(until(
      [&] {
        wm = winMenu();
        return hasLine(wm, [&](const std::string& s) { return startsWith(s, "↑ " + winImage); });
      },
      30s))
      << ::testing::PrintToString(wm);
  EXPECT_TRUE(until(
      [&] {
        lm = linMenu();
        return hasLine(lm, [&](const std::string& s) { return startsWith(s, "↓ " + linImage); });
      },
      30s))
      << ::testing::PrintToString(lm);

  // Windows tells that the image was delivered. An ordinary notice within 700 ms of the one
  // before is left out: the file comes once that time has passed.
  const std::string delivered = inLang(wl, [] { return Tf("notify.delivered.title", 1, 1); });
  EXPECT_TRUE(until([&] { return winShell().find("balloon\t" + delivered + "\t") != std::string::npos; }, 30s))
      << logs();
  std::this_thread::sleep_for(1s);

  // Copied on Linux by another program: a file, whole in the Windows receive folder.
  base::Bytes doc(180'000);
  for (size_t i = 0; i < doc.size(); i++) doc[i] = uint8_t(i * 11 + 5);
  const std::string docName = "回信 1.txt";
  const fs::path docPath = files.path() / "out" / docName;
  spit(docPath, doc);
  spit(files.path() / "list.txt", fileURI(docPath.string()) + "\r\n");
  base::Command xc;
  xc.args = {"xclip", "-selection", "clipboard", "-quiet", "-t", "text/uri-list", "-i",
             (files.path() / "list.txt").string()};
  xc.env = {{"DISPLAY", xvfb->Name()}};
  auto xclip = base::Process::Start(xc);
  ASSERT_TRUE(xclip.ok()) << xclip.error().Text();
  const fs::path landed = winRecv.path() / docName;
  EXPECT_TRUE(until([&] { return fs::exists(landed) && slurp(landed) == std::string(doc.begin(), doc.end()); }, 90s))
      << logs();
  xclip->Kill();

  // The file's notice on Windows, and both trays list it.
  const std::string recvFile = inLang(wl, [&] { return Tf("notify.recvfile.title", docName); });
  EXPECT_TRUE(until([&] { return winShell().find("balloon\t" + recvFile + "\t") != std::string::npos; }, 30s))
      << logs();
  EXPECT_TRUE(until(
      [&] {
        wm = winMenu();
        return hasLine(wm, [&](const std::string& s) { return startsWith(s, "↓ " + docName); });
      },
      30s))
      << ::testing::PrintToString(wm);
  EXPECT_TRUE(until(
      [&] {
        lm = linMenu();
        return hasLine(lm, [&](const std::string& s) { return startsWith(s, "↑ " + docName); });
      },
      30s))
      << ::testing::PrintToString(lm);

  // Quit from the Windows tray: the item's command, the end in order, both exit markers.
  const std::string quit = inLang(wl, [] { return T("ui.quit"); });
  wm = winMenu();
  auto item = std::find_if(wm.begin(), wm.end(), [&](const std::string& s) { return startsWith(s, quit + " #"); });
  ASSERT_NE(item, wm.end()) << ::testing::PrintToString(wm);
  const std::string id = item->substr(item->rfind('#') + 1);
  auto cmd = tool({"command", id}, 60s);
  ASSERT_EQ(cmd.exit_code, 0) << cmd.out << cmd.err;
  auto st = win.Wait(20s);
  ASSERT_TRUE(st.has_value()) << "tandril.exe still runs after quitting from its tray" << logs();
  EXPECT_TRUE(st->Success()) << st->Text() << logs();
  const std::string text = slurp(winLog);
  const size_t user = text.rfind("退出:用户点了托盘退出"), loop = text.rfind("退出:主循环结束");
  ASSERT_NE(user, std::string::npos) << text;
  ASSERT_NE(loop, std::string::npos) << text;
  EXPECT_LT(user, loop);
}

}  // namespace
}  // namespace tandril
