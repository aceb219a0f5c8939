/*
 * Turns encoded image bytes into a small picture and lays it out as a rounded block. The bytes
 * pass through makeThumb, which decodes and shrinks them. thumbAsync either calls it on the spot
 * or pushes it to one shared thumbQueue, whose result travels back through RunOnMain. The queue's
 * threads share one state object, and its mutex guards the job list, the idle count and the
 * closing flag.
 */
#include "client/ui/ui_thumb.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "toolkit/app.h"

namespace tandril {

namespace {

// Approximate bilinear scaling of straight RGBA, blended with alpha weights so that
// transparent pixels lend no colour.
Image scaleBilinear(const Image& src, int nw, int nh) {
  Image dst(nw, nh);
  // Pixel centres are mapped, hence the halves: shrinking 4 columns to 2 gives kx = 2, so x = 0
  // lands at 0.5 and blends columns 0 and 1 equally. makeThumb only ever shrinks, so sx and sy do
  // not fall below 0.
  const double kx = double(src.w) / nw, ky = double(src.h) / nh;
  for (int y = 0; y < nh; y++) {
    const double sy = (y + 0.5) * ky - 0.5;
    const int y0 = std::clamp(int(std::floor(sy)), 0, src.h - 1), y1 = std::min(y0 + 1, src.h - 1);
    const double fy = std::clamp(sy - std::floor(sy), 0.0, 1.0);
    for (int x = 0; x < nw; x++) {
      const double sx = (x + 0.5) * kx - 0.5;
      const int x0 = std::clamp(int(std::floor(sx)), 0, src.w - 1), x1 = std::min(x0 + 1, src.w - 1);
      const double fx = std::clamp(sx - std::floor(sx), 0.0, 1.0);
      const uint8_t* p[4] = {src.at(x0, y0), src.at(x1, y0), src.at(x0, y1), src.at(x1, y1)};
      const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      double a = 0, rgb[3] = {0, 0, 0};
      for (int i = 0; i < 4; i++) {
        const double wa = w[i] * p[i][3];
        a += wa;
        for (int c = 0; c < 3; c++) rgb[c] += wa * p[i][c];
      }
      uint8_t* out = dst.at(x, y);
      // All the weighted source pixels are fully transparent, and the colour division below would
      // be 0 / 0.
      if (a <= 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; c++) out[c] = uint8_t(std::clamp(std::lround(rgb[c] / a), 0l, 255l));
      out[3] = uint8_t(std::clamp(std::lround(a), 0l, 255l));
    }
  }
  return dst;
}

thumbQueue& pool() {
  // Lives for the whole process: its workers never end.
  static thumbQueue* q = new thumbQueue(thumbWorkers());
  return *q;
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; that also gives one worker.
int thumbWorkers() { return std::thread::hardware_concurrency() > 1 ? 2 : 1; }

struct thumbQueue::state {
  int workers = 1;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  int idle = 0;
  bool closing = false;

  void loop() {
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
      idle++;
      cv.wait(l, [this] { return closing || !jobs.empty(); });
      idle--;
      // Closing alone does not end a worker: it leaves only once the list is empty, so jobs
      // already queued still run.
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // The lock is dropped while the job runs so that Push and the other worker can go on, and is
      // taken again before idle or jobs is touched.
      l.unlock();
      base::RunGuarded("缩略图", job);
      l.lock();
    }
  }
};

thumbQueue::thumbQueue(int workers) : s_(std::make_shared<state>()) { s_->workers = std::max(workers, 1); }

thumbQueue::~thumbQueue() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->closing = true;
    // The threads are moved out under the lock but joined after it is released, because a worker
    // needs mu to wake up and return.
    threads.swap(s_->threads);
  }
  s_->cv.notify_all();
  for (auto& t : threads) t.join();
}

void thumbQueue::Push(std::function<void()> job) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->jobs.push_back(std::move(job));
  // A thread is added only when none is waiting and the limit is not reached. It needs no notify:
  // its wait checks the list first and finds the job.
  if (s_->idle == 0 && int(s_->threads.size()) < s_->workers)
    s_->threads.emplace_back([s = s_] { s->loop(); });
  else
    s_->cv.notify_one();
}

std::optional<Image> makeThumb(std::span<const uint8_t> data, int maxSide) {
  if (data.empty() || maxSide <= 0) return std::nullopt;
  DecodedImage d = decodeImage(data);
  if (d.err) return std::nullopt;
  const int w = d.image.w, h = d.image.h;
  if (w <= 0 || h <= 0) return std::nullopt;
  if (w <= maxSide && h <= maxSide) return std::move(d.image);
  int nw, nh;
  if (w < h) {
    nh = maxSide;
    // 3000 × 4000 with maxSide 200 gives 150 × 200. The product is taken in 64 bits because it can
    // exceed an int.
    nw = int(int64_t(w) * maxSide / h);
  } else {
    nw = maxSide;
    nh = int(int64_t(h) * maxSide / w);
  }
  // A 1 × 5000 strip at maxSide 200 computes a width of 200 / 5000 = 0, which is raised to 1.
  return scaleBilinear(d.image, std::max(nw, 1), std::max(nh, 1));
}

void thumbAsync(toolkit::App& app, std::shared_ptr<const base::Bytes> data, int maxSide,
                std::function<void(const Image&)> done) {
  if (!data || data->empty() || !done) return;
  if (!app.Started()) {
    if (auto t = makeThumb(*data, maxSide)) done(*t);
    return;
  }
  // Only a weak handle goes into the job, so a waiting thumbnail does not keep the app's handle
  // alive; if it has expired by then, the picture is dropped.
  std::weak_ptr<toolkit::App*> handle = app.Handle();
  pool().Push([handle, data = std::move(data), maxSide, done = std::move(done)] {
    auto t = makeThumb(*data, maxSide);
    if (!t) return;
    auto a = handle.lock();
    if (!a) return;
    // Shared so that copying the posted closure copies a pointer and not the pixels.
    auto img = std::make_shared<const Image>(std::move(*t));
    (*a)->RunOnMain([done, img] { done(*img); });
  });
}

toolkit::ObjectPtr thumbBlock(const Image& img, float width, float height, float radius) {
  toolkit::RGBAImage rgba;
  rgba.width = img.w;
  rgba.height = img.h;
  rgba.pix = img.pix;
  auto pic = std::make_shared<toolkit::Image>(toolkit::Pixmap::FromRGBA(rgba));
  pic->fill = toolkit::ImageFill::kContain;
  pic->radius = radius;
  auto bg = toolkit::NewRectangle(toolkit::Rgb(0xDCE2F2));
  bg->radius = radius;
  return fixed(newStack({bg, pic}), width, height);
}

}  // namespace tandril
