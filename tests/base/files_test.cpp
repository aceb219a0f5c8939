#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "prim-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // Names in the folder, so a test can see that no temporary was left behind.
  std::vector<std::string> Listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static fs::perms Perms(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

  fs::path dir_;
};

using NameList = std::vector<std::string>;

// Caps the size of files this process writes (as a full disk would); SIGXFSZ is ignored
// meanwhile so the write fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t handler_;
  bool ok_ = false;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplaces) {
  const fs::path p = dir_ / "config.json";
  ASSERT_FALSE(WriteFileAtomic(p, "first"));
  EXPECT_EQ(Slurp(p), "first");
  EXPECT_EQ(Perms(p), fs::perms::owner_read | fs::perms::owner_write);

  const Bytes data{0, 1, 2, 0xff};
  ASSERT_FALSE(WriteFileAtomic(p, data, 0644));
  EXPECT_EQ(Slurp(p), std::string("\0\1\2\xff", 4));
  EXPECT_EQ(Perms(p) & fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(WriteFileAtomic(p, ""));
  EXPECT_EQ(Slurp(p), "");
  EXPECT_EQ(Listing(), NameList{"config.json"});
}

// A write that fails half-way (a full disk) leaves the old file and no temporary.
TEST_F(FilesTest, AtomicWriteFailureKeepsOldFile) {
  const fs::path p = dir_ / "state";
  Put(p, "old content");
  const std::string big(256 * 1024, 'x');

  Error e;
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    e = WriteFileAtomic(p, big);
  }

  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("write " + dir_.string() + "/.state."), std::string::npos) << e.Text();
  EXPECT_NE(e.Text().find(strerror(EFBIG)), std::string::npos) << e.Text();
  EXPECT_EQ(Slurp(p), "old content");
  EXPECT_EQ(Listing(), NameList{"state"});
}

TEST_F(FilesTest, AtomicWriteErrorsLeaveNothingBehind) {
  Put(dir_ / "plain", "a file, not a folder");
  fs::create_directory(dir_ / "busy");
  Put(dir_ / "busy" / "inside", "kept");
  struct Case {
    const char* name;
    fs::path path;
    int err;
  } cases[] = {
      // The folder cannot take new files (a file stands where it should be).
      {"parent is a file", dir_ / "plain" / "x", ENOTDIR},
      {"missing folder", dir_ / "nope" / "x", ENOENT},
      // Everything is written, but the final rename is refused.
      {"target is a folder", dir_ / "busy", EISDIR},
      // Creating files is not possible in this folder, even as root.
      {"proc folder", fs::path("/proc/self/tandril-test"), 0},
  };
  for (const auto& c : cases) {
    Error e = WriteFileAtomic(c.path, "data");
    ASSERT_TRUE(e) << c.name;
    if (c.err) {
      EXPECT_NE(e.Text().find(strerror(c.err)), std::string::npos) << c.name << ": " << e.Text();
    }
    EXPECT_NE(e.Text().find(c.path.parent_path().string()), std::string::npos) << c.name << ": " << e.Text();
  }
  EXPECT_EQ(Listing(), (NameList{"busy", "plain"}));
  EXPECT_EQ(Slurp(dir_ / "plain"), "a file, not a folder");
  EXPECT_EQ(Slurp(dir_ / "busy" / "inside"), "kept");
}

TEST_F(FilesTest, AtomicWriteReplacesALinkNotItsTarget) {
  const fs::path target = dir_ / "target", link = dir_ / "link";
  Put(target, "target content");
  fs::create_symlink(target, link);
  ASSERT_FALSE(WriteFileAtomic(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(link), "new");
  EXPECT_EQ(Slurp(target), "target content");
}

TEST_F(FilesTest, ExclusiveCreateRefusesExistingNames) {
  const fs::path existing = dir_ / "received.png", dangling = dir_ / "dangling";
  Put(existing, "keep me");
  fs::create_symlink(dir_ / "nowhere", dangling);
  for (const fs::path& p : {existing, dangling}) {
    Result<File> f = CreateExclusive(p);
    ASSERT_FALSE(f.ok()) << p;
    EXPECT_NE(f.error().Text().find(p.string()), std::string::npos) << f.error().Text();
    EXPECT_NE(f.error().Text().find(strerror(EEXIST)), std::string::npos) << f.error().Text();
    EXPECT_TRUE(WriteNewFile(p, Bytes{'x'})) << p;
  }
  EXPECT_EQ(Slurp(existing), "keep me");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  Result<File> f = CreateExclusive(dir_ / "new.bin");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_FALSE(f->Write(Bytes{1, 2, 3}));
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Close());
  EXPECT_TRUE(f->Write(Bytes{4}));
  EXPECT_EQ(Slurp(dir_ / "new.bin"), "\1\2\3");

  ASSERT_FALSE(WriteNewFile(dir_ / "other.txt", Bytes{'o', 'k'}));
  EXPECT_EQ(Slurp(dir_ / "other.txt"), "ok");
}

TEST_F(FilesTest, WriteNewFileRemovesItsPartialFile) {
  const fs::path p = dir_ / "big.bin";
  const Bytes big(256 * 1024, 7);
  Error e;
  {
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    e = WriteNewFile(p, big);
  }
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find(p.string()), std::string::npos) << e.Text();
  EXPECT_TRUE(Listing().empty());
}

TEST_F(FilesTest, ReadFileLimits) {
  const fs::path p = dir_ / "f";
  Put(p, "0123456789");
  EXPECT_EQ(ReadFile(p, 10).value(), (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  Result<Bytes> r = ReadFile(p, 9);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find(p.string()), std::string::npos) << r.error().Text();
  Put(p, "");
  EXPECT_TRUE(ReadFile(p, 0).value().empty());

  // A file whose size stat cannot tell is still cut off at the limit.
  EXPECT_FALSE(ReadFile("/proc/self/status", 8).ok());
  EXPECT_FALSE(ReadFile("/proc/self/status", 1 << 20).value().empty());

  for (const fs::path& bad : {dir_ / "missing", dir_}) {
    Result<Bytes> b = ReadFile(bad, 100);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_NE(b.error().Text().find(bad.string()), std::string::npos) << b.error().Text();
  }
}

}  // namespace
}  // namespace base
