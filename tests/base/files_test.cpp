#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/pathutf8.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win32.h"
#include "tests/base/owner_only_windows.h"
#else
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

// The Win32 errors the cases name, unused here.
enum : unsigned long { ERROR_PATH_NOT_FOUND = 3, ERROR_ACCESS_DENIED = 5, ERROR_FILE_EXISTS = 80 };
#endif

namespace base {
namespace {

namespace fs = std::filesystem;

// The system's text for a failure: an errno value, or on Windows a Win32 error.
#ifdef _WIN32
std::string Reason(int, DWORD win32) { return Win32ErrorText(win32); }
#else
std::string Reason(int err, unsigned long) { return std::strerror(err); }
#endif

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("prim-files-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directory(dir_)) << PathToUTF8(dir_);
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
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(PathToUTF8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether a file is for its owner alone: its mode, or on Windows its access list.
  static bool OwnerOnly(const fs::path& p) {
#ifdef _WIN32
    return testutil::OwnerOnly(p);
#else
    return (fs::status(p).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  // A symbolic link; false where the system makes none (Wine's CreateSymbolicLinkW
  // reports success and makes nothing).
  static bool MakeLink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    ::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const DWORD a = ::GetFileAttributesW(link.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    fs::create_symlink(target, link);
    return true;
#endif
  }
  std::string Dir() const { return PathToUTF8(dir_); }

  fs::path dir_;
};

using NameList = std::vector<std::string>;

TEST_F(FilesTest, AtomicWriteCreatesAndReplaces) {
  const fs::path p = dir_ / "config.json";
  ASSERT_FALSE(WriteFileAtomic(p, "first"));
  EXPECT_EQ(Slurp(p), "first");
  EXPECT_TRUE(OwnerOnly(p));

  const Bytes data{0, 1, 2, 0xff};
  ASSERT_FALSE(WriteFileAtomic(p, data, 0644));
  EXPECT_EQ(Slurp(p), std::string("\0\1\2\xff", 4));
#ifndef _WIN32
  // The umask may take bits away, never add them.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::owner_all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  ASSERT_FALSE(WriteFileAtomic(p, ""));
  EXPECT_EQ(Slurp(p), "");
  EXPECT_EQ(Listing(), NameList{"config.json"});
}

#ifndef _WIN32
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
  EXPECT_NE(e.Text().find("write " + Dir() + "/.state."), std::string::npos) << e.Text();
  EXPECT_NE(e.Text().find(strerror(EFBIG)), std::string::npos) << e.Text();
  EXPECT_EQ(Slurp(p), "old content");
  EXPECT_EQ(Listing(), NameList{"state"});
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
#endif

TEST_F(FilesTest, AtomicWriteErrorsLeaveNothingBehind) {
  Put(dir_ / "plain", "a file, not a folder");
  fs::create_directory(dir_ / "busy");
  Put(dir_ / "busy" / "inside", "kept");
  struct Case {
    const char* name;
    fs::path path;
    std::string reason;
  } cases[] = {
      // The folder cannot take new files (a file stands where it should be).
      {"parent is a file", dir_ / "plain" / "x", Reason(ENOTDIR, ERROR_PATH_NOT_FOUND)},
      {"missing folder", dir_ / "nope" / "x", Reason(ENOENT, ERROR_PATH_NOT_FOUND)},
      // Everything is written, but the final rename is refused.
      {"target is a folder", dir_ / "busy", Reason(EISDIR, ERROR_ACCESS_DENIED)},
#ifndef _WIN32
      // Creating files is not possible in this folder, even as root.
      {"proc folder", fs::path("/proc/self/tandril-test"), ""},
#endif
  };
  for (const auto& c : cases) {
    Error e = WriteFileAtomic(c.path, "data");
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.Text().find(c.reason), std::string::npos) << c.name << ": " << e.Text();
    EXPECT_NE(e.Text().find(PathToUTF8(c.path.parent_path())), std::string::npos) << c.name << ": " << e.Text();
  }
  EXPECT_EQ(Listing(), (NameList{"busy", "plain"}));
  EXPECT_EQ(Slurp(dir_ / "plain"), "a file, not a folder");
  EXPECT_EQ(Slurp(dir_ / "busy" / "inside"), "kept");
}

TEST_F(FilesTest, AtomicWriteReplacesALinkNotItsTarget) {
  const fs::path target = dir_ / "target", link = dir_ / "link";
  Put(target, "target content");
  if (!MakeLink(target, link)) GTEST_SKIP() << "no symbolic links on this system";
  ASSERT_FALSE(WriteFileAtomic(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(link), "new");
  EXPECT_EQ(Slurp(target), "target content");
}

// A link at the name is refused, not followed to create its target.
TEST_F(FilesTest, ExclusiveCreateRefusesALinkAtItsName) {
  const fs::path dangling = dir_ / "dangling";
  if (!MakeLink(dir_ / "nowhere", dangling)) GTEST_SKIP() << "no symbolic links on this system";
  Result<File> f = CreateExclusive(dangling);
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().Text().find(PathToUTF8(dangling)), std::string::npos) << f.error().Text();
  EXPECT_NE(f.error().Text().find(Reason(EEXIST, ERROR_FILE_EXISTS)), std::string::npos) << f.error().Text();
  EXPECT_TRUE(WriteNewFile(dangling, Bytes{'x'}));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(FilesTest, ExclusiveCreateRefusesExistingNames) {
  const fs::path existing = dir_ / "received.png", folder = dir_ / "folder";
  Put(existing, "keep me");
  fs::create_directory(folder);
  for (const fs::path& p : {existing, folder}) {
    Result<File> f = CreateExclusive(p);
    ASSERT_FALSE(f.ok()) << p;
    EXPECT_NE(f.error().Text().find(PathToUTF8(p)), std::string::npos) << f.error().Text();
    EXPECT_NE(f.error().Text().find(Reason(EEXIST, ERROR_FILE_EXISTS)), std::string::npos) << f.error().Text();
    EXPECT_TRUE(WriteNewFile(p, Bytes{'x'})) << p;
  }
  EXPECT_EQ(Slurp(existing), "keep me");
  EXPECT_TRUE(fs::is_directory(folder));

  Result<File> f = CreateExclusive(dir_ / "new.bin");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_FALSE(f->Write(Bytes{1, 2, 3}));
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Close());
  EXPECT_TRUE(f->Write(Bytes{4}));
  EXPECT_TRUE(f->Sync());
  EXPECT_EQ(Slurp(dir_ / "new.bin"), "\1\2\3");
  EXPECT_TRUE(OwnerOnly(dir_ / "new.bin"));

  ASSERT_FALSE(WriteNewFile(dir_ / "other.txt", Bytes{'o', 'k'}));
  EXPECT_EQ(Slurp(dir_ / "other.txt"), "ok");
}

TEST_F(FilesTest, ReadFileLimits) {
  const fs::path p = dir_ / "f";
  Put(p, "0123456789");
  EXPECT_EQ(ReadFile(p, 10).value(), (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  Result<Bytes> r = ReadFile(p, 9);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find(PathToUTF8(p)), std::string::npos) << r.error().Text();
  Put(p, "");
  EXPECT_TRUE(ReadFile(p, 0).value().empty());

#ifndef _WIN32
  // A file whose size stat cannot tell is still cut off at the limit.
  EXPECT_FALSE(ReadFile("/proc/self/status", 8).ok());
  EXPECT_FALSE(ReadFile("/proc/self/status", 1 << 20).value().empty());
#endif

  for (const fs::path& bad : {dir_ / "missing", dir_}) {
    Result<Bytes> b = ReadFile(bad, 100);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_NE(b.error().Text().find(PathToUTF8(bad)), std::string::npos) << b.error().Text();
  }
}

#ifdef _WIN32
// A pipe has no size to check first: what it gives is still cut off at the limit.
TEST_F(FilesTest, ReadFileOfAPipeStopsAtTheLimit) {
  const std::wstring name = L"\\\\.\\pipe\\tandril-files-test-" + std::to_wstring(::GetCurrentProcessId());
  for (const size_t limit : {size_t{8}, size_t{1} << 20}) {
    HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 0, 0,
                                       nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread writer([&] {
      if (::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
        const std::string data(100, 'p');
        DWORD n = 0;
        ::WriteFile(server, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
        ::FlushFileBuffers(server);
      }
      ::CloseHandle(server);
    });
    Result<Bytes> r = ReadFile(fs::path(name), limit);
    writer.join();
    if (limit == 8) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().Text().find("larger than 8 bytes"), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->size(), 100u);
    }
  }
}

// While a file is being written others may read it, rename or delete it, but not write it.
TEST_F(FilesTest, CreatedFileSharesReadingNotWriting) {
  const fs::path p = dir_ / "incoming.bin";
  Result<File> f = CreateExclusive(p);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_FALSE(f->Write(Bytes{'a', 'b'}));
  EXPECT_EQ(ReadFile(p, 10).value(), (Bytes{'a', 'b'}));
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE w = ::CreateFileW(p.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
  EXPECT_TRUE(::MoveFileExW(p.c_str(), (dir_ / "renamed.bin").c_str(), 0)) << ::GetLastError();
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(Slurp(dir_ / "renamed.bin"), "ab");
}
#endif

}  // namespace
}  // namespace base
