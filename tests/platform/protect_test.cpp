/*
 * Seals and opens small secrets with a key kept in a file, and checks what becomes of that file
 * when it is missing, damaged, too open or out of reach. Sealing may create a key or replace a
 * damaged one, while opening may at most correct its permissions. Protectors on the same path
 * share nothing but the file, so several of them in one test play separate processes. A temporary
 * home keeps the user's real key out of it, and a log capture counts the replacements.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/platform/scoped_env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Text as bytes, the form that Protect takes and Unprotect gives back.
base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The permission bits alone, without the file type. stat follows links, so a link would report its
// target's mode.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Protect, FileKeyRoundTripAcrossInstances) {
  testenv::TempHome home;
  // TempHome creates just its root, so the first Protect has to make the data and Tandril folders
  // as well as the key.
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
  // An empty secret is valid input and comes back empty, not as an error.
  EXPECT_EQ(*b.Unprotect(*b.Protect(B(""))), B(""));
}

TEST(Protect, RefusesChangedDataAndOtherKeys) {
  testenv::TempHome home;
  FileKeyProtector a(home.root() / "k1");
  FileKeyProtector other(home.root() / "k2");
  const base::Bytes sealed = *a.Protect(B("secret"));
  // One bit is flipped in each byte in turn, so no part of the sealed form may go unchecked when
  // it is opened.
  for (size_t i = 0; i < sealed.size(); ++i) {
    base::Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(a.Unprotect(bad).ok()) << "byte " << i;
  }
  EXPECT_FALSE(a.Unprotect(base::Bytes(sealed.begin(), sealed.begin() + 20)).ok());
  EXPECT_FALSE(a.Unprotect({}).ok());
  // This gives the second protector a key of its own. Without it the next line would fail merely
  // for want of a key, and say nothing about a wrong one.
  ASSERT_TRUE(other.Protect(B("x")).ok());
  EXPECT_FALSE(other.Unprotect(sealed).ok());
  FakeProtector f1, f2;
  EXPECT_EQ(*f1.Unprotect(*f1.Protect(B("x"))), B("x"));
  // Each fake refuses the other's seals too, so tests built on fakes can still notice a mixed-up
  // protector.
  EXPECT_FALSE(f2.Unprotect(*f1.Protect(B("x"))).ok());
}

TEST(Protect, KeyFileProblems) {
  testenv::TempHome home;
  const fs::path key = home.root() / "k";
  {
    // Opening never creates a key.
    FileKeyProtector p(key);
    // Forty bytes of value 1, which no key here has sealed.
    EXPECT_FALSE(p.Unprotect(base::Bytes(40, 1)).ok());
    EXPECT_FALSE(fs::exists(key));
  }
  {
    // Opening never replaces a key of the wrong size either (sealing does: below).
    std::ofstream(key) << "short";
    FileKeyProtector p(key);
    EXPECT_FALSE(p.Unprotect(base::Bytes(40, 1)).ok());
    EXPECT_EQ(fs::file_size(key), 5u);
    EXPECT_FALSE(fs::exists(key.string() + ".bad"));
    // The next block needs a free path, so that Protect there creates a proper key.
    fs::remove(key);
  }
  {
    // A key that others could read is made owner-only.
    const base::Bytes sealed = *FileKeyProtector(key).Protect(B("x"));
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    FileKeyProtector p(key);
    // The mode is corrected as part of opening, so it is checked after this call.
    EXPECT_EQ(*p.Unprotect(sealed), B("x"));
    EXPECT_EQ(modeOf(key), 0600u);
  }
  {
    // Braces are needed: with parentheses this would declare a function. An empty path leaves
    // nowhere to keep a key, so sealing must fail.
    FileKeyProtector nowhere{fs::path()};
    EXPECT_FALSE(nowhere.Protect(B("x")).ok());
  }
}

TEST(Protect, UserProtectorUsesTheDataFolder) {
  testenv::TempHome home;
  // Null selects the default protector again, whatever was set before.
  SetUserProtector(nullptr);
  EXPECT_EQ(UserKeyFile(), home.root() / "data" / "Tandril" / "protect.key");
  ASSERT_TRUE(UserProtector()->Protect(B("x")).ok());
  EXPECT_TRUE(fs::exists(home.root() / "data" / "Tandril" / "protect.key"));
  auto fake = std::make_shared<FakeProtector>();
  SetUserProtector(fake);
  EXPECT_EQ(UserProtector(), fake);
  // The setting is global to the process, so a fake left in place would reach the tests that
  // follow.
  SetUserProtector(nullptr);
}

// The whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects the protection's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds this object's address and may run on several threads at once, hence the
    // lock. The destructor takes it out before the members go away.
    SetProtectLog([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { SetProtectLog(nullptr); }
  // Returns a copy made under the lock, so callers can walk it while more lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Protect, DamagedKeyIsMovedAsideAndReplacedWhenSealing) {
  struct Case {
    const char* name;
    // Puts something unusable at the key's path, which the test has cleared beforehand.
    std::function<void(const fs::path&)> damage;
    const char* why;  // in the log line
  } cases[] = {
      {"too short", [](const fs::path& k) { std::ofstream(k, std::ios::binary) << "short"; }, "wrong size (5 bytes"},
      {"too long", [](const fs::path& k) { std::ofstream(k, std::ios::binary) << std::string(33, 'k'); },
       "wrong size (33 bytes"},
      {"empty", [](const fs::path& k) { std::ofstream(k, std::ios::binary).flush(); }, "wrong size (0 bytes"},
      {"a folder", [](const fs::path& k) {
         fs::create_directory(k);
         std::ofstream(k / "inside") << "x";
       }, "not a regular file"},
      {"a pipe", [](const fs::path& k) { ASSERT_EQ(mkfifo(k.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a key", [](const fs::path& k) {
         // The target has the right size, so what is refused is the link itself.
         std::ofstream(k.parent_path() / "elsewhere", std::ios::binary) << std::string(32, 'k');
         fs::create_symlink(k.parent_path() / "elsewhere", k);
       }, "a symbolic link"},
      {"another user's key (as root only)", [](const fs::path& k) {
         // Size and mode are right here, leaving the owner as the one thing wrong.
         std::ofstream(k, std::ios::binary) << std::string(32, 'k');
         ASSERT_EQ(chmod(k.c_str(), 0600), 0);
         ASSERT_EQ(chown(k.c_str(), 65534, 65534), 0);
       }, "not ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so the row is passed over for others.
    if (std::string_view(c.name).ends_with("(as root only)") && geteuid() != 0) continue;
    testenv::TempHome home;
    const fs::path key = home.root() / "data" / "Tandril" / "protect.key";
    // Sealed with the first key, this shows later that a replaced key no longer opens old data.
    const base::Bytes oldSealed = *FileKeyProtector(key).Protect(B("old secret"));
    const std::string oldKey = slurp(key);
    fs::remove(key);
    c.damage(key);
    // symlink_status looks at the link itself; status would report the link's target as a regular
    // file.
    const auto damagedStatus = fs::symlink_status(key).type();
    // Only regular files are read back: opening the pipe for reading would wait for a writer.
    const std::string damagedText = fs::is_regular_file(fs::symlink_status(key)) ? slurp(key) : "";

    // Installed after the first key was made, so the count below covers just the replacement.
    LogCapture log;
    FileKeyProtector p(key);
    EXPECT_FALSE(p.Unprotect(oldSealed).ok());
    EXPECT_EQ(fs::symlink_status(key).type(), damagedStatus) << "opening leaves it alone";

    auto sealed = p.Protect(B("new secret"));
    ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key)));
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(modeOf(key), 0600u);
    // The damaged thing is kept beside, as it was.
    const fs::path bad = key.string() + ".bad";
    EXPECT_EQ(fs::symlink_status(bad).type(), damagedStatus);
    if (damagedStatus == fs::file_type::regular) {
      EXPECT_EQ(slurp(bad), damagedText);
    }
    // Another process reads the new key; the old seal no longer opens.
    FileKeyProtector again(key);
    EXPECT_EQ(*again.Unprotect(*sealed), B("new secret"));
    EXPECT_FALSE(again.Unprotect(oldSealed).ok());
    EXPECT_TRUE(again.Protect(B("x")).ok());
    // A second seal keeps the new key. Had it been replaced again, the log would hold two lines.
    EXPECT_EQ(fs::file_size(key), 32u);

    // One line names the file, the reason and where it went, and holds no key.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find(key.string()), std::string::npos) << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_NE(line.find(bad.string()), std::string::npos) << line;
    // Both the old and the new key are looked for, as hex digits and as raw bytes.
    for (const std::string& k : {oldKey, slurp(key)}) {
      EXPECT_EQ(line.find(base::ToHex(B(k))), std::string::npos) << line;
      EXPECT_EQ(line.find(k), std::string::npos) << line;
    }
  }
}

TEST(Protect, AnEarlierDamagedKeyBesideIsKept) {
  testenv::TempHome home;
  const fs::path key = home.root() / "k";
  LogCapture log;
  // The temporary stream closes at the end of the statement, so the text is on disk before Protect
  // looks at it.
  std::ofstream(key) << "first";
  ASSERT_TRUE(FileKeyProtector(key).Protect(B("x")).ok());
  fs::remove(key);
  std::ofstream(key) << "second";
  ASSERT_TRUE(FileKeyProtector(key).Protect(B("x")).ok());
  EXPECT_EQ(slurp(key.string() + ".bad"), "first");
  std::vector<std::string> others;
  // The first damaged key took "k.bad", so the second must go to a name with a suffix. The prefix
  // "k.bad-" leaves the first one out of this list.
  for (const auto& e : fs::directory_iterator(home.root()))
    if (e.path().filename().string().rfind("k.bad-", 0) == 0) others.push_back(slurp(e.path()));
  EXPECT_EQ(others, std::vector<std::string>{"second"});
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[1].find(key.string() + ".bad-"), std::string::npos) << log.lines()[1];
}

TEST(Protect, AGoodKeyIsNeverReplaced) {
  testenv::TempHome home;
  const fs::path key = home.root() / "data" / "Tandril" / "protect.key";
  const base::Bytes sealed = *FileKeyProtector(key).Protect(B("keep me"));
  const std::string good = slurp(key);
  LogCapture log;
  {
    // Owner access taken away: given back, the key is kept.
    ASSERT_EQ(chmod(key.c_str(), 0), 0);
    FileKeyProtector p(key);
    auto plain = p.Unprotect(sealed);
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_EQ(*plain, B("keep me"));
    EXPECT_EQ(modeOf(key), 0600u);
  }
  {
    // The key cannot be opened for now (no descriptors left): sealing fails and the key
    // stays; the next try works with it.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. The cap of 256
    // keeps the loop below short.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fds;
    const int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    fds.push_back(first);
    // Duplicates until dup fails, which leaves no descriptor for the key file.
    for (int fd; (fd = dup(first)) >= 0;) fds.push_back(fd);
    FileKeyProtector p(key);
    auto r = p.Protect(B("x"));
    // The descriptors are given back before anything is checked, because the checks open files
    // themselves.
    for (int fd : fds) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(slurp(key), good);
    EXPECT_FALSE(fs::exists(key.string() + ".bad"));
    // The same protector is used again, so the earlier failure must not be remembered.
    auto plain = p.Unprotect(sealed);
    ASSERT_TRUE(plain.ok()) << plain.error().Text();
    EXPECT_EQ(*plain, B("keep me"));
  }
  EXPECT_EQ(slurp(key), good);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Protect, ProcessesReplacingADamagedKeyAtOnceAgreeOnOne) {
  // Whether the threads collide depends on timing, so one round would prove little.
  for (int round = 0; round < 20; ++round) {
    testenv::TempHome home;
    const fs::path key = home.root() / "k";
    std::ofstream(key) << "broken";
    LogCapture log;
    constexpr int kN = 4;
    std::vector<std::unique_ptr<FileKeyProtector>> ps;
    // Sized before the threads start: each writes its own slot, and the vector does not grow
    // meanwhile.
    std::vector<base::Result<base::Bytes>> sealed(kN, base::Errorf("not run"));
    for (int i = 0; i < kN; ++i) ps.push_back(std::make_unique<FileKeyProtector>(key));
    std::vector<std::thread> ts;
    // The index is captured by value, as the loop changes it while threads are running.
    for (int i = 0; i < kN; ++i) ts.emplace_back([&, i] { sealed[i] = ps[i]->Protect(B("s" + std::to_string(i))); });
    for (auto& t : ts) t.join();
    for (int i = 0; i < kN; ++i) {
      ASSERT_TRUE(sealed[i].ok()) << sealed[i].error().Text();
      // Each of the 4 protectors opens each of the 4 seals, 16 openings a round. They all succeed
      // only if everyone ended up with the same key.
      for (int j = 0; j < kN; ++j) EXPECT_EQ(*ps[j]->Unprotect(*sealed[i]), B("s" + std::to_string(i)));
    }
    EXPECT_EQ(log.lines().size(), 1u) << "one replacement";
    // A late thread that moved the fresh key aside would add a second log line; the file beside
    // must still be the broken one.
    EXPECT_EQ(slurp(key.string() + ".bad"), "broken");
  }
}

}  // namespace
}  // namespace platform
