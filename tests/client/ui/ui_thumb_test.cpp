// Thumbnails: sizes, the blend, the call on the GUI thread and the bounded workers.
#include "client/ui/ui_thumb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../toolkit/loop_until.h"
#include "toolkit/app.h"

namespace tandril {
namespace {

// An opaque gradient: red follows x and green follows y, both wrapping at 256, so a shifted or
// mixed-up pixel changes the bytes.
Image picture(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 0x40, p[3] = 255;
    }
  return img;
}

// Needs a picture that can be encoded, as the result is dereferenced without a check.
base::Bytes png(const Image& img) { return *encodePNG(img); }

TEST(Thumbnails, SizesAndTheBlend) {
  struct Case {
    int w, h, max;
    int tw, th;
  };
  // The longer side shrinks to max and the other follows: 200 × 96 / 300 = 64. For 50 × 4000 the
  // short side is 1.2 and becomes 1. Nothing is enlarged.
  const Case cases[] = {{300, 200, 96, 96, 64}, {50, 4000, 96, 1, 96}, {4000, 50, 96, 96, 1},
                        {64, 64, 96, 64, 64},   {97, 97, 96, 96, 96},  {96, 20, 96, 96, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Image src = picture(c.w, c.h);
    auto t = makeThumb(png(src), c.max);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->w, c.tw);
    EXPECT_EQ(t->h, c.th);
    if (c.w <= c.max && c.h <= c.max) {
      EXPECT_EQ(t->pix, src.pix);  // the decoded image itself
    }
  }
  EXPECT_FALSE(makeThumb({}, 96));
  EXPECT_FALSE(makeThumb(base::Bytes{'n', 'o', 'p', 'e'}, 96));

  // Each pixel blends its 2 x 2 neighbours; transparent ones lend no colour.
  Image half(4, 2);
  // The top row is opaque red, the bottom row fully transparent blue. A plain average would give
  // red 100 and blue about 127; weighting by alpha keeps 200 and 0, with alpha (255 + 255) / 4 =
  // 127.5.
  for (int x = 0; x < 4; x++) {
    uint8_t* top = half.at(x, 0);
    uint8_t* bottom = half.at(x, 1);
    top[0] = 200, top[1] = 0, top[2] = 0, top[3] = 255;
    bottom[0] = 0, bottom[1] = 0, bottom[2] = 255, bottom[3] = 0;
  }
  auto t = makeThumb(png(half), 2);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->w, 2);
  ASSERT_EQ(t->h, 1);
  EXPECT_EQ(t->at(0, 0)[0], 200);
  EXPECT_EQ(t->at(0, 0)[2], 0);
  EXPECT_NEAR(t->at(0, 0)[3], 128, 1);
}

TEST(Thumbnails, DoneRunsInlineBeforeTheLoopAndOnTheGuiThreadAfter) {
  toolkit::App app("test.thumbs");
  auto data = std::make_shared<const base::Bytes>(png(picture(300, 200)));
  int calls = 0;
  thumbAsync(app, data, 96, [&](const Image& t) {
    calls++;
    EXPECT_EQ(t.w, 96);
  });
  // The loop is not running yet, so the callback has already run when thumbAsync returns.
  EXPECT_EQ(calls, 1);
  thumbAsync(app, std::make_shared<const base::Bytes>(), 96, [&](const Image&) { calls++; });
  thumbAsync(app, std::make_shared<const base::Bytes>(base::Bytes{'x'}), 96, [&](const Image&) { calls++; });
  // Empty and undecodable data never reach the callback, so a caller waiting for it hears nothing
  // on failure.
  EXPECT_EQ(calls, 1);

  bool onGui = false;
  int later = 0;
  app.SetOnStarted([&] {
    thumbAsync(app, data, 64, [&](const Image& t) {
      later++;
      onGui = app.OnMainThread();
      EXPECT_EQ(t.w, 64);
    });
    // Once the loop runs, the callback cannot come before this function returns to it.
    EXPECT_EQ(later, 0);
  });
  EXPECT_TRUE(toolkit::testing::LoopUntil(app, [&] { return later == 1; }));
  EXPECT_TRUE(onGui);
}

TEST(Thumbnails, TheQueueRunsAtMostItsWorkersAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, finished = 0;
  bool release = false;
  {
    // The queue lives in an inner scope so that its destructor finishes the jobs before the counts
    // are read. The lock declared after it is released first; held any longer, it would block the
    // jobs the destructor waits for.
    thumbQueue q(2);
    for (int i = 0; i < 8; i++) {
      q.Push([&] {
        std::unique_lock<std::mutex> l(mu);
        running++;
        most = std::max(most, running);
        cv.notify_all();
        // The job keeps its worker busy until release, while the wait itself gives up the mutex so
        // that others can enter.
        cv.wait(l, [&] { return release; });
        running--;
        finished++;
      });
    }
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return running == 2; }));
    // No third job starts while two run (a short look: nothing would announce it).
    EXPECT_FALSE(cv.wait_for(l, std::chrono::milliseconds(100), [&] { return running > 2; }));
    // Set under the mutex, so waiting jobs see it when woken and the six queued ones pass straight
    // through.
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(most, 2);
  EXPECT_EQ(finished, 8);
  EXPECT_GE(thumbWorkers(), 1);
  EXPECT_LE(thumbWorkers(), 2);
}

}  // namespace
}  // namespace tandril
