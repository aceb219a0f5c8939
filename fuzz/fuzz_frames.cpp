// Feeds one connection's worth of frames to an Assembler, and payloads to the decoders;
// and frames to a connection's receive path under the engine's changing roles and pause.
// The input is a list of operations; sealed frames are made here with a fixed key, so that
// the reassembly behind the cipher is reached as well as the checks in front of it.
// Frames the receive path cannot open change nothing: no transfer, no item, no report but
// the one undecryptable line and receipt of their transfer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/pathutf8.h"
#include "client/core/crypto.h"
#include "client/engine/engine.h"
#include "client/engine/engine_recv.h"
#include "client/engine/protocol.h"
#include "client/media/filesave.h"
#include "fuzz/fuzz_temp.h"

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

const Box& foreignBox() {
  static const Box b = NewBox(std::vector<uint8_t>(32, 0xEE)).value();
  return b;
}

// A connection's receive path on an engine without clipboard or network.
struct receiveSide {
  std::shared_ptr<Engine> e;
  RunArgs a;
  std::unique_ptr<frameReader> reader;

  explicit receiveSide(base::Clock& clock) : e(NewEngine(clock)) {
    static const std::string dir = base::PathToUTF8(fuzztemp::Folder("tandril-fuzz-frames"));
    static int runs = 0;
    if (++runs % 256 == 0) {  // received files stay few
      std::error_code ec;
      for (auto& f : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(f.path(), ec);
    }
    Config cfg = DefaultConfig();
    cfg.RecvDir = dir;
    e->SetPrefs(cfg);
    a.ctx = base::Context::WithCancel(base::Context::Background());
    a.box = std::make_shared<const Box>(box());
    a.outbound = std::make_shared<OutboundQueue>(2);
    a.ctrl = std::make_shared<CtrlQueue>(32);
    reader = std::make_unique<frameReader>(*e, a);
  }

  // The reports and receipts since the last call; every receipt is a well-formed "ack".
  struct outcome {
    std::vector<Event> events;
    std::vector<nlohmann::json> acks;
  };
  outcome take() {
    outcome o;
    while (auto ev = e->Events.TryPop()) o.events.push_back(std::move(*ev));
    while (auto m = a.ctrl->TryPop()) {
      auto j = nlohmann::json::parse(std::string(m->begin(), m->end()), nullptr, false);
      if (!j.is_object() || j.value("t", "") != "ack" || !j.contains("x") || !j["ok"].is_boolean()) __builtin_trap();
      static const std::set<std::string> reasons = {"ignored", "paused", "notext", "decrypt", "digest", "save"};
      if (!j["ok"].get<bool>() && !reasons.count(j.value("err", ""))) __builtin_trap();
      o.acks.push_back(std::move(j));
    }
    return o;
  }

  void frame(std::span<const uint8_t> f) {
    reader->onFrame(base::Bytes(f.begin(), f.end()));
    if (reader->openTransfers() > Assembler::maxOpen) __builtin_trap();
  }

  // A frame that cannot be opened here: nothing may change but its one refusal.
  void hostile(std::span<const uint8_t> f) {
    take();
    size_t open = reader->openTransfers();
    frame(f);
    outcome o = take();
    if (reader->openTransfers() > open) __builtin_trap();
    for (const auto& ev : o.events)
      if (ev.Kind != EvLog) __builtin_trap();
    if (o.events.size() > 1 || o.acks.size() > 1) __builtin_trap();
    for (const auto& j : o.acks)
      if (j["ok"].get<bool>()) __builtin_trap();
  }
};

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
  receiveSide rx(clock);
  Input in(data, size);
  while (!in.empty()) {
    switch (in.byte() % 9) {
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
      case 5: {  // the engine's state changes: pause, role, routing relay
        uint8_t b = in.byte();
        rx.e->SetPaused(b & 1);
        if (b & 2)
          rx.e->SetRolesDuplex({1}, {2}, false);
        else
          rx.e->SetRoles(0, 0);
        rx.e->SetMyDevice(b & 4 ? 1 : (b & 8 ? 2 : 3));
        rx.e->serverRoutes = (b & 16) != 0;
        break;
      }
      case 6: {  // a frame as the relay could send it, not sealed here
        auto f = in.take(in.u16());
        if (f.size() >= frameHeaderLen && rx.e->notPart.load() && (f[2] & flagLast)) {
          rx.frame(f);  // refused before it is opened
          rx.take();
        } else {
          rx.hostile(f);
        }
        break;
      }
      case 7: {  // a whole transfer sealed under another key
        uint8_t kind = 1 + in.byte() % 3;
        uint8_t flags = in.byte() & (flagBatch | flagRouted);
        uint64_t id = 100 + in.byte() % 4;
        auto head = in.take(in.byte());
        std::vector<uint8_t> payload(head.begin(), head.end());
        payload.resize(payload.size() + (in.byte() % 3) * chunkSize);
        auto frames = BuildFramesFlags(foreignBox(), kind, flags, id, payload);
        if (!frames.ok()) break;
        for (const auto& f : *frames) {
          if (rx.e->notPart.load() && (f[2] & flagLast)) {
            rx.frame(f);
            rx.take();
          } else {
            rx.hostile(f);
          }
        }
        break;
      }
      case 8: {  // a whole transfer under the right key, possibly reordered or cut short
        uint8_t kind = 1 + in.byte() % 3;
        uint8_t flags = in.byte() & (flagBatch | flagRouted);
        uint64_t id = in.byte() % 6;
        auto head = in.take(in.u16() % 2048);
        std::vector<uint8_t> payload(head.begin(), head.end());
        payload.resize(payload.size() + (in.byte() % 3) * chunkSize, in.byte());
        auto frames = BuildFramesFlags(box(), kind, flags, id, payload);
        if (!frames.ok()) break;
        size_t n = frames->size(), steps = n + in.byte() % 4;
        for (size_t s = 0; s < steps; s++) {
          uint8_t pick = in.byte();
          rx.frame((*frames)[pick & 0x80 ? pick % n : s % n]);
        }
        auto o = rx.take();
        // Only routed transfers are answered, and each at most once per completion.
        if (!(flags & flagRouted) && !o.acks.empty()) __builtin_trap();
        break;
      }
    }
  }
  return 0;
}
