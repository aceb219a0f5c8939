// The PowerShell folder dialog against the test helper standing in for PowerShell: the
// arguments it is given, the output protocol and its failures.
#include "platform/folderdialog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/fake_helper.h"
#include "tests/platform/scoped_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Treats the zero byte as an end mark, not a separator: "a\0b\0" gives two items, an empty
// argument stays as an empty item, and text after the last zero byte is dropped.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Runs the dialog against a copied helper program steered by environment variables:
// FAKE_HELPER_OUT sets its reply, and the arguments it received land in the file that args reads.
// Variables must be set before Pick, which starts the helper.
class PowerShellDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / testhelper::UniqueName("folderdlg");
    fs::create_directories(dir);
    prog = testhelper::CopyFakeHelper(dir, "PowerShell");
    env.Set("FAKE_HELPER_MODE", "reply");
    env.Set("FAKE_HELPER_ARGS", (dir / "args").string());
    // Passes no value, so that an exit status from the surrounding environment does not turn the
    // successful cases into failures.
    env.Set("FAKE_HELPER_EXIT", std::nullopt);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> args() const { return splitNul(testhelper::Slurp(dir / "args")); }

  fs::path dir, prog;
  testenv::ScopedEnv env;
};

TEST_F(PowerShellDialog, ArgumentsAndQuotedTexts) {
  env.Set("FAKE_HELPER_OUT", "<cancel>\r\n");
  PowerShellFolderDialog d(prog.string());
  auto r = d.Pick("C:\\Bob's files", "Pick 'one'");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->chosen);
  auto a = args();
  // The whole script must arrive as one argument, the seventh, although it contains spaces and
  // quotes.
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 6),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass",
                                      "-Command"}));
  const std::string& cmd = a[6];
  EXPECT_NE(cmd.find("[Console]::OutputEncoding = [System.Text.Encoding]::UTF8"), std::string::npos);
  EXPECT_NE(cmd.find("$d.Description = 'Pick ''one'''"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("$d.SelectedPath = 'C:\\Bob''s files'"), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("ShowNewFolderButton = $true"), std::string::npos);
  // No start folder: no selected path.
  d.Pick("", "t");
  // The equals sign is part of the search, so only an assignment counts; the script may still read
  // the property to report the choice.
  EXPECT_EQ(args()[6].find("SelectedPath = "), std::string::npos);
}

// Every quote that would end the single-quoted string is doubled, so that a folder's name
// stays a name.
TEST(PsQuote, DoublesEveryQuoteThatEndsAString) {
  // psQuote only doubles and adds no enclosing quotes. PowerShell also accepts U+2018 to U+201B as
  // single quotes, so each is doubled with itself: three quotes in a row become six. The cut-short
  // case holds the first two of the three bytes these quotes have in UTF-8 and must come back
  // unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"Bob's", "Bob''s"},
      {"a\u2018b", "a\u2018\u2018b"},
      {"a\u2019; Start-Process calc; \u2019", "a\u2019\u2019; Start-Process calc; \u2019\u2019"},
      {"\u201A\u201B", "\u201A\u201A\u201B\u201B"},
      {"'\u2019'", "''\u2019\u2019''"},
      {"\u201C\u201D \u2017 \u2020", "\u201C\u201D \u2017 \u2020"},  // not single quotes
      {"\xE2\x80", "\xE2\x80"},                                     // cut short
      {"\u6587\u4EF6", "\u6587\u4EF6"},
  };
  for (const auto& c : cases) EXPECT_EQ(psQuote(c.in), c.want) << c.in;
}

TEST_F(PowerShellDialog, OutputProtocol) {
  struct Case {
    std::string out;
    bool chosen;
    std::string path;
  };
  // A byte order mark, surrounding blanks and line ends are not part of the path, and empty output
  // counts as no choice, not as an error. The first literal is split after the mark because the C
  // of the drive would otherwise be read as another hex digit of the escape.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" "C:\\Users\\me\\图片\r\n", true, "C:\\Users\\me\\图片"},
      {"  D:\\Work  \n", true, "D:\\Work"},
      {"<cancel>\n", false, ""},
      {"\xEF\xBB\xBF<cancel>\r\n", false, ""},
      {"", false, ""},
      {"\n\n", false, ""},
  };
  PowerShellFolderDialog d(prog.string());
  for (const auto& c : cases) {
    env.Set("FAKE_HELPER_OUT", c.out);
    auto r = d.Pick("", "t");
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->chosen, c.chosen) << c.path;
    EXPECT_EQ(r->path, c.path);
  }
}

TEST_F(PowerShellDialog, FailuresCarryAReason) {
  env.Set("FAKE_HELPER_OUT", "\n  Add-Type: assembly not found \r\n");
  env.Set("FAKE_HELPER_EXIT", "1");
  PowerShellFolderDialog d(prog.string());
  auto r = d.Pick("", "t");
  ASSERT_FALSE(r.ok());
  // With a failing exit status the output becomes the reason. The exact comparison shows that it
  // is trimmed at both ends and that nothing is added.
  EXPECT_EQ(r.error().Text(), "Add-Type: assembly not found");

  // A program that cannot be started says why.
  PowerShellFolderDialog missing((dir / "no-such-program").string());
  r = missing.Pick("", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("no-such-program"), std::string::npos) << "reason: " << r.error().Text();
}

}  // namespace
}  // namespace platform
