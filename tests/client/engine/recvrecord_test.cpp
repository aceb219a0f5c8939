// The record of transfers finished here: what it remembers, for how long, and its file.
#include "client/engine/recvrecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace tandril {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own directory, named after the process and the test, so that runs side by
// side don't share a file.
class RecvRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("recvrecord-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "received-ids";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_, file_;
  // The record is told the time on each call, so tests reach any age by adding to this fixed
  // start.
  const base::WallTime t0_ = base::WallTime(std::chrono::seconds(1800000000));
};

TEST_F(RecvRecordTest, RemembersForADayAcrossRestarts) {
  {
    recvRecord r;
    ASSERT_FALSE(r.Open(file_, t0_)) << "no file yet: empty";
    EXPECT_FALSE(r.seen(7, t0_));
    ASSERT_FALSE(r.note(7, t0_));
    ASSERT_FALSE(r.note(0xFEDCBA9876543210, t0_ + 1h));
    EXPECT_TRUE(r.seen(7, t0_ + 1min));
    EXPECT_FALSE(r.seen(8, t0_ + 1min));
  }
  // Another run reads what the first wrote.
  recvRecord again;
  ASSERT_FALSE(again.Open(file_, t0_ + 2h));
  // Id 7 was noted at t0_ and the other an hour later, so they run out an hour apart. The limit
  // itself still counts as kept; one second more does not.
  struct Case {
    uint64_t id;
    base::Duration after;
    bool seen;
  } cases[] = {
      {7, 2h, true},
      {0xFEDCBA9876543210, 2h, true},
      {7, kFinishedKeep, true},
      {7, kFinishedKeep + 1s, false},
      {0xFEDCBA9876543210, kFinishedKeep + 1s, true},
      {0xFEDCBA9876543210, kFinishedKeep + 1h + 1s, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(again.seen(c.id, t0_ + c.after), c.seen)
        << c.id << " after " << std::chrono::duration_cast<std::chrono::seconds>(c.after).count() << " s";
  // Written whole through a temporary name: nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
#ifndef _WIN32
  // Only the owner may read or write the file. The mask leaves the nine access bits and drops
  // special ones such as set-uid.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(RecvRecordTest, HoldsAtMostItsLimitOldestFirst) {
  recvRecord r;  // in memory
  // All ids get the same time, so the order in which they were noted decides who leaves: the one
  // id over the limit pushes out id 1.
  for (uint64_t id = 1; id <= kMaxFinished + 1; id++) ASSERT_FALSE(r.note(id, t0_));
  EXPECT_FALSE(r.seen(1, t0_));
  EXPECT_TRUE(r.seen(2, t0_));
  EXPECT_TRUE(r.seen(kMaxFinished + 1, t0_));
}

// A damaged file is kept aside and the record starts empty; it is never read as ids.
TEST_F(RecvRecordTest, ADamagedFileIsKeptAside) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"another format", "{\"ids\":[1,2]}"},
      {"a line that does not read", "tandril received ids 1\n0000000000000007 1800000000\nnot an id\n"},
      {"a line too long", "tandril received ids 1\n" + std::string(100, '0') + "\n"},
      {"too large", "tandril received ids 1\n" + std::string(kMaxFinished * 40, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file_, std::ios::binary) << c.text;
    recvRecord r;
    base::Error e = r.Open(file_, t0_);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("kept as .bad"), std::string::npos) << e.Text();
    EXPECT_EQ(read(fs::path(file_).concat(".bad")), c.text);
    // One case holds a well-formed line for id 7 before the broken one. Even that line must not
    // count, so a file is taken whole or not at all.
    EXPECT_FALSE(r.seen(7, t0_));
    // The record stays usable after the failed Open, and this note writes a new file under the
    // original name.
    ASSERT_FALSE(r.note(9, t0_));
    EXPECT_EQ(read(file_).rfind("tandril received ids 1\n", 0), 0u);
    // Removed so that the next case can't pass on the copy kept by this one.
    fs::remove(fs::path(file_).concat(".bad"));
  }
}

}  // namespace
}  // namespace tandril
