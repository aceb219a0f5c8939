/*
 * Checks how a file that another program holds open is read again after a pause, and which
 * failures end the attempt at once. Reads run on a second thread while the test moves a fake
 * clock, so seconds of waiting cost almost no real time. The fake file access shares that clock
 * and counts reads per path, which lets tests compare both the number of attempts and the time
 * spent. One test uses the real file system and clock.
 */
#include "client/media/fileread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "client/core/i18n.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;

class ReadRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fileread-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "doc.txt";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // anything reads it.
    std::ofstream(file_) << "content";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs readFileRetry on a task, moving the fake clock on whenever it pauses.
  base::Result<base::Bytes> read(const base::Context& ctx = base::Context()) {
    auto f = std::async(std::launch::async, [&] { return readFileRetry(ctx, file_, clock_, files_); });
    // Time moves only when the reader is waiting on the clock, so the elapsed fake time matches
    // its pauses. The 20 ms limit returns control to the loop when the reader finishes without
    // pausing.
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      if (clock_.BlockUntil(1, std::chrono::milliseconds(20))) clock_.Advance(kReadRetryPause);
    return f.get();
  }

  // Has to stay ahead of files_, which is constructed from it.
  base::FakeClock clock_;
  platform::FakeFileAccess files_{clock_};
  fs::path dir_, file_;
};

TEST_F(ReadRetryTest, ReadsAtOnce) {
  auto r = read();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(r->begin(), r->end()), "content");
  EXPECT_EQ(files_.Reads(file_), 1);
}

TEST_F(ReadRetryTest, FileBusyForOneSecondIsReadOnTheThirdAttempt) {
  const base::TimePoint start = clock_.Now();
  files_.HoldBusy(file_, start + base::seconds(1));
  auto r = read();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(files_.Reads(file_), 3);
  // The hold ends at its time stamp: the read made at exactly one second already succeeds.
  EXPECT_EQ(clock_.Now() - start, base::seconds(1));
}

TEST_F(ReadRetryTest, FileBusyLongerGivesUpAfterFourReads) {
  const base::TimePoint start = clock_.Now();
  files_.HoldBusy(file_, start + base::seconds(60));
  auto r = read();
  ASSERT_FALSE(r);
  EXPECT_EQ(files_.Reads(file_), 4);
  // The hold lasts 60 s, but the reader gives up after 2 s of fake time.
  EXPECT_EQ(clock_.Now() - start, base::seconds(2));
  EXPECT_EQ(fileReadFailMsg("doc.txt", r.error()), Tf("engine.filebusy", "doc.txt"));
}

TEST_F(ReadRetryTest, OtherErrorsReturnAtOnce) {
  files_.Deny(file_);
  auto denied = read();
  ASSERT_FALSE(denied);
  EXPECT_EQ(files_.Reads(file_), 1);
  EXPECT_EQ(fileReadFailMsg("doc.txt", denied.error()), Tf("engine.filenoperm", "doc.txt"));

  // read() takes its path from file_, so this points it at a file that was never made.
  file_ = dir_ / "gone.txt";
  auto missing = read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(files_.Reads(file_), 1);
  EXPECT_EQ(fileReadFailMsg("gone.txt", missing.error()), Tf("engine.filereadfail", missing.error(), "gone.txt"));
  EXPECT_NE(missing.error().Text().find("gone.txt"), std::string::npos);
}

TEST_F(ReadRetryTest, EndOfContextStopsThePause) {
  files_.HoldBusy(file_, clock_.Now() + base::seconds(60));
  base::Context ctx = base::Context::WithCancel(base::Context());
  // The read() helper would move the clock; here it stands still, so only the cancellation can end
  // the pause.
  auto f = std::async(std::launch::async, [&] { return readFileRetry(ctx, file_, clock_, files_); });
  // Waits until the first read has failed and its pause has begun; cancelling earlier would test
  // something else.
  ASSERT_TRUE(clock_.BlockUntil(1));
  ctx.Cancel();
  auto r = f.get();
  ASSERT_FALSE(r);
  // The caller gets the error of the last read, not one about the cancelled context.
  EXPECT_EQ(platform::ClassifyFileError(r.error()), platform::FileErrorKind::kBusy);
  EXPECT_EQ(files_.Reads(file_), 1);
}

TEST(ReadRetry, RealFileSystem) {
  const fs::path p = fs::temp_directory_path() / ("fileread-real-" + std::to_string(::getpid()));
  std::ofstream(p) << "abc";
  auto r = readFileRetry(base::Context(), p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  // The last argument limits the size: three bytes against a limit of two is refused.
  EXPECT_FALSE(readFileRetry(base::Context(), p, base::Clock::Real(), platform::FileAccess::Real(), 2));
  fs::remove(p);
}

}  // namespace
}  // namespace tandril
