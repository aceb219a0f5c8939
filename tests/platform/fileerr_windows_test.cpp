// File access on the Win32 calls: the cases that have no POSIX twin in fileerr_test.cpp.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/pathutf8.h"
#include "platform/fileerr.h"
#include "tests/platform/win_acl.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own under the system's temp directory. put writes in
// binary mode, so no line ending is translated and the bytes on disk are those of the string.
class Win32FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of the test program apart, and the test's name keeps apart the
    // tests within one run.
    dir_ = fs::temp_directory_path() /
           base::PathFromUTF8("fileerr-win-" + std::to_string(::GetCurrentProcessId()) + "-" +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory of this name may be left from an earlier run. Its
    // files would make CreateNew meet an existing name and would upset the count of directory
    // entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code the removal reports instead of throwing. That matters when an ASSERT has
    // returned early with a handle still open, since Windows then refuses to delete the file.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  fs::path dir_;
};

TEST(Win32FileErrors, CodesAreClassifiedAsErrnoIs) {
  struct Case {
    DWORD code;
    FileErrorKind kind;
  } cases[] = {
      {ERROR_SHARING_VIOLATION, FileErrorKind::kBusy},     {ERROR_LOCK_VIOLATION, FileErrorKind::kBusy},
      {ERROR_USER_MAPPED_FILE, FileErrorKind::kBusy},      {ERROR_ACCESS_DENIED, FileErrorKind::kPermission},
      {ERROR_FILE_NOT_FOUND, FileErrorKind::kNotFound},    {ERROR_PATH_NOT_FOUND, FileErrorKind::kNotFound},
      {ERROR_DIRECTORY, FileErrorKind::kNotFound},         {ERROR_FILE_EXISTS, FileErrorKind::kExists},
      {ERROR_ALREADY_EXISTS, FileErrorKind::kExists},      {ERROR_DISK_FULL, FileErrorKind::kOther},
      {ERROR_HANDLE_DISK_FULL, FileErrorKind::kOther},     {ERROR_FILENAME_EXCED_RANGE, FileErrorKind::kOther},
      {ERROR_WRITE_PROTECT, FileErrorKind::kOther},        {ERROR_CRC, FileErrorKind::kOther},
  };
  for (const auto& c : cases) {
    // The path ends in two characters that are one UTF-16 unit each but three bytes each in UTF-8,
    // so the message must hold six bytes for them.
    base::Error e = FileErrorFromWin32("open", L"C:\\x\\\u6587\u4ef6", c.code);
    EXPECT_EQ(ClassifyFileError(e), c.kind) << e.Text();
    // Searching backwards from position 0 can match only at position 0, which makes this a test of
    // how the text begins.
    EXPECT_EQ(e.Text().rfind("open C:\\x\\\xe6\x96\x87\xe4\xbb\xb6: ", 0), 0u) << e.Text();
    // The six question marks only stand for the six UTF-8 bytes, giving a string as long as the
    // expected prefix. A longer text therefore has something after the colon.
    EXPECT_GT(e.Text().size(), std::string("open C:\\x\\??????: ").size()) << "the system's text follows";
  }
}

// A file another program holds open without sharing is busy, for reads and for removal.
TEST_F(Win32FileAccess, AFileHeldWithoutSharingIsBusy) {
  put(dir_ / "held", "data");
  // Share mode 0 refuses every further open while the handle lives, even from this same process,
  // so one process is enough to provoke the sharing violation.
  HANDLE h = ::CreateFileW((dir_ / "held").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto r = FileAccess::Real().ReadAll(dir_ / "held", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(ClassifyFileError(r.error()), FileErrorKind::kBusy) << r.error().Text();
  EXPECT_EQ(ClassifyFileError(FileAccess::Real().OpenRead(dir_ / "held").error()), FileErrorKind::kBusy);
  ::CloseHandle(h);
  // The same read succeeds once the handle is closed, which shows that the hold alone caused the
  // failure and that the contents were left as they were.
  auto again = FileAccess::Real().ReadAll(dir_ / "held", 100);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(std::string(again->begin(), again->end()), "data");
}

// A pipe or a device is refused at once, without waiting for a writer.
TEST_F(Win32FileAccess, PipesAndDevicesAreRefused) {
  const std::wstring name = L"\\\\.\\pipe\\tandril-fileerr-" + std::to_wstring(::GetCurrentProcessId());
  // The server end can only write, and nothing here ever writes to it. A client that opened the
  // pipe and read from it would wait for data, which is what the timed wait below detects.
  HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                     nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  for (const fs::path& p : {fs::path(name), fs::path(L"NUL")}) {
    // The read runs on its own thread so that the test can time it. The future must be ready
    // within ten seconds before get is called, because get itself would wait.
    auto read = std::async(std::launch::async, [&] { return FileAccess::Real().ReadAll(p, 100); });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "blocked on " << p;
    auto r = read.get();
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(ClassifyFileError(r.error()), FileErrorKind::kOther) << r.error().Text();
    // kOther also covers unrelated failures such as a full disk, so the text is checked to show
    // that the refusal came from the file's type.
    EXPECT_NE(r.error().Text().find("not a regular file"), std::string::npos) << r.error().Text();
  }
  ::CloseHandle(server);
}

// Modes without group and other bits create with the owner-only descriptor, read back as
// the system keeps it: Wine keeps no access list but the Unix mode it maps to, and makes up
// a list from that, unprotected.
TEST_F(Win32FileAccess, OwnerOnlyModesMakeOwnerOnlyFiles) {
  FileAccess& fa = FileAccess::Real();
  auto w = fa.CreateNew(dir_ / "secret", 0600);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_FALSE((*w)->Close());
  auto s = fa.CreateSpool(dir_ / "spooled", 0600);
  ASSERT_TRUE(s);
  ASSERT_FALSE((*s)->Publish(dir_ / "spooled"));
  // The spool object goes before the descriptors are read, so the checks see the file as it stays
  // after publishing.
  s->reset();
  // Neither level exists beforehand, and both are checked below: the parent made on the way needs
  // the same restriction as the innermost directory.
  ASSERT_FALSE(fa.MakeDirs(dir_ / "private" / "inner", 0700));
  auto open = fa.CreateNew(dir_ / "open", 0644);
  ASSERT_TRUE(open);
  // Finds out whether this system stores file access lists. Where it does not, the loop still
  // demands owner-only access but waives the protected flag, which blocks entries inherited from
  // the parent directory.
  const bool kept = testacl::KeepsFileDacls(dir_ / "probe");
  for (const fs::path& p : {dir_ / "secret", dir_ / "spooled", dir_ / "private", dir_ / "private" / "inner"}) {
    const testacl::Dacl d = testacl::ReadDacl(p);
    EXPECT_TRUE(testacl::OnlyOwnerAllowed(d)) << p << " " << d;
    EXPECT_TRUE(d.isProtected || !kept) << p << " " << d;
  }
  // The counterpart with mode 0644 must not pass as owner-only; otherwise the checks above could
  // succeed whatever mode was asked for.
  EXPECT_FALSE(testacl::OnlyOwnerAllowed(testacl::ReadDacl(dir_ / "open"))) << testacl::ReadDacl(dir_ / "open");
}

// Until it is published a spool is a hidden temporary file beside the name it is meant for.
TEST_F(Win32FileAccess, ASpoolIsHiddenUntilPublished) {
  auto s = FileAccess::Real().CreateSpool(dir_ / "x.bin", 0644);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_FALSE((*s)->Write(base::AsBytes(std::string("abc"))));
  std::vector<fs::path> there;
  for (const auto& e : fs::directory_iterator(dir_)) there.push_back(e.path());
  // The fixture's directory starts empty, so the single entry is the spool's temporary file and
  // the final name does not exist yet.
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].filename().native().rfind(L".x.bin.", 0), 0u) << there[0];
  EXPECT_NE(::GetFileAttributesW(there[0].c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  ASSERT_FALSE((*s)->Publish(dir_ / "x.bin"));
  EXPECT_FALSE(fs::exists(there[0]));
  // For a missing file the call returns a value with all bits set, so this check also fails if
  // publishing left no file under the final name.
  EXPECT_EQ(::GetFileAttributesW((dir_ / "x.bin").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(fs::file_size(dir_ / "x.bin"), 3u);
}

}  // namespace
}  // namespace platform
