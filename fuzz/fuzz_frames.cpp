// Feeds one connection's worth of frames to an Assembler, and payloads to the decoders.
// The input is a list of operations; sealed frames are made here with a fixed key, so that
// the reassembly behind the cipher is reached as well as the checks in front of it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "client/core/crypto.h"
#include "client/engine/protocol.h"

namespace {

using namespace tandril;

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return i_ >= n_; }
  uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint16_t u16() { return uint16_t(byte() << 8 | byte()); }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, n_ - std::min(i_, n_));
    std::span<const uint8_t> s(d_ + i_, n);
    i_ += n;
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

const Box& box() {
  static const Box b = [] {
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = uint8_t(i * 7 + 1);
    return NewBox(key).value();
  }();
  return b;
}

void decode(std::span<const uint8_t> p) {
  auto f = DecodeFilePayload(p);
  if (f.ok() && f->name.empty()) __builtin_trap();
  auto b = DecodeBatchPayload(p);
  if (b.ok()) {
    if (b->parts.empty()) __builtin_trap();
    for (const auto& part : b->parts)
      if (part.empty() || part == "." || part == ".." || part.find_first_of("/\\") != std::string::npos)
        __builtin_trap();
  }
  peekFileName(p, false);
  peekFileName(p, true);
}

void feed(Assembler& as, std::span<const uint8_t> frame) {
  FeedResult r = as.Feed(frame);
  if (as.OpenTransfers() > Assembler::maxOpen) __builtin_trap();
  if (r.payload) {
    if (!r.progress || r.progress->Total != int64_t(r.payload->size())) __builtin_trap();
    if (r.kind == KindFile) decode(*r.payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::FakeClock clock;
  Assembler as(std::make_shared<const Box>(box()), clock);
  Input in(data, size);
  while (!in.empty()) {
    switch (in.byte() % 5) {
      case 0: {  // a raw frame, as the relay could send it
        auto f = in.take(in.u16());
        feed(as, f);
        break;
      }
      case 1: {  // a sealed frame with chosen header fields
        uint8_t kind = in.byte() % 4;
        uint8_t flags = in.byte();
        uint64_t id = in.byte() % 6;
        uint32_t count = 1 + in.byte() % 4;
        uint32_t index = in.byte() % (count + 1);
        uint64_t total = uint64_t(in.byte() % 5) * chunkSize + in.u16() % 300;
        uint8_t fill = in.byte();
        Digest digest{};
        auto d = in.take(4);
        std::copy(d.begin(), d.end(), digest.begin());
        size_t len = index + 1 < count ? chunkSize : size_t(total % (chunkSize + 1));
        if (in.byte() & 1) len = in.u16();
        std::vector<uint8_t> chunk(len, fill);
        auto f = buildFrame(box(), kind, flags, id, index, count, total, digest, chunk);
        if (f.ok()) feed(as, *f);
        break;
      }
      case 2: {  // a whole transfer, delivered with repeats, gaps and reordering
        uint8_t kind = 1 + in.byte() % 3;
        uint8_t flags = in.byte() & (flagBatch | flagRouted);
        uint64_t id = in.byte() % 6;
        size_t chunks = in.byte() % 3;
        auto head = in.take(in.byte());
        std::vector<uint8_t> payload(head.begin(), head.end());
        payload.resize(payload.size() + chunks * chunkSize, uint8_t(chunks));
        auto frames = BuildFramesFlags(box(), kind, flags, id, payload);
        if (!frames.ok()) break;
        size_t n = frames->size();
        size_t steps = 1 + in.byte() % 8;
        for (size_t s = 0; s < steps + n; s++) {
          uint8_t pick = in.byte();
          size_t i = pick & 0x80 ? pick % n : s % n;
          feed(as, (*frames)[i]);
        }
        break;
      }
      case 3:
        clock.Advance(std::chrono::seconds(in.byte()));
        break;
      case 4:
        decode(in.take(in.u16() % 4096));
        break;
    }
  }
  return 0;
}
