/*
 * Checks two ways of registering an application with the desktop: an entry file written under the
 * data folder, and a script handed to an interpreter. DesktopEntryText builds or refuses the text,
 * and the registrar's file must equal it, so the quoting cases hold for the file too. The script
 * tests use a helper program that reports its arguments, which come back in the failure's output.
 * Register yields nothing on success; a failure's atRun tells trouble in starting or running the
 * script from trouble before that.
 */
#include "platform/notifyreg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/platform/fake_helper.h"
#include "tests/platform/scoped_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The line break in the search keeps a key that merely ends in Exec from matching; it and "Exec="
// are the 6 characters skipped. If no line break follows, the length becomes huge and substr stops
// at the end of the text.
std::string execLine(const std::string& entry) {
  const size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  return entry.substr(at + 6, entry.find('\n', at + 6) - at - 6);
}

TEST(DesktopEntry, QuotesTheExecutable) {
  // Two escapings apply in turn: quoting puts a backslash before a quote, dollar sign, backtick or
  // backslash, then the entry's string rule doubles each backslash. One backslash in the path thus
  // becomes two and then four. A percent sign is doubled because a single one starts a field code.
  struct Case {
    std::string exe;
    std::string exec;
  } cases[] = {
      {"/opt/Tandril/tandril", R"("/opt/Tandril/tandril")"},
      {"/home/u/my apps/tandril", R"("/home/u/my apps/tandril")"},
      {R"(/tmp/a"b$c`d)", R"("/tmp/a\\"b\\$c\\`d")"},
      {R"(/tmp/back\slash)", R"("/tmp/back\\\\slash")"},
      {"/tmp/100%/t", R"("/tmp/100%%/t")"},
  };
  for (const auto& c : cases) {
    auto text = DesktopEntryText(c.exe, "net.tandril.client", "Tandril");
    ASSERT_TRUE(text) << c.exe << ": " << text.error().Text();
    EXPECT_EQ(execLine(*text), c.exec) << c.exe;
  }
  auto text = DesktopEntryText("/opt/t/tandril", "net.tandril.client", "Tandril");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text->find("\nName=Tandril\n"), std::string::npos);
  EXPECT_NE(text->find("\nPath=/opt/t\n"), std::string::npos);
}

TEST(DesktopEntry, RefusesUnsafeValues) {
  struct Case {
    // Each case spoils one value. The id becomes a file name, so it may not be empty, hold a slash
    // or start with a dot. A line break in the name or path would start a new line in the entry,
    // even a second group header.
    std::string exe, id, name;
  } cases[] = {
      {"/opt/t", "", "Tandril"},
      {"/opt/t", "../../.bashrc", "Tandril"},
      {"/opt/t", "a/b", "Tandril"},
      {"/opt/t", ".hidden", "Tandril"},
      {"/opt/t", "net.tandril", "Tan\ndril"},
      {"/opt/t\n[Desktop Entry]", "net.tandril", "Tandril"},
      {"relative/t", "net.tandril", "Tandril"},
  };
  for (const auto& c : cases) EXPECT_FALSE(DesktopEntryText(c.exe, c.id, c.name)) << c.id << " " << c.exe;
}

TEST(DesktopEntry, WritesEntryNamedAfterTheId) {
  testenv::TempHome home;
  DesktopEntryRegistrar reg;
  ASSERT_FALSE(reg.Register("/opt/one/tandril", "net.tandril.client", "Tandril"));
  const fs::path entry = home.root() / "data" / "applications" / "net.tandril.client.desktop";
  EXPECT_EQ(testhelper::Slurp(entry), *DesktopEntryText("/opt/one/tandril", "net.tandril.client", "Tandril"));
  // Registering the same id again replaces the entry, so an application that has moved is started
  // from its new place.
  ASSERT_FALSE(reg.Register("/opt/two/tandril", "net.tandril.client", "Tandril"));
  EXPECT_EQ(execLine(testhelper::Slurp(entry)), "\"/opt/two/tandril\"");

  auto fail = reg.Register("/opt/two/tandril", "../x", "Tandril");
  ASSERT_TRUE(fail);
  // A refused id fails before anything is run, hence atRun is false.
  EXPECT_FALSE(fail->atRun);
}

// The scripts get a folder of their own below dir_, apart from the interpreter's copy, so
// tempEmpty tells whether a script was left behind.
class ScriptRegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / testhelper::UniqueName("notifyreg");
    temp_ = dir_ / "tmp";
    fs::create_directories(temp_);
    interp_ = testhelper::CopyFakeHelper(dir_, "powershell");
    env_.Set("FAKE_HELPER_MODE", "script");
  }
  void TearDown() override { fs::remove_all(dir_); }
  bool tempEmpty() const { return fs::is_empty(temp_); }

  fs::path dir_, temp_, interp_;
  testenv::ScopedEnv env_;
};

TEST_F(ScriptRegistrarTest, RunsTheScriptAndRemovesIt) {
  ScriptRegistrar ok(interp_.string(), temp_, std::string(ShortcutScript()));
  EXPECT_FALSE(ok.Register("/opt/t/tandril", "net.tandril.client", "Tandril"));
  EXPECT_TRUE(tempEmpty());

  env_.Set("FAKE_HELPER_EXIT", "3");
  auto fail = ok.Register("/opt/t/tandril", "net.tandril.client", "Tandril");
  ASSERT_TRUE(fail);
  EXPECT_TRUE(fail->atRun);
  EXPECT_EQ(fail->err.Text(), "exit status 3");
  // The script existed with owner-only access while it ran; output and error are combined.
  EXPECT_NE(fail->output.find("script-exists=1 mode=600"), std::string::npos) << fail->output;
  EXPECT_NE(fail->output.find("script failed"), std::string::npos);
  const std::string args[] = {"-ExecutionPolicy", "Bypass",      "-NonInteractive", "-File",
                              "-ExePath",         "/opt/t/tandril", "-AppId",       "net.tandril.client",
                              "-DisplayName",     "Tandril"};
  // The position moves forward with each hit, so the arguments must appear in this order, though
  // others may stand between them, such as the script's path after -File. The closing line break
  // rules out a longer argument that only begins the same way.
  size_t at = 0;
  for (const auto& a : args) {
    at = fail->output.find("arg=" + a + "\n", at);
    ASSERT_NE(at, std::string::npos) << a << " in " << fail->output;
  }
  // The script must be removed after a failed run as well as after a good one.
  EXPECT_TRUE(tempEmpty());
}

TEST_F(ScriptRegistrarTest, FailuresBeforeOrAtTheStart) {
  struct Case {
    std::string interpreter;
    fs::path temp;
    bool atRun;
  } cases[] = {
      {"powershell", temp_, true},                      // not a full path
      {(dir_ / "missing").string(), temp_, true},       // cannot start
      {interp_.string(), dir_ / "no-such-folder", false},  // script cannot be written
  };
  for (const auto& c : cases) {
    // The script's text does not matter here, since none of the three cases gets as far as running
    // it.
    ScriptRegistrar reg(c.interpreter, c.temp, "x");
    auto fail = reg.Register("/opt/t/tandril", "net.tandril.client", "Tandril");
    ASSERT_TRUE(fail) << c.interpreter;
    EXPECT_EQ(fail->atRun, c.atRun) << c.interpreter << ": " << fail->err.Text();
    EXPECT_TRUE(fail->err) << c.interpreter;
    EXPECT_TRUE(tempEmpty());
  }
}

}  // namespace
}  // namespace platform
