#include "audio/jitter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int16_t> Frame(int16_t v, size_t n = 160) { return std::vector<int16_t>(n, v); }

int16_t PopFirst(voice::Jitter& j, bool* played = nullptr) {
  std::vector<int16_t> out(160, -1);
  bool p = j.Pop(out);
  if (played) *played = p;
  return out[0];
}

TEST(Jitter, StartsAfterMinDepthAndKeepsAtMostMaxDepth) {
  auto j = voice::NewJitter();
  for (int16_t i = 1; i <= 2; i++) {
    bool played = true;
    EXPECT_EQ(PopFirst(*j, &played), 0);
    EXPECT_FALSE(played);
    j->Push(Frame(i));
  }
  bool played = true;
  EXPECT_EQ(PopFirst(*j, &played), 0) << "two frames are not enough";
  EXPECT_FALSE(played);
  j->Push(Frame(3));
  EXPECT_EQ(PopFirst(*j, &played), 1);
  EXPECT_TRUE(played);
  auto s = j->Snapshot();
  EXPECT_EQ(s.Pushed, 3u);
  EXPECT_EQ(s.Popped, 1u);
  EXPECT_EQ(s.Underruns, 0u);

  auto k = voice::NewJitter();
  for (int16_t i = 1; i <= 11; i++) k->Push(Frame(i));
  EXPECT_EQ(k->Depth(), 10u);
  EXPECT_EQ(k->Snapshot().Dropped, 1u);
  EXPECT_EQ(PopFirst(*k), 2) << "the oldest frame is the one dropped";
}

TEST(Jitter, UnderrunPlaysOneFadedFrameThenSilence) {
  auto j = voice::NewJitter();
  std::vector<int16_t> last(160);
  for (size_t i = 0; i < last.size(); i++) last[i] = int16_t(1000 + i);
  j->Push(Frame(5));
  j->Push(Frame(6));
  j->Push(last);
  EXPECT_EQ(PopFirst(*j), 5);
  EXPECT_EQ(PopFirst(*j), 6);
  std::vector<int16_t> out(160);
  EXPECT_TRUE(j->Pop(out));
  EXPECT_EQ(out, last);

  bool played = true;
  std::vector<int16_t> faded(160, -1);
  played = j->Pop(faded);
  EXPECT_FALSE(played);
  EXPECT_EQ(j->Snapshot().Underruns, 1u);
  for (int64_t i = 0; i < 160; i++) ASSERT_EQ(faded[i], int16_t((1000 + i) * (160 - i) / 160 / 2)) << i;
  EXPECT_EQ(faded[0], 500) << "the fade starts at half the first sample";

  // Buffering again: silence, and no further underruns counted.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(PopFirst(*j, &played), 0);
    EXPECT_FALSE(played);
    if (i < 2) j->Push(Frame(int16_t(20 + i)));
  }
  EXPECT_EQ(j->Snapshot().Underruns, 1u);
  j->Push(Frame(22));
  EXPECT_EQ(PopFirst(*j), 20);
}

TEST(Jitter, FramesOfOtherSizes) {
  auto j = voice::NewJitter(1, 10);
  j->Push(Frame(9, 100));
  std::vector<int16_t> out(160, -1);
  EXPECT_TRUE(j->Pop(out));
  EXPECT_EQ(out[99], 9);
  EXPECT_EQ(out[100], 0) << "the rest of the output is silence";
  // Concealment of a short frame fades over its own length.
  std::vector<int16_t> conceal(160, -1);
  EXPECT_FALSE(j->Pop(conceal));
  EXPECT_EQ(conceal[0], 4);
  EXPECT_EQ(conceal[100], 0);

  j->Push(Frame(3, 300));
  std::vector<int16_t> small(160);
  EXPECT_TRUE(j->Pop(small));
  EXPECT_EQ(small[159], 3);
}

}  // namespace
