// The one running instance, in the system form (a private runtime folder) and the fake: the
// first claim holds the name, a later one raises the holder and holds nothing, the name is
// free again once the hold is gone, and a crashed holder's leftovers do not count. The
// system form keeps to folders, lock files and requests of its own user.
#include "platform/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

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
// start holds the name; a name that could be a path is an error.
TEST(SystemInstance, LeftoversOfACrashedHolderDoNotCountAndBadSetupsAreErrors) {
  const fs::path dir = fs::temp_directory_path() / ("tandril-inst-crash-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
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
  fs::remove_all(dir);
}

// Binds a socket at path that answers every request "ok", as a holder would, until it goes.
class answeringSocket {
 public:
  explicit answeringSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
        asked++;
        char buf[16];
        (void)!::read(c, buf, sizeof buf);
        (void)!::write(c, "ok\n", 3);
      }
    });
  }
  ~answeringSocket() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  std::atomic<int> asked{0};

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Where the lock and the socket go, by the state of the runtime folder and of our own folder
// under the cache folder. A folder counts only when it is the user's and closed to group and
// others; another user's holder in a shared folder is never asked, and with no usable
// runtime folder two starts of one profile still find each other.
TEST(SystemInstance, TheFolderIsTheUsersAloneOrOurOwn) {
  enum Runtime { unset, relative, isFile, private0700, group0750, searchable0701, shared1777, foreign0700 };
  enum Own { fresh, open0755, foreignOwn };
  enum Where { inRuntime, inOwn, refused };
  struct Case {
    const char* name;
    Runtime runtime;
    Own own;
    Where where;
  } cases[] = {
      {"private runtime folder", private0700, fresh, inRuntime},
      {"runtime folder open to the group", group0750, fresh, inOwn},
      {"runtime folder others may enter", searchable0701, fresh, inOwn},
      {"shared 1777 folder with another user's holder", shared1777, fresh, inOwn},
      {"runtime folder of another user", foreign0700, fresh, inOwn},
      {"relative runtime path", relative, fresh, inOwn},
      {"runtime path names a file", isFile, fresh, inOwn},
      {"no runtime folder", unset, fresh, inOwn},
      {"no runtime folder, own folder open to others", unset, open0755, refused},
      {"no runtime folder, own folder of another user", unset, foreignOwn, refused},
  };
  constexpr uid_t kOther = 4242;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempHome home;
    const fs::path run = home.root() / "run";
    const fs::path own = home.root() / "cache" / "Tandril" / "instance";
    std::set<std::string> foreign;
    std::unique_ptr<answeringSocket> otherHolder;
    int otherLock = -1;
    if (c.runtime == isFile) {
      std::ofstream(run) << "";
    } else if (c.runtime != unset && c.runtime != relative) {
      fs::create_directory(run);
      const mode_t mode = c.runtime == group0750       ? 0750
                          : c.runtime == searchable0701 ? 0701
                          : c.runtime == shared1777     ? 01777
                                                        : 0700;
      ASSERT_EQ(::chmod(run.c_str(), mode), 0);
      if (c.runtime == foreign0700) foreign.insert(run.string());
    }
    if (c.runtime == shared1777) {
      // Another user holds the lock and answers on the socket.
      otherLock = ::open((run / "tandril-t.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::flock(otherLock, LOCK_EX | LOCK_NB), 0);
      otherHolder = std::make_unique<answeringSocket>((run / "tandril-t.sock").string());
      foreign.insert((run / "tandril-t.lock").string());
    }
    home.env().Set("XDG_RUNTIME_DIR", c.runtime == unset      ? std::nullopt
                                      : c.runtime == relative ? std::optional<std::string>("run")
                                                              : std::optional<std::string>(run.string()));
    if (c.own != fresh) {
      fs::create_directories(own);
      ASSERT_EQ(::chmod(own.c_str(), c.own == open0755 ? 0755 : 0700), 0);
      if (c.own == foreignOwn) foreign.insert(own.string());
    }
    auto forms = NewSystemInstances({[&](const std::string& path, uid_t uid) { return foreign.count(path) ? kOther : uid; },
                                     nullptr});

    std::atomic<int> raised{0};
    auto first = forms->Claim("tandril-t", [&] { raised++; });
    if (c.where == refused) {
      EXPECT_FALSE(first.ok());
      EXPECT_FALSE(fs::exists(own / "tandril-t.lock"));
    } else {
      ASSERT_TRUE(first.ok()) << first.error().Text();
      EXPECT_TRUE(first->hold);
      const fs::path at = c.where == inRuntime ? run : own;
      EXPECT_TRUE(fs::exists(at / "tandril-t.sock"));
      if (c.where == inOwn) {
        struct stat st {};
        ASSERT_EQ(::stat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        if (c.runtime != shared1777 && fs::is_directory(run)) {
          EXPECT_TRUE(fs::is_empty(run));
        }
      }
      // A second start of the same profile raises the first and holds nothing.
      auto second = forms->Claim("tandril-t", [] { ADD_FAILURE() << "a later start is never raised"; });
      ASSERT_TRUE(second.ok()) << second.error().Text();
      EXPECT_FALSE(second->hold);
      EXPECT_EQ(raised.load(), 1);
    }
    if (otherHolder) {
      EXPECT_EQ(otherHolder->asked.load(), 0) << "another user's holder was asked";
    }
    otherHolder.reset();
    if (otherLock >= 0) ::close(otherLock);
  }
}

// The lock lives with the profile and names the holder's socket: a later start whose socket
// would go elsewhere (no runtime folder) still reaches the holder; one that cannot reach it
// is told so, not given the profile.
TEST(SystemInstance, TheLockStaysWithTheProfileWhereverTheSocketGoes) {
  testenv::TempHome home;
  const fs::path profile = home.root() / "config" / "Tandril", run = home.root() / "run";
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all);
  home.env().Set("XDG_RUNTIME_DIR", run.string());
  std::atomic<int> raised{0};
  auto first = Instances::System().Claim("tandril-p", [&] { raised++; }, profile);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(first->hold);
  EXPECT_TRUE(fs::exists(profile / "tandril-p.lock"));
  EXPECT_TRUE(fs::exists(run / "tandril-p.sock"));

  home.env().Set("XDG_RUNTIME_DIR", std::nullopt);
  auto later = Instances::System().Claim("tandril-p", [] { ADD_FAILURE() << "a later start is never raised"; }, profile);
  ASSERT_TRUE(later.ok()) << later.error().Text();
  EXPECT_FALSE(later->hold);
  EXPECT_EQ(raised.load(), 1);

  fs::remove(run / "tandril-p.sock");
  auto lost = Instances::System().Claim("tandril-p", [] {}, profile);
  ASSERT_FALSE(lost.ok());
  EXPECT_TRUE(lost.error().Is(kInstanceUnreachable)) << lost.error().Text();
  first->hold.reset();
  auto again = Instances::System().Claim("tandril-p", [] {}, profile);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(again->hold);
}

// A lock file that is not the user's is not trusted, and the holder answers only programs
// of its own user: another user's request raises nothing and gets no "ok".
TEST(SystemInstance, AnotherUsersLockOrRequestCountsForNothing) {
  const fs::path dir = testenv::makeTempDir("tandril-inst-owner-");
  fs::permissions(dir, fs::perms::owner_all);
  testenv::ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", dir.string());
  constexpr uid_t kOther = 4242;

  auto foreignLock = NewSystemInstances({[](const std::string& path, uid_t uid) {
                                           return path.ends_with(".lock") ? kOther : uid;
                                         },
                                         nullptr});
  auto refused = foreignLock->Claim("tandril-o", [] {});
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(dir / "tandril-o.sock"));

  std::atomic<int> raised{0};
  auto strangers = NewSystemInstances({nullptr, [](uid_t) { return kOther; }});
  auto held = strangers->Claim("tandril-o", [&] { raised++; });
  ASSERT_TRUE(held.ok()) << held.error().Text();
  ASSERT_TRUE(held->hold);
  auto later = Instances::System().Claim("tandril-o", [] {});
  EXPECT_FALSE(later.ok() && !later->hold) << "told the holder took the request";
  EXPECT_EQ(raised.load(), 0);
  held->hold.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform
