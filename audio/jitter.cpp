/*
 * Passes frames from Push to Pop through a ring guarded by one mutex. Push writes behind the
 * newest frame and then trims from the oldest end; Pop takes the oldest and parks it in last_,
 * which the first dry call fades out. Whether Pop waits or plays is remembered between calls.
 */
#include "audio/jitter.h"

#include <algorithm>

namespace voice {

// The spare slot lets Push store before it trims: with maxDepth 10, count_ briefly reaches 11
// without overwriting the oldest frame.
Jitter::Jitter(size_t minDepth, size_t maxDepth, size_t frameCapacity)
    : ring_(maxDepth + 1), minDepth_(minDepth), maxDepth_(maxDepth) {
  for (auto& slot : ring_) slot.reserve(frameCapacity);
  last_.reserve(frameCapacity);
}

std::shared_ptr<Jitter> NewJitter() { return NewJitter(kJitterMinDepth, kJitterMaxDepth); }

std::shared_ptr<Jitter> NewJitter(size_t minDepth, size_t maxDepth) {
  return std::make_shared<Jitter>(minDepth, maxDepth);
}

void Jitter::Push(std::span<const int16_t> frame) {
  std::lock_guard<std::mutex> l(mu_);
  ring_[(head_ + count_) % ring_.size()].assign(frame.begin(), frame.end());
  count_++;
  stats_.Pushed++;
  while (count_ > maxDepth_) {
    head_ = (head_ + 1) % ring_.size();
    count_--;
    stats_.Dropped++;
  }
}

bool Jitter::Pop(std::span<int16_t> out) {
  std::lock_guard<std::mutex> l(mu_);
  if (!playing_) {
    if (count_ < minDepth_) {
      std::fill(out.begin(), out.end(), int16_t(0));
      return false;
    }
    playing_ = true;
  }
  if (count_ > 0) {
    // Swapping hands the old last_ buffer back to the ring, so capacity is kept and nothing is
    // allocated.
    std::swap(last_, ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    count_--;
    stats_.Popped++;
    size_t n = std::min(last_.size(), out.size());
    std::copy_n(last_.begin(), n, out.begin());
    std::fill(out.begin() + n, out.end(), int16_t(0));
    hasLast_ = true;
    return true;
  }
  stats_.Underruns++;
  playing_ = false;
  size_t n = 0;
  if (hasLast_) {
    n = std::min(last_.size(), out.size());
    for (size_t i = 0; i < n; i++) {
      int64_t v = last_[i];
      // Fades from half volume: four samples of 800 become 400, 300, 200, 100.
      out[i] = int16_t(v * int64_t(n - i) / int64_t(n) / 2);
    }
    hasLast_ = false;
  }
  std::fill(out.begin() + n, out.end(), int16_t(0));
  return false;
}

size_t Jitter::Depth() const {
  std::lock_guard<std::mutex> l(mu_);
  return count_;
}

JitterStats Jitter::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return stats_;
}

}  // namespace voice
