#pragma once
// The send pump: the capture callback offers frames without ever waiting; a task of its
// own hands them, in capture order, to the send function. A full queue drops the newest
// frame. Frame buffers come from a pool filled up front, so Offer does not allocate.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/waiter.h"

namespace voice {

class SendPump {
 public:
  using SendFn = std::function<base::Error(std::span<const int16_t>)>;
  using ErrorSink = std::function<void(const base::Error&)>;

  SendPump(size_t capacity, size_t frameSamples);

  // Copies frame into a pooled buffer and queues it; drops it when the queue is full.
  void Offer(std::span<const int16_t> frame);
  // Sends queued frames one at a time until ctx ends (frames still queued then are not
  // sent). A failed send goes to sink, when given, and the pump goes on. send must not
  // keep the frame.
  void Run(const base::Context& ctx, const SendFn& send, const ErrorSink& sink = nullptr);
  // Frames dropped because the queue was full.
  uint64_t Dropped() const;

  // Tests: runs on Offer's thread each time Offer wakes the waiting Run, just before the
  // wake-up itself. Set it while no Offer runs.
  void SetWakeHookForTest(std::function<void()> hook) { wakeHook_ = std::move(hook); }

 private:
  void wake(base::Waiter& runner);

  mutable std::mutex mu_;
  std::vector<std::vector<int16_t>> frames_;  // ring of `capacity` queued frames
  size_t head_ = 0, count_ = 0;
  std::vector<std::vector<int16_t>> pool_;
  size_t frameSamples_;
  uint64_t dropped_ = 0;
  // Run's wake-up while it waits. Shared so that an Offer that took it under the lock can
  // still wake it after releasing the lock, even when Run has returned meanwhile.
  std::shared_ptr<base::Waiter> runner_;
  std::function<void()> wakeHook_;
};

// Frames the send queue holds.
inline constexpr size_t kSendQueueFrames = 4;

// A pump queueing kSendQueueFrames frames of frameSamples samples (the codec's frame size).
std::shared_ptr<SendPump> NewSendPump(size_t frameSamples);
std::shared_ptr<SendPump> NewSendPump(size_t capacity, size_t frameSamples);

}  // namespace voice
