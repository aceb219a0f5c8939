/*
 * Judges each frame by its root mean square against a noise floor, learned from the first frames
 * and afterwards from silence. Update works out the level before taking the lock, which guards the
 * floor, countdown and counters that Snapshot shares.
 */
#include "audio/vad.h"

#include <algorithm>
#include <cmath>

namespace voice {

namespace {
constexpr uint64_t kLearnFrames = 25;
constexpr double kMinThreshold = 180;
}  // namespace

double frameLevel(std::span<const int16_t> frame) {
  if (frame.empty()) return 0;
  double sum = 0;
  for (int16_t s : frame) sum += double(s) * double(s);
  return std::sqrt(sum / double(frame.size()));
}

VAD::VAD(double factor, int hangover) : factor_(factor), hangover_(hangover) {}

bool VAD::Update(std::span<const int16_t> frame) {
  double level = frameLevel(frame);
  std::lock_guard<std::mutex> l(mu_);
  stats_.Frames++;
  if (!primed_) {
    noiseFloor_ = noiseFloor_ == 0 ? level : 0.9 * noiseFloor_ + 0.1 * level;
    if (stats_.Frames >= kLearnFrames) primed_ = true;
    stats_.Skipped++;
    return false;
  }
  double threshold = std::max(noiseFloor_ * factor_, kMinThreshold);
  if (level > threshold) {
    speaking_ = true;
    countdown_ = hangover_;
  } else if (countdown_ > 0) {
    countdown_--;
  } else {
    speaking_ = false;
    // Once learning is over only silence moves the floor, so speech cannot raise its own
    // threshold. The step is small: a floor of 100 and a level of 200 give 100.5.
    noiseFloor_ = 0.995 * noiseFloor_ + 0.005 * level;
  }
  if (speaking_)
    stats_.Sent++;
  else
    stats_.Skipped++;
  return speaking_;
}

VADStats VAD::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return stats_;
}

}  // namespace voice
