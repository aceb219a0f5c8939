#pragma once
// Small previews of images: decoded and scaled off the GUI thread by one or two workers,
// one picture at a time each, so that many large pictures never decode at once.
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "client/media/imagefmt.h"
#include "toolkit/objects.h"

namespace toolkit {
class App;
}

namespace tandril {

// The decoded image when both sides are at most maxSide, else a copy whose longer side is
// maxSide (aspect kept, each side at least 1), each pixel blending the 2 × 2 source pixels
// nearest to its centre. None for empty or undecodable data.
std::optional<Image> makeThumb(std::span<const uint8_t> data, int maxSide);

// Once the app's loop runs: the thumbnail is made on a worker and done gets it on the GUI
// thread. Before that: made at once, and done runs before this returns. done is never
// called without a thumbnail.
void thumbAsync(toolkit::App& app, std::shared_ptr<const base::Bytes> data, int maxSide,
                std::function<void(const Image&)> done);

// Number of workers thumbAsync uses: one on a single core, else two.
int thumbWorkers();

// Jobs run in order on at most `workers` threads, each under the guard "缩略图"; the
// threads start as jobs come and stay for the queue's life.
class thumbQueue {
 public:
  explicit thumbQueue(int workers);
  ~thumbQueue();  // ends the threads once the queued jobs have run
  thumbQueue(const thumbQueue&) = delete;
  thumbQueue& operator=(const thumbQueue&) = delete;
  void Push(std::function<void()> job);

 private:
  struct state;
  std::shared_ptr<state> s_;
};

// The image fitted into a width × height cell with rounded corners, over a block of
// #DCE2F2 with the same radius.
toolkit::ObjectPtr thumbBlock(const Image& img, float width, float height, float radius);

}  // namespace tandril
