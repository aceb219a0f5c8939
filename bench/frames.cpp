// Frames of a 128 MiB payload: building and sealing them, then reassembling them, against
// the floor of the same work: one BLAKE2b-256 pass on each side and AES-GCM seal and open
// of each 64 KiB chunk in place, with nothing copied or allocated. Prints both speeds,
// their ratio and the reassembly's peak memory.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <new>

#include "base/crypto.h"
#include "client/core/crypto.h"
#include "client/engine/protocol.h"

// Live and peak bytes of every allocation of the program.
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* counted(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  int64_t live = g_live.fetch_add(int64_t(n)) + int64_t(n);
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
void uncounted(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(int64_t(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

using Clock = std::chrono::steady_clock;
using tandril::chunkSize;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench failed: %s\n", what);
    std::exit(1);
  }
}

// The engine's path: BuildFramesFlags, then every frame through an Assembler.
double enginePath(const tandril::Box& box, std::shared_ptr<const tandril::Box> shared, const base::Bytes& payload,
                  int64_t& assemblerPeak) {
  auto t0 = Clock::now();
  auto frames = tandril::BuildFramesFlags(box, tandril::KindFile, tandril::flagRouted, 0x1234, payload);
  check(frames.ok(), "build");
  tandril::Assembler as(shared);
  int64_t before = g_live.load();
  g_peak = before;
  std::shared_ptr<const base::Bytes> got;
  for (const auto& f : *frames) {
    auto r = as.Feed(f);
    check(!r.err, "feed");
    if (r.payload) got = r.payload;
  }
  auto t1 = Clock::now();
  assemblerPeak = g_peak.load() - before;
  check(got && *got == payload, "payload");
  return seconds(t1 - t0);
}

// The floor: the sender's digest, each chunk sealed in place and opened in place, the
// receiver's digest. The chunks sit in slots with room for their tags, filled beforehand.
double floorPath(const base::Bytes& key, const base::Bytes& payload, std::vector<base::Bytes>& slots) {
  const size_t count = tandril::chunkCount(payload.size());
  slots.resize(count);
  for (size_t i = 0; i < count; i++) {
    size_t lo = i * chunkSize, hi = std::min(payload.size(), lo + chunkSize);
    slots[i].assign(payload.begin() + long(lo), payload.begin() + long(hi));
    slots[i].resize(hi - lo + base::kAesGcmTagSize);
  }
  uint8_t nonce[base::kAesGcmNonceSize] = {};
  uint8_t aad[tandril::frameHeaderLen] = {};
  auto t0 = Clock::now();
  base::Bytes digest = base::Blake2b256Sum(payload);
  for (size_t i = 0; i < count; i++) {
    std::memcpy(nonce, &i, sizeof i);
    auto& s = slots[i];
    const size_t n = s.size() - base::kAesGcmTagSize;
    check(!base::AesGcmSealInto(key, nonce, std::span(s).first(n), aad, s), "seal");
  }
  base::Blake2b256 received;
  for (size_t i = 0; i < count; i++) {
    std::memcpy(nonce, &i, sizeof i);
    auto& s = slots[i];
    const size_t n = s.size() - base::kAesGcmTagSize;
    check(!base::AesGcmOpenInto(key, nonce, s, aad, std::span(s).first(n)), "open");
    received.Update(std::span(s).first(n));
  }
  base::Bytes again = received.Final();
  auto t1 = Clock::now();
  check(again == digest, "floor digest");
  return seconds(t1 - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const size_t n = size_t(tandril::maxItemBytes);
  base::Bytes payload(n);
  check(!base::RandomFill(payload), "random");
  base::Bytes key(32, 0x5a);
  auto box = tandril::NewBox(key);
  check(box.ok(), "box");
  auto shared = std::make_shared<const tandril::Box>(*box);

  double bestEngine = 1e9, bestFloor = 1e9;
  int64_t peak = 0;
  std::vector<base::Bytes> slots;
  for (int r = 0; r < rounds; r++) {
    int64_t p = 0;
    bestFloor = std::min(bestFloor, floorPath(key, payload, slots));
    slots.clear();
    bestEngine = std::min(bestEngine, enginePath(*box, shared, payload, p));
    peak = std::max(peak, p);
  }
  const double mib = double(n) / (1 << 20);
  std::printf("payload            %.0f MiB\n", mib);
  std::printf("floor              %.3f s  %.0f MiB/s  (BLAKE2b each side, AES-GCM in place)\n", bestFloor,
              mib / bestFloor);
  std::printf("engine frames      %.3f s  %.0f MiB/s\n", bestEngine, mib / bestEngine);
  std::printf("ratio              %.2f of the floor (target >= 0.85)\n", bestFloor / bestEngine);
  std::printf("reassembly peak    %.2f MiB = payload + %.2f MiB (target <= payload + 2 MiB)\n",
              double(peak) / (1 << 20), double(peak - int64_t(n)) / (1 << 20));
  return 0;
}
