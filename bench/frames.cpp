// Frames of a 128 MiB payload: building and sealing them, then reassembling them, against
// the same bytes through the raw primitives alone (a BLAKE2b pass and AES-GCM per 64 KiB,
// both ways). Prints both speeds, their ratio and the reassembly's peak memory.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The raw primitives on the same bytes: hash, seal each chunk, open each chunk, hash.
double rawPath(const base::Bytes& key, const base::Bytes& payload) {
  auto t0 = Clock::now();
  base::Bytes digest = base::Blake2b256Sum(payload);
  uint8_t nonce[base::kAesGcmNonceSize] = {};
  uint8_t aad[tandril::frameHeaderLen] = {};
  std::vector<base::Bytes> sealed;
  size_t count = tandril::chunkCount(payload.size());
  sealed.reserve(count);
  for (size_t i = 0; i < count; i++) {
    size_t lo = i * chunkSize, hi = std::min(payload.size(), lo + chunkSize);
    nonce[0] = uint8_t(i);
    auto s = base::AesGcmSeal(key, nonce, std::span(payload).subspan(lo, hi - lo), aad);
    check(s.ok(), "seal");
    sealed.push_back(std::move(s).value());
  }
  base::Bytes out;
  out.reserve(payload.size());
  for (size_t i = 0; i < count; i++) {
    nonce[0] = uint8_t(i);
    auto o = base::AesGcmOpen(key, nonce, sealed[i], aad);
    check(o.ok(), "open");
    out.insert(out.end(), o->begin(), o->end());
  }
  base::Bytes again = base::Blake2b256Sum(out);
  auto t1 = Clock::now();
  check(again == digest, "raw digest");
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

  double bestEngine = 1e9, bestRaw = 1e9;
  int64_t peak = 0;
  for (int r = 0; r < rounds; r++) {
    int64_t p = 0;
    bestRaw = std::min(bestRaw, rawPath(key, payload));
    bestEngine = std::min(bestEngine, enginePath(*box, shared, payload, p));
    peak = std::max(peak, p);
  }
  const double mib = double(n) / (1 << 20);
  std::printf("payload            %.0f MiB\n", mib);
  std::printf("raw primitives     %.3f s  %.0f MiB/s\n", bestRaw, mib / bestRaw);
  std::printf("engine frames      %.3f s  %.0f MiB/s\n", bestEngine, mib / bestEngine);
  std::printf("ratio              %.2f (target >= 0.80)\n", bestRaw / bestEngine);
  std::printf("reassembly peak    %.2f MiB = payload + %.2f MiB (target <= payload + 2 MiB)\n",
              double(peak) / (1 << 20), double(peak - int64_t(n)) / (1 << 20));
  return 0;
}
