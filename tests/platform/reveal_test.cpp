#include "platform/reveal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "tests/platform/scoped_env.h"

namespace platform {
namespace {

TEST(Reveal, FileURIEncodesEverythingButSafeBytes) {
  EXPECT_EQ(FileURI("/home/u/a-b_c.~txt"), "file:///home/u/a-b_c.~txt");
  EXPECT_EQ(FileURI("/tmp/a b,c'd\"e"), "file:///tmp/a%20b%2Cc%27d%22e");
  EXPECT_EQ(FileURI("/tmp/诊断.zip"), "file:///tmp/%E8%AF%8A%E6%96%AD.zip");
}

TEST(Reveal, CommandsSelectTheFileThenOpenItsFolder) {
  auto cmds = RevealCommands("/home/u/Tandril/诊断/x,y.zip");
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0][0], "dbus-send");
  EXPECT_EQ(cmds[0][6], "org.freedesktop.FileManager1.ShowItems");
  // One URI: a comma in the name must not split the array argument.
  EXPECT_EQ(cmds[0][7], "array:string:file:///home/u/Tandril/%E8%AF%8A%E6%96%AD/x%2Cy.zip");
  EXPECT_EQ(cmds[1], (std::vector<std::string>{"xdg-open", "file:///home/u/Tandril/%E8%AF%8A%E6%96%AD"}));
  EXPECT_EQ(cmds[2][0], "gio");
}

TEST(Reveal, HookReplacesTheFileManager) {
  std::filesystem::path got;
  SetRevealHookForTest([&](const std::filesystem::path& p) { got = p; });
  RevealInFileManager("/tmp/x.log");
  SetRevealHookForTest(nullptr);
  EXPECT_EQ(got, "/tmp/x.log");
}

// The caller learns whether any of the commands brought a file manager up: the file
// manager's call answering, or an opener that did not end at once with a failure.
TEST(Reveal, SaysWhetherAFileManagerCameUp) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::temp_directory_path() / ("tandril_reveal_" + std::to_string(::getpid()));
  struct Case {
    const char* what;
    int dbus, xdg, gio;  // exit codes; -1: no such program
    bool shown;
  } cases[] = {
      {"no program at all", -1, -1, -1, false},
      {"every opener fails", 1, 3, 2, false},
      {"the file manager answers", 0, -1, -1, true},
      {"the last opener works", 1, 4, 0, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(bin);
    fs::create_directories(bin);
    const std::pair<const char*, int> progs[] = {{"dbus-send", c.dbus}, {"xdg-open", c.xdg}, {"gio", c.gio}};
    for (const auto& [name, code] : progs) {
      if (code < 0) continue;
      const fs::path f = bin / name;
      std::ofstream(f) << "#!/bin/sh\nexit " << code << "\n";
      ::chmod(f.c_str(), 0755);
    }
    testenv::ScopedEnv env;
    env.Set("PATH", bin.string());
    std::promise<bool> got;
    RevealWithSystem("/tmp/x.log", [&got](bool shown) { got.set_value(shown); });
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what;
    EXPECT_EQ(f.get(), c.shown) << c.what;
  }
  fs::remove_all(bin);
}

}  // namespace
}  // namespace platform
