#include "platform/reveal.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
