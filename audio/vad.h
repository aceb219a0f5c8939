#pragma once
// Energy-based voice activity detection: learns the background level over the first
// 25 frames, then calls a frame speech when its level is above max(floor x 3.5, 180),
// and keeps sending for 25 quiet frames after the last loud one.
#include <cstdint>
#include <mutex>
#include <span>

namespace voice {

struct VADStats {
  uint64_t Frames = 0;   // frames judged
  uint64_t Sent = 0;     // frames let through
  uint64_t Skipped = 0;  // frames held back, the learning ones included
};

class VAD {
 public:
  VAD(double factor = 3.5, int hangover = 25);
  // True when the frame is to be sent. No allocation; the lock covers only the decision.
  bool Update(std::span<const int16_t> frame);
  VADStats Snapshot() const;

 private:
  mutable std::mutex mu_;
  double noiseFloor_ = 0;
  double factor_;
  int hangover_;
  int countdown_ = 0;
  bool speaking_ = false;
  bool primed_ = false;
  VADStats stats_;
};

// Root mean square of the samples on the 16-bit scale; 0 for an empty frame.
double frameLevel(std::span<const int16_t> frame);

}  // namespace voice
