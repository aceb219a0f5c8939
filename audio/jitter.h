#pragma once
// The receive jitter buffer: frames go in at the pace the network brings them and come
// out one per playback callback. Playing starts once minDepth frames wait, at most
// maxDepth are kept (the oldest go first), and an underrun plays one faded copy of the
// last frame, then silence until minDepth frames wait again.
//
// Buffers are made up front: neither Push nor Pop allocates for frames up to the
// capacity given (Pop runs on the audio device's thread).
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace voice {

struct JitterStats {
  uint64_t Pushed = 0;     // frames put in
  uint64_t Popped = 0;     // buffered frames played
  uint64_t Underruns = 0;  // times the buffer ran dry while playing
  uint64_t Dropped = 0;    // frames thrown away because the buffer was full
};

class Jitter {
 public:
  Jitter(size_t minDepth, size_t maxDepth, size_t frameCapacity = 640);

  // Keeps a copy of frame.
  void Push(std::span<const int16_t> frame);
  // Fills all of out; true when a buffered frame was played, false for silence or
  // concealment.
  bool Pop(std::span<int16_t> out);
  size_t Depth() const;
  JitterStats Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<int16_t>> ring_;  // maxDepth + 1 slots
  size_t head_ = 0, count_ = 0;
  size_t minDepth_, maxDepth_;
  bool playing_ = false;
  std::vector<int16_t> last_;
  bool hasLast_ = false;
  JitterStats stats_;
};

// The depths of the receive and monitor buffers, in frames.
inline constexpr size_t kJitterMinDepth = 3;
inline constexpr size_t kJitterMaxDepth = 10;

// An empty buffer, not playing, with the depths above.
std::shared_ptr<Jitter> NewJitter();
std::shared_ptr<Jitter> NewJitter(size_t minDepth, size_t maxDepth);

}  // namespace voice
