// The audio callbacks' work allocates nothing once the buffers are made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "audio/codec.h"
#include "audio/device.h"
#include "audio/gate.h"
#include "audio/jitter.h"
#include "audio/pump.h"

namespace {
// Counting is switched per thread, so allocations made by other threads meanwhile don't disturb
// the result.
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

namespace {
void* counted(size_t n) {
  if (counting) allocations++;
  // malloc(0) may return null, which operator new would take for exhausted memory, so a request
  // for zero bytes asks for one.
  return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n); }
// Every replaced form of new takes its memory from malloc, so each matching delete must give it
// back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(AudioPath, NoAllocationPerFrame) {
  auto jitter = voice::NewJitter(3, 10);
  auto pump = voice::NewSendPump(4, 160);
  auto vadGate = voice::NewGate("vad");
  auto manual = voice::NewGate("manual");
  std::vector<int16_t> frame(160, 1200), out(160);

  // Counting starts only after the buffers, gates and vectors exist, as making them may allocate.
  counting = true;
  for (int i = 0; i < 500; i++) {
    jitter->Push(frame);  // the network side, for the count's sake on this thread
    // Every seventh round skips the Pop, 72 of 500, so pushes outrun pops and the loop also covers
    // a growing backlog.
    if (i % 7 != 0) jitter->Pop(out);
    pump->Offer(frame);
    vadGate->Allow(frame);
    manual->Allow(frame);
  }
  for (int i = 0; i < 20; i++) jitter->Pop(out);  // underruns and concealment
  // Switched off before the expectations, whose own allocations would otherwise count.
  counting = false;
  EXPECT_EQ(allocations, 0u);
  // Shows that the loop reached the pump's dropping path too, so that path is covered by the zero
  // above.
  EXPECT_GT(pump->Dropped(), 0u);
}

}  // namespace

namespace {

// A capture device that delivers odd amounts, some of them far beyond four frames.
TEST(AudioPath, CaptureChunkerAllocatesNothing) {
  size_t frames = 0;
  voice::frameChunker ch(160, [&](std::span<const int16_t>) { frames++; });
  std::vector<uint8_t> bytes(2 * 2000, 1);
  counting = true;
  // The sizes are bytes: 4000 is 2000 samples, twelve and a half frames in one call, and 2 is a
  // single sample.
  for (size_t n : {100u, 1280u, 310u, 4000u, 2u, 1000u}) ch.Feed(bytes.data(), n);
  counting = false;
  EXPECT_EQ(allocations, 0u);
  // 6692 bytes are 3346 samples, which make 20 whole frames and leave 146 samples waiting.
  EXPECT_EQ(frames, size_t((100 + 1280 + 310 + 4000 + 2 + 1000) / 2 / 160));
}

}  // namespace
