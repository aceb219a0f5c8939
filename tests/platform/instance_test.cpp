// The one running instance, in the system form (a private runtime folder) and the fake: the
// first claim holds the name, a later one raises the holder and holds nothing, the name is
// free again once the hold is gone, and a crashed holder's leftovers do not count.
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/instance_fake.h"
#include "tests/platform/scoped_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class InstanceForms : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tandril-inst-" + std::to_string(::getpid()) + (GetParam() ? "-f" : "-s"));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    env.Set("XDG_RUNTIME_DIR", dir.string());
  }
  void TearDown() override { fs::remove_all(dir); }
  Instances& forms() { return GetParam() ? static_cast<Instances&>(fake) : Instances::System(); }

  fs::path dir;
  testenv::ScopedEnv env;
  FakeInstances fake;
};

TEST_P(InstanceForms, ALaterStartRaisesTheHolderUntilItsHoldIsGone) {
  std::atomic<int> raisedA{0}, raisedB{0};
  auto a = forms().Claim("tandril-a1", [&] { raisedA++; });
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(a->hold);

  for (int i = 1; i <= 2; i++) {
    auto later = forms().Claim("tandril-a1", [&] { ADD_FAILURE() << "a later start is never raised"; });
    ASSERT_TRUE(later.ok()) << later.error().Text();
    EXPECT_FALSE(later->hold);
    EXPECT_EQ(raisedA.load(), i);  // taken before the later start was answered
  }

  // Another profile's name is its own.
  auto b = forms().Claim("tandril-b2", [&] { raisedB++; });
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_TRUE(b->hold);
  EXPECT_EQ(raisedA.load(), 2);

  a->hold.reset();
  auto again = forms().Claim("tandril-a1", [] {});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(again->hold);
  EXPECT_EQ(raisedB.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(SystemAndFake, InstanceForms, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fake" : "System"; });

// A holder that crashed left its lock file and a bound socket nobody listens on: the next
// start holds the name; a name that could be a path, or no runtime folder, is an error.
TEST(SystemInstance, LeftoversOfACrashedHolderDoNotCountAndBadSetupsAreErrors) {
  const fs::path dir = fs::temp_directory_path() / ("tandril-inst-crash-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  testenv::ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", dir.string());
  std::ofstream(dir / "tandril-c.lock") << "";
  const std::string sock = (dir / "tandril-c.sock").string();
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  ASSERT_TRUE(fs::exists(sock));

  auto c = Instances::System().Claim("tandril-c", [] {});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(c->hold);
  c->hold.reset();
  EXPECT_FALSE(fs::exists(sock));

  EXPECT_FALSE(Instances::System().Claim("../tandril", [] {}).ok());
  env.Set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_FALSE(Instances::System().Claim("tandril-c", [] {}).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
