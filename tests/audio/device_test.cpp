// Frames out of and into audio devices, whatever amounts the library moves at a time.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "audio/device.h"

namespace {

// Samples as the bytes a device would move, low byte first: -2 becomes FE FF. The cast to unsigned
// keeps the sign out of the shift.
std::vector<uint8_t> le(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> b;
  for (int16_t s : samples) {
    b.push_back(uint8_t(uint16_t(s) & 0xff));
    b.push_back(uint8_t(uint16_t(s) >> 8));
  }
  return b;
}

// Each sample is one more than the last, so a lost, repeated or swapped sample shows when
// compared.
std::vector<int16_t> ramp(size_t n, int16_t from = 0) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Collects what a chunker delivers. The callback holds a pointer to this object, which must stay
// in place while the chunker can call it. Each frame is copied, since a span owns no samples.
struct Captured {
  std::vector<std::vector<int16_t>> frames;
  voice::OnFrame fn() {
    return [this](std::span<const int16_t> f) { frames.emplace_back(f.begin(), f.end()); };
  }
  std::vector<int16_t> all() const {
    std::vector<int16_t> v;
    for (const auto& f : frames) v.insert(v.end(), f.begin(), f.end());
    return v;
  }
};

TEST(FrameChunker, WholeFramesInCaptureOrderWhateverTheCallbackSize) {
  struct Case {
    const char* name;
    std::vector<size_t> callbacks;  // samples per callback
    size_t frames, waiting;
  } cases[] = {
      {"one frame in one call", {160}, 1, 0},
      {"four quarter calls", {50, 50, 50, 50}, 1, 40},
      {"two frames and a half", {400}, 2, 80},
      {"four frames at once", {640}, 4, 0},
      {"six frames at once", {960}, 6, 0},
      {"a long call after a partial one", {100, 1000}, 6, 140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Captured got;
    voice::frameChunker ch(160, got.fn());
    size_t total = 0;
    for (size_t n : c.callbacks) {
      // The ramp goes on where the last call stopped, so the calls together form one run. With 100
      // and then 1000 samples, the second starts at 100; the 1100 make 6 frames and leave 140.
      auto b = le(ramp(n, int16_t(total)));
      ch.Feed(b.data(), b.size());
      total += n;
    }
    EXPECT_EQ(got.frames.size(), c.frames);
    EXPECT_EQ(ch.Waiting(), c.waiting);
    EXPECT_EQ(got.all(), ramp(c.frames * 160)) << "samples lost or out of order";
  }
}

TEST(FrameChunker, FourQuarterCallsGiveTheFrameOnlyAtTheLast) {
  Captured got;
  voice::frameChunker ch(160, got.fn());
  auto b = le(ramp(100));  // 50 samples a call
  for (int i = 0; i < 3; i++) {
    // Alternates between the two halves of the 200 bytes. Three calls bring 150 samples, 10 short
    // of a frame.
    ch.Feed(b.data() + 100 * (i % 2), 100);
    EXPECT_TRUE(got.frames.empty());
  }
  ch.Feed(b.data(), 100);
  EXPECT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(ch.Waiting(), 40u);
  // The count of waiting samples must not move for half a sample.
  ch.Feed(b.data(), 1);  // an odd byte is not a sample
  EXPECT_EQ(ch.Waiting(), 40u);
}

TEST(FramePlayer, FramesStayWholeAndInOrderAcrossCallbacks) {
  // The counter runs on across frames, so the bytes played must form one unbroken ramp.
  int16_t next = 0;
  int calls = 0;
  voice::framePlayer p(160, [&](std::span<int16_t> f) {
    calls++;
    for (auto& s : f) s = next++;
  });
  std::vector<uint8_t> out(400);
  p.Fill(out.data(), out.size());  // 200 samples: one frame and 40 of the next
  // The second frame is fetched whole although only 40 of its samples fit; the player has to keep
  // the other 120.
  EXPECT_EQ(calls, 2);
  std::vector<uint8_t> more(240);
  p.Fill(more.data(), more.size());  // the remaining 120 of the second frame
  // Those 120 samples fill the 240 bytes exactly, so no third frame may be asked for.
  EXPECT_EQ(calls, 2);
  out.insert(out.end(), more.begin(), more.end());
  EXPECT_EQ(out, le(ramp(320)));
}

}  // namespace
