#include "client/engine/loopguard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"

namespace tandril {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

Digest digestOf(int i) {
  std::string s = "item " + std::to_string(i);
  return payloadDigest(KindImage, base::AsBytes(s));
}

TEST(Digests, FilePayloadsLeaveTheNameOut) {
  base::Bytes content = {1, 2, 3, 4};
  auto a = EncodeFilePayload("a.txt", content);
  auto b = EncodeFilePayload("other name.txt", content);
  EXPECT_EQ(contentDigest(KindFile, *a), contentDigest(KindFile, *b));
  EXPECT_EQ(contentDigest(KindFile, *a), payloadDigest(KindFile, content));
  // As a batch file the whole payload counts, so another relative path is another item.
  EXPECT_NE(payloadDigest(KindFile, *a), payloadDigest(KindFile, *b));
  // The kind byte is part of the digest.
  EXPECT_NE(payloadDigest(KindImage, content), payloadDigest(KindFile, content));
  // SHA-256 over the kind byte followed by the data.
  base::Bytes joined = {KindImage, 1, 2, 3, 4};
  base::Bytes sum = base::Sha256Sum(joined);
  Digest want;
  std::copy(sum.begin(), sum.end(), want.begin());
  EXPECT_EQ(payloadDigest(KindImage, content), want);
  // A malformed file payload (shorter than its name length says) is digested whole.
  base::Bytes bad = {0, 9, 'a'};
  EXPECT_EQ(contentDigest(KindFile, bad), payloadDigest(KindFile, bad));
  EXPECT_EQ(contentDigest(KindImage, *a), payloadDigest(KindImage, *a));
  // The length each digest covers after its kind byte.
  EXPECT_EQ(contentDigestBytes(KindFile, *a), 4);
  EXPECT_EQ(contentDigestBytes(KindFile, bad), 3);
  EXPECT_EQ(contentDigestBytes(KindImage, *a), int64_t(a->size()));
}

TEST(HashLog, CountsRepeatsWithinTheWindow) {
  base::FakeClock clock;
  hashLog log(clock);
  Digest d = digestOf(1);
  EXPECT_FALSE(log.seen(d));
  EXPECT_EQ(log.bump(d), 1);
  clock.Advance(seconds(170));
  EXPECT_EQ(log.bump(d), 2);  // each bump restarts the window
  clock.Advance(seconds(180));
  EXPECT_TRUE(log.seen(d));
  EXPECT_EQ(log.bump(d), 3);
  clock.Advance(seconds(181));
  EXPECT_FALSE(log.seen(d));
  EXPECT_EQ(log.bump(d), 1);
}

// Whether any live entry bumped often enough may cover a length: one of that length, or
// one whose length is not known; an expired entry no longer counts.
TEST(HashLog, TellsWhetherAnEntryMayCoverALength) {
  base::FakeClock clock;
  hashLog log(clock);
  EXPECT_FALSE(log.mayHold(10, 1));
  log.bump(digestOf(1), 10);
  log.bump(digestOf(1), 10);
  log.bump(digestOf(2), 20);
  struct row {
    int64_t bytes;
    int minCount;
    bool want;
  };
  for (const row& r : {row{10, 1, true}, row{10, 2, true}, row{10, 3, false}, row{20, 1, true}, row{20, 2, false},
                       row{11, 1, false}})
    EXPECT_EQ(log.mayHold(r.bytes, r.minCount), r.want) << r.bytes << " " << r.minCount;
  log.bump(digestOf(3));  // no length: it may be any
  EXPECT_TRUE(log.mayHold(11, 1));
  EXPECT_FALSE(log.mayHold(11, 2));
  // A bump without the length makes a known one unknown.
  log.bump(digestOf(2));
  EXPECT_TRUE(log.mayHold(12, 2));
  clock.Advance(seconds(181));
  EXPECT_FALSE(log.mayHold(10, 1));
  EXPECT_FALSE(log.mayHold(11, 1));
}

// A held length counts as on record until it is released, and a wait for it ends then;
// other lengths do not wait.
TEST(HashLog, AHeldLengthIsOnRecordUntilReleased) {
  base::FakeClock clock;
  hashLog log(clock);
  log.hold(30);
  EXPECT_TRUE(log.mayHold(30, 4));
  EXPECT_FALSE(log.mayHold(31, 1));
  log.awaitReleased(31);
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    log.awaitReleased(30);
    waited = true;
  });
  log.bump(digestOf(9), 30);
  log.release(30);
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(log.seen(digestOf(9)));
  EXPECT_FALSE(log.mayHold(30, 2));
}

// A wait for a held length ends with its context: a stop never hangs on a receipt whose
// digest is never put on record.
TEST(HashLog, AWaitForAHeldLengthEndsWithItsContext) {
  base::FakeClock clock;
  hashLog log(clock);
  log.hold(40);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> released{true};
  std::thread waiter([&] { released = log.awaitReleased(40, ctx); });
  ctx.Cancel();
  waiter.join();
  EXPECT_FALSE(released);
  EXPECT_TRUE(log.mayHold(40, 1000)) << "still held";
  EXPECT_TRUE(log.awaitReleased(41, ctx)) << "a length not held does not wait, whatever the context";
}

TEST(HashLog, KeepsAtMost128Entries) {
  base::FakeClock clock;
  hashLog log(clock);
  for (int i = 0; i < 128; i++) log.bump(digestOf(i));
  EXPECT_EQ(log.bump(digestOf(0)), 1);  // the oldest goes first, even when it is the one bumped
  EXPECT_TRUE(log.seen(digestOf(0)));
  EXPECT_EQ(log.bump(digestOf(1000)), 1);
  EXPECT_FALSE(log.seen(digestOf(1)));  // now the oldest
  for (int i = 2; i < 128; i++) EXPECT_TRUE(log.seen(digestOf(i))) << i;
}

class RecvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("recvfiles-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  base::FakeClock clock;
  fs::path dir;
};

TEST_F(RecvFiles, RemembersWhileTheFileIsUnchanged) {
  recvFileLog m(clock);
  fs::path p = write("a.txt", "hello");
  Digest d = digestOf(1);
  EXPECT_FALSE(m.recent(d));
  m.remember(p, d);
  ASSERT_TRUE(m.recent(d));
  EXPECT_EQ(*m.recent(d), p);
  clock.Advance(seconds(180));
  EXPECT_TRUE(m.recent(d));
  clock.Advance(seconds(1));
  EXPECT_FALSE(m.recent(d));
}

TEST_F(RecvFiles, ForgetsAFileThatWasRemovedOrEdited) {
  recvFileLog m(clock);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"other size", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "!"; }},
      {"same size, other time",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << "HELLO";
         fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = write("f" + std::to_string(i) + ".txt", "hello");
    Digest d = digestOf(i++);
    m.remember(p, d);
    c.change(p);
    EXPECT_FALSE(m.recent(d));
    // The record is gone, not only hidden.
    if (!fs::exists(p)) write(p.filename().string(), "hello");
    EXPECT_FALSE(m.recent(d));
  }
}

TEST_F(RecvFiles, KeepsAtMost128Records) {
  recvFileLog m(clock);
  fs::path p = write("same.bin", "x");
  for (int i = 0; i < 129; i++) m.remember(p, digestOf(i));
  int kept = 0;
  for (int i = 0; i < 129; i++) kept += m.recent(digestOf(i)).has_value();
  EXPECT_EQ(kept, 128);
  EXPECT_TRUE(m.recent(digestOf(128)));  // the newest is always kept
}

}  // namespace
}  // namespace tandril
