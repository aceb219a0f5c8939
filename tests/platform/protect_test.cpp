#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/platform/scoped_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Protect, FileKeyRoundTripAcrossInstances) {
  testenv::TempHome home;
  const fs::path key = home.root() / "data" / "Tandril" / "protect.key";
  FileKeyProtector a(key);
  auto sealed = a.Protect(B("token-123"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(key.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // The sealed form does not hold the plain text, and differs at each seal.
  const std::string s(sealed->begin(), sealed->end());
  EXPECT_EQ(s.find("token-123"), std::string::npos);
  EXPECT_NE(*a.Protect(B("token-123")), *sealed);

  FileKeyProtector b(key);  // another process of the same user
  auto plain = b.Unprotect(*sealed);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(*plain, B("token-123"));
  EXPECT_EQ(*b.Unprotect(*b.Protect(B(""))), B(""));
}

TEST(Protect, RefusesChangedDataAndOtherKeys) {
  testenv::TempHome home;
  FileKeyProtector a(home.root() / "k1");
  FileKeyProtector other(home.root() / "k2");
  const base::Bytes sealed = *a.Protect(B("secret"));
  for (size_t i = 0; i < sealed.size(); ++i) {
    base::Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(a.Unprotect(bad).ok()) << "byte " << i;
  }
  EXPECT_FALSE(a.Unprotect(base::Bytes(sealed.begin(), sealed.begin() + 20)).ok());
  EXPECT_FALSE(a.Unprotect({}).ok());
  ASSERT_TRUE(other.Protect(B("x")).ok());
  EXPECT_FALSE(other.Unprotect(sealed).ok());
  FakeProtector f1, f2;
  EXPECT_EQ(*f1.Unprotect(*f1.Protect(B("x"))), B("x"));
  EXPECT_FALSE(f2.Unprotect(*f1.Protect(B("x"))).ok());
}

TEST(Protect, KeyFileProblems) {
  testenv::TempHome home;
  const fs::path key = home.root() / "k";
  {
    // Opening never creates a key.
    FileKeyProtector p(key);
    EXPECT_FALSE(p.Unprotect(base::Bytes(40, 1)).ok());
    EXPECT_FALSE(fs::exists(key));
  }
  {
    // A key of the wrong size is refused, not replaced.
    std::ofstream(key) << "short";
    FileKeyProtector p(key);
    EXPECT_FALSE(p.Protect(B("x")).ok());
    EXPECT_EQ(fs::file_size(key), 5u);
    fs::remove(key);
  }
  {
    // A key that others could read is made owner-only.
    const base::Bytes sealed = *FileKeyProtector(key).Protect(B("x"));
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    FileKeyProtector p(key);
    EXPECT_EQ(*p.Unprotect(sealed), B("x"));
    EXPECT_EQ(modeOf(key), 0600u);
  }
  {
    FileKeyProtector nowhere{fs::path()};
    EXPECT_FALSE(nowhere.Protect(B("x")).ok());
  }
}

TEST(Protect, UserProtectorUsesTheDataFolder) {
  testenv::TempHome home;
  SetUserProtector(nullptr);
  EXPECT_EQ(UserKeyFile(), home.root() / "data" / "Tandril" / "protect.key");
  ASSERT_TRUE(UserProtector()->Protect(B("x")).ok());
  EXPECT_TRUE(fs::exists(home.root() / "data" / "Tandril" / "protect.key"));
  auto fake = std::make_shared<FakeProtector>();
  SetUserProtector(fake);
  EXPECT_EQ(UserProtector(), fake);
  SetUserProtector(nullptr);
}

}  // namespace
}  // namespace platform
