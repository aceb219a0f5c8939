// tandril.exe under wine against the devservice on 127.0.0.1, on a fresh profile: it shows
// its window and its tray icon, a second start brings the window back and ends, and the quit
// message of its instance window ends it in order (status 0, both exit markers).
//
// TANDRIL_WIN_TANDRIL names tandril.exe (scripts/test-windows sets it), with wintool.exe of
// the Windows tests beside it; TANDRIL_WINE the wine program (else /usr/lib/wine/wine64).
// Wine runs in this environment's WINEPREFIX and DISPLAY. Without the program the tests are
// skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "tests/integration/devservice_fixture.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Devservice;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path of wine's drives as the Linux path it stands for: Z: is the root, C: the prefix's drive_c.
fs::path linuxPath(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.size() >= 2 && (s[0] == 'Z' || s[0] == 'z') && s[1] == ':') return s.substr(2);
  if (s.size() >= 2 && (s[0] == 'C' || s[0] == 'c') && s[1] == ':') {
    const char* prefix = std::getenv("WINEPREFIX");
    const fs::path root = prefix && *prefix ? fs::path(prefix) : fs::path(std::getenv("HOME")) / ".wine";
    return root / "drive_c" / s.substr(3);
  }
  return s;
}

struct winWindow {
  std::string cls;
  bool visible = false;
  std::string title;
};

class WinShell : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("TANDRIL_WIN_TANDRIL");
    if (exe == nullptr || *exe == '\0' || !fs::exists(exe))
      GTEST_SKIP() << "TANDRIL_WIN_TANDRIL does not name tandril.exe (scripts/test-windows runs these tests with it)";
    program = exe;
    tool = (fs::path(exe).parent_path() / "wintool.exe").string();
    ASSERT_TRUE(fs::exists(tool)) << tool;
    const char* w = std::getenv("TANDRIL_WINE");
    wine = w && *w ? w : "/usr/lib/wine/wine64";
    auto s = Devservice::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    svc = std::move(s).value();

    auto appdata = run({"appdata"});
    ASSERT_EQ(appdata.exit_code, 0) << appdata.out << appdata.err;
    profile = linuxPath(appdata.out) / "Tandril";
    fs::remove_all(profile);
  }
  void TearDown() override {
    if (!svc) return;
    if (auto q = run({"quit"}); q.exit_code == 0)
      for (auto& p : procs) p.Wait(20s);
    for (auto& p : procs) p.Kill();
  }

  // A probe that may meet the program while it is busy starting gives up after `limit`
  // when `mayTimeOut`: the poll then asks again.
  base::RunResult run(std::vector<std::string> args, bool mayTimeOut = false) {
    args.insert(args.begin(), {wine, tool});
    base::Command c;
    c.args = std::move(args);
    c.env = {{"WINEDEBUG", "-all"}};
    auto r = base::Run(c, mayTimeOut ? 15s : 60s);
    if (!r.ok() && !(mayTimeOut && r.error().Is(base::kRunTimeout))) ADD_FAILURE() << r.error().Text();
    return r.ok() ? *r : base::RunResult{};
  }

  base::Command tandrilCommand(std::vector<std::string> extra = {}) {
    base::Command c;
    c.args = {wine, program};
    c.args.insert(c.args.end(), extra.begin(), extra.end());
    c.env = {{"WINEDEBUG", "-all"}, {"TANDRIL_ENTRANCES", svc->RelayURL()}};
    c.out = base::Output::File((out.path() / "out.txt").string(), true);
    c.err = base::Output::Stdout();
    return c;
  }

  std::vector<winWindow> windows() {
    std::vector<winWindow> list;
    auto r = run({"windows"}, true);
    if (r.exit_code != 0) return list;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      list.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1) == "1", line.substr(b + 1)});
    }
    return list;
  }
  // The main window's visibility; none while there is no main window.
  std::optional<bool> mainShown(const std::vector<winWindow>& list) {
    for (const auto& w : list)
      if (w.cls == "GLFW30" && w.title == "Tandril") return w.visible;
    return std::nullopt;
  }
  bool waitMain(bool shown, bool tray, base::Duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto list = windows();
      const bool hasTray = std::any_of(list.begin(), list.end(), [](const winWindow& w) {
        return w.cls == "TandrilNotifyIconOwner";
      });
      if (mainShown(list) == shown && (!tray || hasTray)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string program, tool, wine;
  std::unique_ptr<Devservice> svc;
  fs::path profile;
  TempDir out;
  std::vector<base::Process> procs;
};

TEST_F(WinShell, StartsShowsItsWindowAndTrayRaisesOnASecondStartAndQuitsInOrder) {
  auto first = base::Process::Start(tandrilCommand());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  procs.push_back(*first);
  // Not logged in: the window stays shown at the login page.
  ASSERT_TRUE(waitMain(true, true, 90s)) << slurp(out.path() / "out.txt") << slurp(profile / "tandril.log");
  auto inst = run({"instances"});
  ASSERT_EQ(inst.exit_code, 0);
  EXPECT_EQ(std::count(inst.out.begin(), inst.out.end(), '\n'), 1) << inst.out;
  EXPECT_EQ(inst.out.rfind("tandril-", 0), 0u) << inst.out;

  // Hidden from outside, the window comes back with a second start, which ends at once.
  run({"hide"});
  ASSERT_TRUE(waitMain(false, true, 10s));
  auto second = base::Process::Start(tandrilCommand());
  ASSERT_TRUE(second.ok());
  procs.push_back(*second);
  auto st2 = second->Wait(60s);
  ASSERT_TRUE(st2.has_value()) << "the second start did not end";
  EXPECT_EQ(st2->code, 0);
  ASSERT_TRUE(waitMain(true, true, 20s));
  EXPECT_TRUE(first->Running());
  inst = run({"instances"});
  EXPECT_EQ(std::count(inst.out.begin(), inst.out.end(), '\n'), 1) << inst.out;

  auto q = run({"quit"});
  EXPECT_EQ(q.out, "1\n");
  auto st = first->Wait(30s);
  ASSERT_TRUE(st.has_value()) << "tandril.exe did not end after the quit message";
  EXPECT_EQ(st->code, 0);

  const std::string log = slurp(profile / "tandril.log");
  const size_t asked = log.rfind("退出:收到退出请求(另一个程序)");
  const size_t loop = log.rfind("退出:主循环结束");
  ASSERT_NE(asked, std::string::npos) << log;
  ASSERT_NE(loop, std::string::npos) << log;
  EXPECT_LT(asked, loop);
  // The second start wrote nothing to the log: one start banner, and no crash warning.
  EXPECT_EQ(log.find("──── 启动 "), log.rfind("──── 启动 ")) << log;
  EXPECT_EQ(log.find("!!!"), std::string::npos) << log;
}

// --version answers on the output it is given, and starts nothing.
TEST_F(WinShell, VersionIsPrintedWithoutStarting) {
  base::Command c = tandrilCommand({"--version"});
  c.out = base::Output::Capture();
  auto r = base::Run(c, 60s);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "4.3.3\n");
  EXPECT_FALSE(fs::exists(profile / "tandril.log"));
}

}  // namespace
}  // namespace tandril
