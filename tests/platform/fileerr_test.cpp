/*
 * Tests file reading, creation and error classification on the real file system, and on a fake
 * that works on the same real files but adds trouble by path: busy until a time on a fake clock,
 * denied, or a full disk. Each fixture test works in its own temporary folder. Mind the two senses
 * of truth here: reads and creates return a result that is true on success, while Write, Close,
 * Remove, MakeDirs and Publish return an error that is true on failure. ClassifyFileError turns
 * either side's errors into the kinds that the tests compare.
 */
#include "platform/fileerr.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <process.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <utility>
#include <vector>

#include "base/pathutf8.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests apart when several run at once; the folder is
    // cleared first in case an earlier process with the same id left one behind.
    dir_ = fs::temp_directory_path() / base::PathFromUTF8("fileerr-" + std::to_string(::getpid()) + "-" +
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner's rights back first, since a folder without them cannot be emptied. Errors
    // are ignored so that cleanup does not fail a test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // The temporary stream closes at the end of the statement, so the content is in the file when
  // put returns.
  void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  fs::path dir_;
};

TEST(FileErrors, ErrnoClasses) {
  struct Case {
    int errnum;
    FileErrorKind kind;
  } cases[] = {
      {EBUSY, FileErrorKind::kBusy},       {ETXTBSY, FileErrorKind::kBusy},
      {EACCES, FileErrorKind::kPermission}, {EPERM, FileErrorKind::kPermission},
      {ENOENT, FileErrorKind::kNotFound},  {EEXIST, FileErrorKind::kExists},
      {EIO, FileErrorKind::kOther},        {EPIPE, FileErrorKind::kOther},
  };
  for (const auto& c : cases) {
    base::Error e = FileErrorFromErrno("open", "/x/y", c.errnum);
    EXPECT_EQ(ClassifyFileError(e), c.kind) << e.Text();
    // rfind with position 0 tests for a prefix: the message must begin with the operation and the
    // path.
    EXPECT_EQ(e.Text().rfind("open /x/y: ", 0), 0u) << e.Text();
  }
  EXPECT_EQ(ClassifyFileError(BusyFileError("open", "/x")), FileErrorKind::kBusy);
  EXPECT_EQ(ClassifyFileError(base::Error()), FileErrorKind::kNone);
  // Wrapping an error with more context must keep its class, so callers can still classify it
  // after it has passed through several layers.
  EXPECT_EQ(ClassifyFileError(base::Error::Wrapf("send", FileErrorFromErrno("open", "/x", EACCES))),
            FileErrorKind::kPermission);
}

TEST_F(FileAccessTest, ReadAllReportsWhyItFailed) {
  FileAccess& fa = FileAccess::Real();
  put(dir_ / "a", "hello");
  auto r = fa.ReadAll(dir_ / "a", 100);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(r->begin(), r->end()), "hello");
  // The limit is inclusive: "hello" has five bytes, so 4 refuses it and 5 accepts it. An oversized
  // file is an error, not a shortened result.
  EXPECT_FALSE(fa.ReadAll(dir_ / "a", 4)) << "longer than the limit";
  EXPECT_TRUE(fa.ReadAll(dir_ / "a", 5));
  EXPECT_EQ(ClassifyFileError(fa.ReadAll(dir_ / "missing", 100).error()), FileErrorKind::kNotFound);
  EXPECT_EQ(ClassifyFileError(fa.ReadAll(dir_, 100).error()), FileErrorKind::kOther);
#ifndef _WIN32  // a mode: on Windows, an access list (fileerr_windows_test.cpp)
  // Root reads files whatever their mode, so the refusal can be seen by ordinary users alone.
  if (::geteuid() != 0) {
    put(dir_ / "secret", "x");
    fs::permissions(dir_ / "secret", fs::perms::none);
    EXPECT_EQ(ClassifyFileError(fa.ReadAll(dir_ / "secret", 100).error()), FileErrorKind::kPermission);
  }
#endif
}

// The file lands behind the prefix in one buffer; the limit counts the file's bytes only,
// and a file longer than its size said (as /proc files are) is still read whole.
TEST_F(FileAccessTest, ReadAllAfterPutsTheFileBehindThePrefix) {
  base::FakeClock clock;
  FakeFileAccess fake(clock);
  put(dir_ / "a", "hello");
  // The explicit length is needed because the text starts with a NUL byte, at which a plain C
  // string would end.
  const std::string prefix("\0\3abc", 5);
  for (FileAccess* fa : {&FileAccess::Real(), static_cast<FileAccess*>(&fake)}) {
    // The result holds ten bytes, five of prefix and five of file, yet a limit of 5 is enough.
    auto r = fa->ReadAllAfter(base::AsBytes(prefix), dir_ / "a", 5);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(std::string(r->begin(), r->end()), prefix + "hello");
    EXPECT_FALSE(fa->ReadAllAfter(base::AsBytes(prefix), dir_ / "a", 4)) << "longer than the limit";
  }
  // The fake counts attempts, not successes: one read worked and one was refused for its length.
  EXPECT_EQ(fake.Reads(dir_ / "a"), 2);
#ifndef _WIN32  // /proc
  // Files in /proc report a size of 0, so a reader that trusted the size would return the prefix
  // alone.
  auto grown = FileAccess::Real().ReadAllAfter(base::AsBytes(prefix), "/proc/self/status", 1 << 20);
  ASSERT_TRUE(grown) << grown.error().Text();
  const std::string text(grown->begin(), grown->end());
  EXPECT_EQ(text.rfind(prefix + "Name:", 0), 0u) << text.substr(0, 40);
  EXPECT_NE(text.find("VmRSS:"), std::string::npos);
#endif
}

// A followed read tells each piece in place in the buffer it returns; one whose buffer
// moves or goes away says so first, from the real file system and the fake alike.
TEST_F(FileAccessTest, AFollowedReadTellsItsPiecesAndItsEnd) {
  // Nine MiB plus five bytes makes the file long enough for several pieces and leaves an uneven
  // end.
  const std::string big((size_t(9) << 20) + 5, 'x');
  put(dir_ / "big", big);
  std::vector<std::pair<const uint8_t*, size_t>> told;
  // The callback receives the start of the buffer and the total filled so far, not the newest
  // piece by itself.
  const auto follow = [&](const uint8_t* b, size_t n) { told.emplace_back(b, n); };
  auto r = FileAccess::Real().ReadAllAfter(base::AsBytes("ab"), dir_ / "big", size_t(16) << 20, follow);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), big.size() + 2);
  ASSERT_GE(told.size(), 3u) << "read in pieces";
  for (size_t i = 0; i < told.size(); i++) {
    // Equal addresses show that the buffer stayed put during the read and was handed to the caller
    // without a copy, so work done on earlier pieces still points at valid bytes.
    EXPECT_EQ(told[i].first, r->data()) << i;
    if (i) {
      EXPECT_GT(told[i].second, told[i - 1].second) << i;
    }
  }
  // The count includes the prefix: 9437189 bytes of file plus 2 give 9437191.
  EXPECT_EQ(told.back().second, r->size());

#ifndef _WIN32
  // A file longer than its size said (as /proc files are) moves to a larger buffer, told
  // before it moves.
  told.clear();
  auto grown = FileAccess::Real().ReadAllAfter({}, "/proc/self/status", 1 << 20, follow);
  ASSERT_TRUE(grown) << grown.error().Text();
  ASSERT_GE(told.size(), 2u);
  // A null pointer with length 0 is the notice that the earlier address is about to become
  // invalid. A follower must drop its pointers then and start again from the next call.
  EXPECT_NE(std::find(told.begin(), told.end(), std::pair<const uint8_t*, size_t>{nullptr, 0}), told.end());
  EXPECT_EQ(told.back(), (std::pair<const uint8_t*, size_t>{grown->data(), grown->size()}));
#endif

  base::FakeClock clock;
  FakeFileAccess fake(clock);
  fake.Deny(dir_ / "big");
  for (FileAccess* fa : {&FileAccess::Real(), static_cast<FileAccess*>(&fake)}) {
    told.clear();
    // The two fail for different reasons, the fake by denial and the real one by a missing file,
    // but the follower must see the same thing: a single null notice and no data.
    const fs::path p = fa == &fake ? dir_ / "big" : dir_ / "missing";
    EXPECT_FALSE(fa->ReadAllAfter({}, p, 100, follow));
    EXPECT_EQ(told, (std::vector<std::pair<const uint8_t*, size_t>>{{nullptr, 0}}));
  }
}

#ifndef _WIN32  // a POSIX fifo: on Windows a pipe server (fileerr_windows_test.cpp)
TEST_F(FileAccessTest, ReadAllRefusesANamedPipeWithoutWaitingForAWriter) {
  const fs::path pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  fs::create_symlink(pipe, dir_ / "link");
  for (const fs::path& p : {pipe, dir_ / "link"}) {
    // Opening a pipe for reading normally waits for a writer, so the read runs on another thread
    // where a hang can be timed out. The link is tried too, because its target is what must be
    // judged.
    auto read = std::async(std::launch::async, [&] { return FileAccess::Real().ReadAll(p, 100); });
    // The future from std::async waits in its destructor, so leaving the test with the read still
    // stuck would hang it for good. Opening the write end releases the reader; with O_NONBLOCK
    // that open fails rather than waits if no reader is there.
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the stuck open finish so the test can end.
      const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      FAIL() << "ReadAll blocked on a named pipe";
    }
    auto r = read.get();
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(ClassifyFileError(r.error()), FileErrorKind::kOther) << r.error().Text();
    EXPECT_NE(r.error().Text().find("not a regular file"), std::string::npos) << r.error().Text();
  }
}
#endif

TEST_F(FileAccessTest, CreateNewNeverTouchesAnExistingName) {
  FileAccess& fa = FileAccess::Real();
  put(dir_ / "taken", "old");
  auto w = fa.CreateNew(dir_ / "taken", 0644);
  ASSERT_FALSE(w);
  EXPECT_EQ(ClassifyFileError(w.error()), FileErrorKind::kExists);
  std::error_code linked;
  // The link points at a name that does not exist. Creating through it would make "nowhere", so
  // the link itself has to count as the taken name.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link", linked);  // on Windows a privilege
  if (!linked) {
    EXPECT_EQ(ClassifyFileError(fa.CreateNew(dir_ / "link", 0644).error()), FileErrorKind::kExists);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
  std::ifstream in(dir_ / "taken");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "old");

  auto n = fa.CreateNew(dir_ / "new", 0644);
  ASSERT_TRUE(n);
  const std::string data = "abc";
  EXPECT_FALSE((*n)->Write(base::AsBytes(data)));
  EXPECT_FALSE((*n)->Close());
  EXPECT_EQ(fs::file_size(dir_ / "new"), 3u);
  EXPECT_FALSE(fa.Remove(dir_ / "new"));
  // The second removal proves that the first one took the file away, and that a missing file is
  // reported rather than ignored.
  EXPECT_EQ(ClassifyFileError(fa.Remove(dir_ / "new")), FileErrorKind::kNotFound);
}

TEST_F(FileAccessTest, MakeDirs) {
  FileAccess& fa = FileAccess::Real();
  EXPECT_FALSE(fa.MakeDirs(dir_ / "a" / "b" / "c", 0755));
  EXPECT_TRUE(fa.IsDir(dir_ / "a" / "b" / "c"));
  EXPECT_FALSE(fa.MakeDirs(dir_ / "a" / "b", 0755)) << "existing folder";
  put(dir_ / "file", "x");
  EXPECT_TRUE(fa.MakeDirs(dir_ / "file" / "sub", 0755));
  EXPECT_FALSE(fa.IsDir(dir_ / "file"));
}

// Only "nothing has that name" is false; a name that cannot be checked is an error, not a
// name taken.
TEST_F(FileAccessTest, ExistsTellsAFreeNameFromOneThatCannotBeChecked) {
  FileAccess& fa = FileAccess::Real();
  put(dir_ / "file", "x");
  fs::create_directories(dir_ / "folder");
  std::string deep;
  // Gives 4200 characters, above Linux's path limit of 4096, from components of one letter, so the
  // total length alone is at fault. The 300-letter name in the table breaks the limit of 255 for
  // one component instead.
  for (int i = 0; i < 2100; i++) deep += "a/";
  // A path below a plain file counts as free, not as an error, since nothing can have that name.
  struct Case {
    const char* what;
    fs::path path;
    int want;  // 1 exists, 0 free, -1 an error
  } cases[] = {
      {"a file", dir_ / "file", 1},
      {"a folder", dir_ / "folder", 1},
      {"nothing", dir_ / "missing", 0},
      {"below a missing folder", dir_ / "missing" / "x", 0},
#ifndef _WIN32
      {"below a file", dir_ / "file" / "x", 0},
      {"a name too long", dir_ / std::string(300, 'n'), -1},
      {"a path too long", dir_ / deep, -1},
#endif
  };
#ifndef _WIN32
  // The link's target is missing but its own name is in use, so Exists must look at the link
  // without following it.
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_TRUE(fa.Exists(dir_ / "dangling").value()) << "a dangling link";
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = fa.Exists(c.path);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text().rfind("check ", 0), 0u);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want == 1);
    }
  }
#ifndef _WIN32
  if (::geteuid() != 0) {
    fs::permissions(dir_ / "folder", fs::perms::none);
    auto denied = fa.Exists(dir_ / "folder" / "x");
    // Restored before the assertions, because a failed one returns at once and TearDown gives
    // rights back to dir_ alone, not to this subfolder.
    fs::permissions(dir_ / "folder", fs::perms::owner_all);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(ClassifyFileError(denied.error()), FileErrorKind::kPermission);
  }
#endif
}

TEST_F(FileAccessTest, FakeHoldsBusyDeniesAndFailsWrites) {
  base::FakeClock clock;
  FakeFileAccess fa(clock);
  put(dir_ / "f", "data");
  fa.HoldBusy(dir_ / "f", clock.Now() + base::seconds(1));
  EXPECT_EQ(ClassifyFileError(fa.ReadAll(dir_ / "f", 100).error()), FileErrorKind::kBusy);
  // Moves the clock exactly to the end of the hold: at that instant the file is already free.
  clock.Advance(base::seconds(1));
  EXPECT_TRUE(fa.ReadAll(dir_ / "f", 100));
  // The busy attempt counts as a read too.
  EXPECT_EQ(fa.Reads(dir_ / "f"), 2);

  fa.Deny(dir_ / "f");
  EXPECT_EQ(ClassifyFileError(fa.ReadAll(dir_ / "f", 100).error()), FileErrorKind::kPermission);

  // Two of the four bytes fit. The write reports an error, yet the partial file stays on disk with
  // those two bytes.
  fa.FailWritesAfter(dir_ / "g", 2);
  auto w = fa.CreateNew(dir_ / "g", 0644);
  ASSERT_TRUE(w);
  EXPECT_TRUE((*w)->Write(base::AsBytes(std::string("abcd"))));
  (*w)->Close();
  EXPECT_EQ(fs::file_size(dir_ / "g"), 2u);
}

// A spool shows under no name until it is published, never replaces a file, and leaves
// nothing behind when dropped; the fake's full disk reaches spools meant for its path.
TEST_F(FileAccessTest, SpoolsAreNamedOnlyWhenPublished) {
  FileAccess& fa = FileAccess::Real();
  // Counts folders as well as files, at any depth and under any name, hidden ones included.
  const auto entries = [&] { return std::distance(fs::recursive_directory_iterator(dir_), {}); };
  // Where a spool cannot be unnamed, it has a hidden temporary name (a leading dot).
  const auto named = [&] {
    return std::count_if(fs::recursive_directory_iterator(dir_), {},
                         [](const fs::directory_entry& e) { return e.path().filename().native()[0] != '.'; });
  };
  const auto bytes = [](const std::string& s) { return base::AsBytes(s); };
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    auto s = fa.CreateSpool(dir_ / "sub" / "x.bin", 0644);  // its folder does not exist yet
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_FALSE((*s)->Write(bytes("hello ")));
    EXPECT_FALSE((*s)->Write(bytes("world")));
    EXPECT_EQ(named(), 0);
  }
  // Zero also means that the folder "sub" was not left behind by the spool meant for it.
  EXPECT_EQ(entries(), 0) << "dropped unpublished";

  put(dir_ / "taken.bin", "old");
  auto s = fa.CreateSpool(dir_ / "taken.bin", 0644);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->Write(bytes("new")));
  // A refused Publish leaves the spool and its data intact, so the caller can try again under
  // another name, as happens below with "taken (2).bin".
  EXPECT_EQ(ClassifyFileError((*s)->Publish(dir_ / "taken.bin")), FileErrorKind::kExists);
  EXPECT_EQ(read(dir_ / "taken.bin"), "old");
  ASSERT_FALSE(fa.MakeDirs(dir_ / "sub", 0755));
  EXPECT_FALSE((*s)->Publish(dir_ / "sub" / "taken (2).bin"));
  EXPECT_EQ(read(dir_ / "sub" / "taken (2).bin"), "new");
  // The three are taken.bin, the folder sub and the published file in it.
  EXPECT_EQ(entries(), 3) << "nothing left under a temporary name";
  EXPECT_TRUE((*s)->Publish(dir_ / "again.bin")) << "published once";
  // Dropping a spool removes its data while unpublished; after publishing, the file must outlive
  // it.
  s->reset();
  EXPECT_EQ(read(dir_ / "sub" / "taken (2).bin"), "new");

  base::FakeClock clock;
  FakeFileAccess fake(clock);
  // The limit is set for the path given to CreateSpool, although nothing has that name yet. Six
  // bytes against a limit of 4 fail, and the message must name the intended file, not a temporary
  // one.
  fake.FailWritesAfter(dir_ / "full.bin", 4);
  auto f = fake.CreateSpool(dir_ / "full.bin", 0644);
  ASSERT_TRUE(f);
  base::Error err = (*f)->Write(bytes("abcdef"));
  EXPECT_NE(err.Text().find("No space left"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("full.bin"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace platform
