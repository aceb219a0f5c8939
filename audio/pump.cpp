/*
 * Passes audio frames from a caller that must not wait to a sending loop, through a fixed ring.
 * Offer copies a frame into a recycled buffer, queues it and wakes the loop; Run takes the oldest
 * frame, sends it with the lock released and gives the buffer back to the pool. One mutex guards
 * the ring, the pool, the drop count and the registered waiter.
 */
#include "audio/pump.h"

#include <algorithm>

namespace voice {

// A capacity of 0 becomes 1, so the modulo on the ring size cannot divide by zero.
SendPump::SendPump(size_t capacity, size_t frameSamples) : frames_(capacity ? capacity : 1), frameSamples_(frameSamples) {
  // Every buffer there can be: the queued ones, the one being sent and one in hand.
  pool_.reserve(frames_.size() + 2);
  for (size_t i = 0; i < frames_.size() + 1; i++) {
    pool_.emplace_back();
    pool_.back().reserve(frameSamples);
  }
}

std::shared_ptr<SendPump> NewSendPump(size_t frameSamples) { return NewSendPump(kSendQueueFrames, frameSamples); }

std::shared_ptr<SendPump> NewSendPump(size_t capacity, size_t frameSamples) {
  return std::make_shared<SendPump>(capacity, frameSamples);
}

void SendPump::Offer(std::span<const int16_t> frame) {
  std::shared_ptr<base::Waiter> runner;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (count_ == frames_.size()) {
      dropped_++;
      return;
    }
    std::vector<int16_t> buf;
    if (!pool_.empty()) {
      buf = std::move(pool_.back());
      pool_.pop_back();
    }
    // Also true for a non-empty frame when the pool was empty, since buf then has no capacity.
    if (buf.capacity() < frame.size()) {
      buf = std::vector<int16_t>();
      buf.reserve(std::max(frame.size(), frameSamples_));
    }
    buf.assign(frame.begin(), frame.end());
    // With 4 slots, head_ 3 and count_ 2, the frame goes to slot (3 + 2) % 4 = 1.
    frames_[(head_ + count_) % frames_.size()] = std::move(buf);
    count_++;
    runner = runner_;
  }
  // Woken after the lock is released: the wake-up is a call out of the pump.
  if (runner) wake(*runner);
}

void SendPump::wake(base::Waiter& runner) {
  if (wakeHook_) wakeHook_();
  runner.Notify();
}

void SendPump::Run(const base::Context& ctx, const SendFn& send, const ErrorSink& sink) {
  const auto w = std::make_shared<base::Waiter>();
  ctx.AddWaiter(w.get());
  {
    std::lock_guard<std::mutex> l(mu_);
    runner_ = w;
  }
  while (!ctx.Done()) {
    std::vector<int16_t> buf;
    bool got = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (count_ > 0) {
        buf = std::move(frames_[head_]);
        head_ = (head_ + 1) % frames_.size();
        count_--;
        got = true;
      }
    }
    if (!got) {
      w->Wait();
      continue;
    }
    base::Error e = send(buf);
    if (e && sink) sink(e);
    std::lock_guard<std::mutex> l(mu_);
    // The size check keeps push_back within the reserved space, so it does not reallocate under
    // the lock.
    if (pool_.size() < pool_.capacity()) pool_.push_back(std::move(buf));
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    runner_ = nullptr;
  }
  ctx.RemoveWaiter(w.get());
}

uint64_t SendPump::Dropped() const {
  std::lock_guard<std::mutex> l(mu_);
  return dropped_;
}

}  // namespace voice
