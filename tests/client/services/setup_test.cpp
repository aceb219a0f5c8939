/*
 * Tests that the program registers itself for notifications once per executable path. The fixture
 * passes a temporary folder and a fake registrar to ensureNotificationSetup, so the tests see both
 * what was registered and the marker file that records it. A marker is written after a successful
 * registration and makes the next call for the same path do nothing; a failure writes none, so the
 * next call tries again. The last test runs EnsureNotificationSetup without the fake and reads the
 * desktop entry that it writes.
 */
#include "client/services/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/notifyreg.h"
#include "tests/platform/fake_helper.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;

class SetupTest : public ::testing::Test {
 protected:
  base::Error ensure(const base::Result<fs::path>& exe) {
    return ensureNotificationSetup(exe, dir_, reg_, "net.tandril.client", "Tandril");
  }
  testenv::TempHome home_;
  // Built from home_, so it must be declared after it.
  fs::path dir_ = home_.root() / "config" / "Tandril";
  platform::FakeNotifyRegistrar reg_;
};

TEST_F(SetupTest, RegistersOncePerExecutablePath) {
  ASSERT_FALSE(ensure(fs::path("/opt/a/tandril")));
  ASSERT_EQ(reg_.Calls().size(), 1u);
  EXPECT_EQ(reg_.Calls()[0].exe, "/opt/a/tandril");
  EXPECT_EQ(reg_.Calls()[0].appId, "net.tandril.client");
  EXPECT_EQ(reg_.Calls()[0].displayName, "Tandril");
  const fs::path marker = dir_ / ".notify-7154ca834232d524";
  EXPECT_EQ(notifyMarkerPath(dir_, "/opt/a/tandril"), marker);
  EXPECT_EQ(testhelper::Slurp(marker), "/opt/a/tandril");
  EXPECT_EQ(fs::status(marker).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_FALSE(ensure(fs::path("/opt/a/tandril")));
  EXPECT_EQ(reg_.Calls().size(), 1u);
  ASSERT_FALSE(ensure(fs::path("/opt/copy/tandril")));  // a copy elsewhere registers again
  EXPECT_EQ(reg_.Calls().size(), 2u);
  EXPECT_TRUE(fs::exists(notifyMarkerPath(dir_, "/opt/copy/tandril")));

  // A relative path is made absolute against the current folder before it is registered.
  ASSERT_FALSE(ensure(fs::path("rel/tandril")));
  EXPECT_EQ(reg_.Calls().back().exe, fs::current_path() / "rel/tandril");
}

TEST_F(SetupTest, FailuresLeaveNoMarker) {
  const base::Error policy = base::Error::Sentinel("exit status 1");
  reg_.Answer(platform::RegisterFailure{policy, true, "无法加载脚本，因为在此系统上禁止运行脚本。"});
  base::Error err = ensure(fs::path("/opt/a/tandril"));
  // The registrar's text is put before the error, yet the error itself can still be found by Is.
  EXPECT_EQ(err.Text(), "无法加载脚本，因为在此系统上禁止运行脚本。: exit status 1");
  EXPECT_TRUE(err.Is(policy));
  EXPECT_FALSE(fs::exists(notifyMarkerPath(dir_, "/opt/a/tandril")));

  reg_.Answer(platform::RegisterFailure{base::Error("write script: no space left on device"), false, {}});
  EXPECT_EQ(ensure(fs::path("/opt/a/tandril")).Text(), "write script: no space left on device");

  reg_.Answer(std::nullopt);  // the next start tries again
  EXPECT_FALSE(ensure(fs::path("/opt/a/tandril")));
  EXPECT_EQ(reg_.Calls().size(), 3u);
  EXPECT_TRUE(fs::exists(notifyMarkerPath(dir_, "/opt/a/tandril")));

  // Without a path there is nothing to register: the error comes back as it is, and the count
  // stays at 3.
  EXPECT_EQ(ensure(base::Error("executable path: gone")).Text(), "executable path: gone");
  EXPECT_EQ(reg_.Calls().size(), 3u);
}

TEST(NotificationSetup, WritesTheDesktopEntryOfTheRunningProgram) {
  testenv::TempHome home;
  ASSERT_FALSE(EnsureNotificationSetup("net.tandril.client", "Tandril"));
  const std::string entry = testhelper::Slurp(home.root() / "data" / "applications" / "net.tandril.client.desktop");
  EXPECT_NE(entry.find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\""), std::string::npos) << entry;
  EXPECT_TRUE(fs::exists(notifyMarkerPath(home.root() / "config" / "Tandril", fs::read_symlink("/proc/self/exe"))));
}

}  // namespace
}  // namespace tandril
