/*
 * Takes payloads through the whole path: a builder splits them into sealed frames of 64 KiB
 * chunks, an Assembler is fed those frames, and the result is compared with the input. Fixture
 * gives both sides the same Box and the Assembler a FakeClock, so tests about age or recent use
 * move time by hand. Header tests patch bytes of a sealed frame or call buildFrame with chosen
 * fields, and OpenTransfers then tells whether a transfer was kept or dropped. The last tests need
 * no Assembler: they pin the encoding of file payloads and the cleaning of names and paths.
 */
#include "client/engine/protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/task.h"
#include "client/core/i18n.h"
#include "client/media/filesave.h"

namespace tandril {
namespace {

// The key counts up from the seed, so the default gives bytes 7 to 38 and seed 99 gives 99 to 130.
// The same seed yields the same key; a different one yields a box that must not open the other's
// frames.
std::shared_ptr<const Box> makeBox(uint8_t seed = 7) {
  base::Bytes key(32);
  std::iota(key.begin(), key.end(), seed);
  auto b = NewBox(key);
  EXPECT_TRUE(b.ok());
  return std::make_shared<const Box>(std::move(b).value());
}

base::Bytes pattern(size_t n, uint8_t salt = 0) {
  base::Bytes b(n);
  // i * 31 alone repeats every 256 bytes, which would make all full chunks equal. Adding i >> 16
  // shifts each chunk by its index, so chunk 0 starts with 0 and chunk 1 with 1, and chunks put
  // together in the wrong order show up in a comparison.
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 31 + salt + (i >> 16));
  return b;
}

std::vector<base::Bytes> frames(const Box& box, uint64_t id, const base::Bytes& payload, uint8_t kind = KindImage,
                                uint8_t flags = 0) {
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. A
  // failed build is therefore recorded here and the caller gets an empty list.
  auto f = BuildFramesFlags(box, kind, flags, id, payload);
  EXPECT_TRUE(f.ok()) << f.error().Text();
  return f.ok() ? std::move(f).value() : std::vector<base::Bytes>{};
}

struct Fixture {
  base::FakeClock clock;
  std::shared_ptr<const Box> box = makeBox();
  // Must stay the last member: members are initialised in the order they are declared, and this
  // one is built from box and clock.
  Assembler as{box, clock};
};

// Feeds all frames; returns the last result.
FeedResult feedAll(Assembler& as, const std::vector<base::Bytes>& fs) {
  // Feeding goes on after an error, and an earlier frame's error is overwritten, so callers see
  // only what the last frame led to.
  FeedResult last;
  for (auto& f : fs) last = as.Feed(f);
  return last;
}

// Frames each in a buffer of their own, and all in one.
using frameBuilder = base::Result<frameList> (*)(const Box&, uint8_t, uint8_t, uint64_t, std::span<const uint8_t>);
// The lambda turns the vector result into a frameList so that both builders share one signature.
// It captures nothing, which is what lets it convert to a plain function pointer.
const std::vector<std::pair<const char*, frameBuilder>> kBuilders = {
    {"BuildFramesFlags",
     [](const Box& box, uint8_t kind, uint8_t flags, uint64_t id, std::span<const uint8_t> p) -> base::Result<frameList> {
       auto f = BuildFramesFlags(box, kind, flags, id, p);
       if (!f) return f.error();
       return frameList(std::move(f).value());
     }},
    {"SealFrames", SealFrames},
};

TEST(Frames, RoundTripSizes) {
  // The last two are sealed in runs side by side: an even split and an uneven one.
  const std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537, 3 * 65536, 3 * 65536 + 17, 256 * 65536, 301 * 65536 + 9};
  for (const auto& [builder, build] : kBuilders)
  for (size_t n : sizes) {
    SCOPED_TRACE(std::string(builder) + " " + std::to_string(n));
    Fixture fx;
    base::Bytes payload = pattern(n);
    auto built = build(*fx.box, KindFile, flagBatch | flagRouted | flagLast, 0x0102030405060708ULL, payload);
    ASSERT_TRUE(built.ok()) << built.error().Text();
    const frameList& fs = *built;
    // Rounds up, except that an empty payload still takes one frame. For n = 65537 this gives
    // (65537 + 65535) / 65536 = 2, while n = 65536 gives 1.
    uint32_t count = n == 0 ? 1 : uint32_t((n + 65535) / 65536);
    ASSERT_EQ(fs.size(), count);
    base::Bytes digest = base::Blake2b256Sum(payload);
    for (uint32_t i = 0; i < count; i++) {
      const std::span<const uint8_t> f = fs[i];
      // Every chunk but the last is full. With n = 65537 and count 2, the last one holds 65537 -
      // 65536 = 1 byte.
      size_t chunk = i + 1 < count ? 65536 : n - size_t(count - 1) * 65536;
      // A frame is its chunk plus a fixed 87 bytes, of which the header up to the end of the
      // digest takes 27 + 32 = 59. An empty payload thus makes an 87-byte frame, the shortest
      // there is.
      EXPECT_EQ(f.size(), chunk + 87);
      EXPECT_EQ(f[0], 3);
      EXPECT_EQ(f[1], KindFile);
      // The builder was handed flagLast, yet it may appear on the final frame only; the other
      // flags are copied to every frame.
      EXPECT_EQ(f[2], uint8_t(flagBatch | flagRouted | (i + 1 == count ? flagLast : 0)));
      EXPECT_EQ(readU64(&f[3]), 0x0102030405060708ULL);
      EXPECT_EQ(readU32(&f[11]), i);
      EXPECT_EQ(readU32(&f[15]), count);
      EXPECT_EQ(readU64(&f[19]), n);
      EXPECT_TRUE(std::equal(digest.begin(), digest.end(), f.begin() + 27));
    }
    FeedResult r;
    for (uint32_t i = 0; i < count; i++) {
      r = fx.as.Feed(fs[i]);
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_TRUE(r.progress);
      if (i + 1 < count) {
        EXPECT_FALSE(r.payload);
      }
    }
    ASSERT_TRUE(r.payload);
    EXPECT_EQ(*r.payload, payload);
    EXPECT_EQ(r.kind, KindFile);
    EXPECT_EQ(r.progress->Percent, 100);
    EXPECT_EQ(r.progress->Done, int64_t(n));
    EXPECT_TRUE(r.progress->Batch);
    EXPECT_EQ(fx.as.OpenTransfers(), 0u);
  }
}

TEST(Frames, RoundTripLargestPayload) {
  Fixture fx;
  // The largest total the Assembler accepts: 2048 full chunks of 65536 bytes make 134217728 bytes.
  base::Bytes payload = pattern(size_t(maxItemBytes), 3);
  auto fs = frames(*fx.box, 42, payload);
  ASSERT_EQ(fs.size(), 2048u);
  FeedResult r = feedAll(fx.as, fs);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.payload);
  EXPECT_TRUE(*r.payload == payload);
  // Equal capacity means the buffer holds no slack from growing step by step, which at this size
  // could cost many megabytes more.
  EXPECT_EQ(r.payload->capacity(), payload.size());
}

TEST(Frames, TooManyChunks) {
  Fixture fx;
  // One byte more than 4096 full chunks hold, so the count rounds up to 4097. The array below is
  // left uninitialised, which spares filling 256 MiB.
  size_t n = size_t(4096) * 65536 + 1;
  std::unique_ptr<uint8_t[]> big(new uint8_t[n]);  // never read: the count is refused first
  for (const auto& [builder, build] : kBuilders) {
    auto r = build(*fx.box, KindFile, 0, 1, std::span<const uint8_t>(big.get(), n));
    ASSERT_FALSE(r.ok()) << builder;
    EXPECT_EQ(r.error().Text(), "payload too large: needs 4097 chunks, limit 4096") << builder;
  }
}

// A sealing task that throws is caught by its task's guard; the frames it did not write
// must not be handed out as sealed.
TEST(Frames, ASealingTaskThatThrowsFailsTheSeal) {
  base::SetGuardHook([](const std::string& label, const std::function<void()>& body) {
    try {
      // Only tasks with this label fail. Their body never runs, so their frames stay unwritten,
      // and the catch below swallows the exception just as a guard would.
      if (label == "帧加密") throw std::bad_alloc();
      body();
    } catch (...) {
    }
  });
  auto box = makeBox();
  // 300 chunks lie between the two sizes that RoundTripSizes names as sealed side by side. A small
  // payload might be sealed without any task, and the hook would have nothing to break.
  const base::Bytes payload = pattern(300 * 65536);
  auto sealed = SealFrames(*box, KindFile, 0, 9, payload);
  // Cleared before the check, since the hook is not tied to this test and would otherwise act on
  // tasks started by later ones.
  base::SetGuardHook(nullptr);
  EXPECT_FALSE(sealed.ok());
}

TEST(Frames, SealsAreFreshAndKeyBound) {
  Fixture fx;
  base::Bytes payload = pattern(100);
  auto a = frames(*fx.box, 1, payload);
  auto b = frames(*fx.box, 1, payload);
  EXPECT_NE(a[0], b[0]);  // fresh nonce per frame
  // The header of a[0] is well formed, so this Assembler can refuse it only when it tries to open
  // the seal with its own key. A frame that fails there must not open a transfer either.
  Assembler other(makeBox(99), fx.clock);
  auto r = other.Feed(a[0]);
  EXPECT_TRUE(r.err.Is(base::kAuthFailed)) << r.err.Text();
  EXPECT_EQ(other.OpenTransfers(), 0u);
}

// Sets a big-endian field of a frame's header.
void put32(base::Bytes& f, size_t at, uint32_t v) {
  // The highest byte goes first, with shifts of 24, 16, 8 and 0. Writing 4097 at offset 15 stores
  // 0, 0, 16, 1 in bytes 15 to 18, the chunk count.
  for (int i = 0; i < 4; i++) f[at + i] = uint8_t(v >> (24 - 8 * i));
}
void put64(base::Bytes& f, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) f[at + i] = uint8_t(v >> (56 - 8 * i));
}

TEST(Assembler, RefusesMalformedFramesInOrderWithoutChangingState) {
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> mutate;
    base::Error want;
    size_t which = 1;  // the frame that is changed
  };
  // The transfer has 2 * 65536 + 10 = 131082 bytes in three frames. Cases with two faults fix the
  // order of the checks: length, version, field bounds, and only then the seal. A count of 4 is
  // refused because this total needs 3, and in the last-chunk case a total of 131077 leaves room
  // for 5 bytes while the chunk brings 10. Flags have no bounds to break, so a change to them is
  // caught by the seal.
  const std::vector<Case> cases = {
      {"too short", [](base::Bytes& f) { f.resize(86); }, errFrameTooShort},
      {"short beats version", [](base::Bytes& f) { f.resize(10), f[0] = 2; }, errFrameTooShort},
      {"version", [](base::Bytes& f) { f[0] = 2; }, errBadVersion},
      {"version beats bounds", [](base::Bytes& f) { f[0] = 4, put32(f, 15, 0); }, errBadVersion},
      {"count 0", [](base::Bytes& f) { put32(f, 15, 0); }, errFieldOutOfBounds},
      {"count 4097", [](base::Bytes& f) { put32(f, 15, 4097); }, errFieldOutOfBounds},
      {"index = count", [](base::Bytes& f) { put32(f, 11, 3); }, errFieldOutOfBounds},
      {"total over 128 MiB", [](base::Bytes& f) { put64(f, 19, uint64_t(maxItemBytes) + 1); }, errFieldOutOfBounds},
      {"kind 0", [](base::Bytes& f) { f[1] = 0; }, errFieldOutOfBounds},
      {"kind 4", [](base::Bytes& f) { f[1] = 4; }, errFieldOutOfBounds},
      // Chunk sizes must match the announced total: no transfer can grow past it.
      {"count not matching total", [](base::Bytes& f) { put32(f, 15, 4); }, errFieldOutOfBounds},
      {"short middle chunk", [](base::Bytes& f) { f.resize(f.size() - 1); }, errFieldOutOfBounds},
      {"last chunk past the total", [](base::Bytes& f) { put64(f, 19, 2 * 65536 + 5); }, errFieldOutOfBounds, 2},
      {"flags changed", [](base::Bytes& f) { f[2] ^= flagBatch; }, base::kAuthFailed},
      {"ciphertext changed", [](base::Bytes& f) { f[100] ^= 1; }, base::kAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    base::Bytes payload = pattern(2 * 65536 + 10);
    auto fs = frames(*fx.box, 5, payload);
    ASSERT_EQ(fs.size(), 3u);
    // Opens the transfer first, so that a refused frame has existing state it could damage.
    ASSERT_FALSE(fx.as.Feed(fs[0]).err);

    // Changes a copy, because the good frames are needed afterwards to finish the transfer.
    base::Bytes bad = fs[c.which];
    c.mutate(bad);
    FeedResult r = fx.as.Feed(bad);
    EXPECT_TRUE(r.err.Is(c.want)) << r.err.Text();
    EXPECT_FALSE(r.payload);
    EXPECT_FALSE(r.progress);

    // Nothing changed: the transfer still completes from the good frames.
    EXPECT_EQ(fx.as.OpenTransfers(), 1u);
    ASSERT_FALSE(fx.as.Feed(fs[1]).err);
    FeedResult done = fx.as.Feed(fs[2]);
    ASSERT_TRUE(done.payload);
    EXPECT_EQ(*done.payload, payload);
  }
}

TEST(Assembler, AnyChangedByteIsRefused) {
  Fixture fx;
  auto fs = frames(*fx.box, 9, pattern(40));
  const base::Bytes& good = fs[0];
  for (size_t i = 0; i < good.size(); i++) {
    base::Bytes bad = good;
    bad[i] ^= 0x10;
    FeedResult r = fx.as.Feed(bad);
    ASSERT_TRUE(r.err) << "byte " << i;
    // Changes to these fields may be caught by the cheap checks before the seal is tried, so any
    // error will do. Flags, id, digest and everything after the header must fail at the seal
    // itself.
    bool inChecked = i == 0 || i == 1 || (i >= 11 && i < 27);  // version, kind, index, count, total
    if (!inChecked) {
      EXPECT_TRUE(r.err.Is(base::kAuthFailed)) << "byte " << i << ": " << r.err.Text();
    }
  }
  EXPECT_EQ(fx.as.OpenTransfers(), 0u);
  // The untouched frame still completes, so none of the refused copies left anything behind under
  // its id.
  EXPECT_TRUE(fx.as.Feed(good).payload);
}

TEST(Assembler, RepeatedChunkIsIgnored) {
  Fixture fx;
  auto fs = frames(*fx.box, 3, pattern(65536 + 1));
  FeedResult first = fx.as.Feed(fs[0]);
  ASSERT_TRUE(first.progress);
  EXPECT_EQ(first.progress->Done, 65536);
  // 65536 of 65537 bytes is 99.998 percent. Rounding to the nearest number would show 100 while a
  // byte is still missing.
  EXPECT_EQ(first.progress->Percent, 99);
  FeedResult again = fx.as.Feed(fs[0]);
  EXPECT_FALSE(again.err);
  // A repeat is neither an error nor progress; the empty result tells the caller that there is
  // nothing new to show.
  EXPECT_FALSE(again.progress);
  EXPECT_FALSE(again.payload);
  FeedResult last = fx.as.Feed(fs[1]);
  ASSERT_TRUE(last.payload);
  EXPECT_EQ(last.payload->size(), 65537u);
}

TEST(Assembler, ChunksOutOfOrder) {
  Fixture fx;
  base::Bytes payload = pattern(3 * 65536 + 3);
  auto fs = frames(*fx.box, 8, payload);
  ASSERT_EQ(fs.size(), 4u);
  // Chunk 2 waits for 0 and 1, chunk 0 is taken at once, and chunk 3 joins the wait. Feeding chunk
  // 1 at the end releases 2 and 3 together and completes the payload.
  for (int i : {2, 0, 3}) {
    FeedResult r = fx.as.Feed(fs[i]);
    ASSERT_FALSE(r.err);
    EXPECT_FALSE(r.payload);
  }
  EXPECT_FALSE(fx.as.Feed(fs[2]).progress);  // still a repeat while waiting for its turn
  FeedResult r = fx.as.Feed(fs[1]);
  ASSERT_TRUE(r.payload);
  EXPECT_EQ(*r.payload, payload);
}

// What waits for its turn is bounded per transfer, in memory and on the way to a sink alike:
// up to maxAheadBytes waits, one chunk more drops the transfer; chunks taken in order free
// their room again.
TEST(Assembler, ChunksAheadOfTheirTurnAreBounded) {
  struct keepingSink : pieceSink {
    void Put(std::span<const uint8_t> piece) override { got.insert(got.end(), piece.begin(), piece.end()); }
    base::Bytes got;
  };
  const size_t room = size_t(Assembler::maxAheadBytes / int64_t(chunkSize));
  // Makes room + 7 frames: room + 6 full ones and a last one of 3 bytes. That leaves enough chunks
  // to go past the limit once and to wait again after the first batch has left.
  const base::Bytes payload = pattern((room + 6) * chunkSize + 3);
  for (bool toSink : {false, true}) {
    SCOPED_TRACE(toSink ? "to a sink" : "in memory");
    Fixture fx;
    // The factory stores each sink here so the test can read what was put into it. The second
    // fixture's factory replaces the first sink, so the final comparison sees only the transfer
    // that completed.
    std::shared_ptr<keepingSink> sink;
    if (toSink)
      fx.as.StreamTo([&](uint64_t, uint8_t, bool, int64_t) { return sink = std::make_shared<keepingSink>(); });
    auto fs = frames(*fx.box, 21, payload, KindFile);
    ASSERT_EQ(fs.size(), room + 7);

    // 1..room wait for chunk 0; room + 1 would be one too many.
    for (size_t i = 1; i <= room; i++) ASSERT_FALSE(fx.as.Feed(fs[i]).err) << i;
    FeedResult over = fx.as.Feed(fs[room + 1]);
    EXPECT_TRUE(over.err.Is(errTooFarAhead)) << over.err.Text();
    EXPECT_FALSE(over.progress);
    EXPECT_EQ(fx.as.OpenTransfers(), 0u);

    // Taken in order, the waiting chunks leave: the same transfer fills its room again.
    Fixture again;
    if (toSink)
      again.as.StreamTo([&](uint64_t, uint8_t, bool, int64_t) { return sink = std::make_shared<keepingSink>(); });
    for (size_t i = 1; i <= room; i++) ASSERT_FALSE(again.as.Feed(fs[i]).err) << i;
    ASSERT_FALSE(again.as.Feed(fs[0]).err);
    // Chunk 0 has let chunks 1 to room go, and room + 1 is held back, so these five have to wait.
    // If the earlier ones still counted against the limit, the first of these would already be
    // refused.
    for (size_t i = room + 2; i < fs.size(); i++) ASSERT_FALSE(again.as.Feed(fs[i]).err) << i;
    FeedResult last = again.as.Feed(fs[room + 1]);
    ASSERT_FALSE(last.err) << last.err.Text();
    if (toSink) {
      ASSERT_TRUE(last.sink);
      EXPECT_EQ(sink->got, payload);
    } else {
      ASSERT_TRUE(last.payload);
      EXPECT_EQ(*last.payload, payload);
    }
  }
}

TEST(Assembler, ConflictDropsTheTransfer) {
  Fixture fx;
  auto a = frames(*fx.box, 77, pattern(3 * 65536));
  auto other = frames(*fx.box, 77, pattern(65536 + 5));  // same id, another total
  ASSERT_FALSE(fx.as.Feed(a[0]).err);
  // Same id and index but another total. The Assembler can't tell which of the two is right, so
  // the conflict ends the open transfer as well as refusing this frame.
  FeedResult r = fx.as.Feed(other[0]);
  EXPECT_TRUE(r.err.Is(errChunkConflict));
  EXPECT_EQ(fx.as.OpenTransfers(), 0u);
  // The earlier chunk is gone: the rest of the transfer no longer completes.
  EXPECT_FALSE(fx.as.Feed(a[1]).payload);
  FeedResult tail = fx.as.Feed(a[2]);
  EXPECT_FALSE(tail.payload);
  ASSERT_TRUE(tail.progress);
  // a[1] opened a new transfer under the same id and a[2] joined it. Done counts both chunks,
  // 131072 bytes, although they are still waiting for chunk 0.
  EXPECT_EQ(tail.progress->Done, 2 * 65536);
}

TEST(Assembler, ConflictOnEachSharedField) {
  struct Case {
    const char* name;
    uint8_t kind;
    uint8_t flags;
    size_t size;
    uint8_t salt;
  };
  // Each case differs from the first transfer in one shared field and keeps the size, so the total
  // can't be what causes the conflict. Salt 1 changes the content and with it the digest.
  const std::vector<Case> cases = {
      {"kind", KindFile, 0, 2 * 65536, 0},
      {"batch flag", KindImage, flagBatch, 2 * 65536, 0},
      {"digest", KindImage, 0, 2 * 65536, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto a = frames(*fx.box, 4, pattern(2 * 65536));
    auto b = frames(*fx.box, 4, pattern(c.size, c.salt), c.kind, c.flags);
    ASSERT_FALSE(fx.as.Feed(a[0]).err);
    // Feeds index 1, which has not arrived yet, so the frame can't be taken for a repeat of chunk
    // 0.
    EXPECT_TRUE(fx.as.Feed(b[1]).err.Is(errChunkConflict));
    EXPECT_EQ(fx.as.OpenTransfers(), 0u);
  }
  // The routed flag plays no part.
  Fixture fx;
  auto a = frames(*fx.box, 4, pattern(2 * 65536));
  auto b = frames(*fx.box, 4, pattern(2 * 65536), KindImage, flagRouted);
  ASSERT_FALSE(fx.as.Feed(a[0]).err);
  EXPECT_TRUE(fx.as.Feed(b[1]).payload);
}

TEST(Assembler, FifthTransferEvictsLeastRecentlyTouched) {
  Fixture fx;
  std::vector<std::vector<base::Bytes>> t;
  // Transfer id sits at index id - 1. Each payload is slightly over 65536 bytes, so it needs two
  // frames and stays open after the first.
  for (uint64_t id = 1; id <= 5; id++) t.push_back(frames(*fx.box, id, pattern(65536 + id, uint8_t(id))));
  for (int i = 0; i < 4; i++) {
    ASSERT_FALSE(fx.as.Feed(t[i][0]).err);
    fx.clock.Advance(std::chrono::seconds(1));
  }
  // Last touches are now 4 s for id 1, and 1, 2 and 3 s for ids 2, 3 and 4. The fifth transfer
  // arrives at 5 s and pushes out id 2; without the touch it would have been id 1.
  fx.as.Feed(t[0][0]);  // a repeat still counts as a touch
  fx.clock.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(fx.as.Feed(t[4][0]).err);
  EXPECT_EQ(fx.as.OpenTransfers(), 4u);
  for (int i : {0, 2, 3, 4}) EXPECT_TRUE(fx.as.Feed(t[i][1]).payload) << i;
  EXPECT_FALSE(fx.as.Feed(t[1][1]).payload);  // transfer 2 was dropped
}

TEST(Assembler, SweepDropsStaleTransfers) {
  Fixture fx;
  auto a = frames(*fx.box, 1, pattern(65537));
  auto b = frames(*fx.box, 2, pattern(65537));
  auto c = frames(*fx.box, 3, pattern(65537));
  ASSERT_FALSE(fx.as.Feed(a[0]).err);
  fx.clock.Advance(std::chrono::seconds(90));
  ASSERT_FALSE(fx.as.Feed(b[0]).err);  // exactly 90 s: kept
  EXPECT_EQ(fx.as.OpenTransfers(), 2u);
  // Now a was last touched 90.001 s ago and b 1 ms ago, so the next sweep may take only a.
  fx.clock.Advance(std::chrono::milliseconds(1));
  // A refused frame does not sweep.
  base::Bytes bad = c[0];
  bad[0] = 9;
  EXPECT_TRUE(fx.as.Feed(bad).err);
  EXPECT_EQ(fx.as.OpenTransfers(), 2u);
  ASSERT_FALSE(fx.as.Feed(c[0]).err);
  EXPECT_EQ(fx.as.OpenTransfers(), 2u);  // a dropped, b and c open
  // With its first chunk gone, this frame merely starts a new transfer that can't complete.
  EXPECT_FALSE(fx.as.Feed(a[1]).payload);
  EXPECT_TRUE(fx.as.Feed(b[1]).payload);
}

TEST(Assembler, DigestMismatchDropsTheTransfer) {
  Fixture fx;
  base::Bytes payload = pattern(65536 + 9);
  Digest wrong{};
  wrong[0] = 1;
  // Built by hand because the frame builders compute the digest themselves. Both frames are sealed
  // correctly around the wrong digest, so they pass every check on a single frame, and the fault
  // shows only once the whole payload has been hashed.
  auto f0 = buildFrame(*fx.box, KindImage, 0, 6, 0, 2, payload.size(), wrong, std::span(payload).first(65536));
  auto f1 = buildFrame(*fx.box, KindImage, 0, 6, 1, 2, payload.size(), wrong, std::span(payload).subspan(65536));
  ASSERT_TRUE(f0.ok() && f1.ok());
  EXPECT_FALSE(fx.as.Feed(*f0).err);
  FeedResult r = fx.as.Feed(*f1);
  EXPECT_TRUE(r.err.Is(errDigestMismatch));
  EXPECT_FALSE(r.payload);
  EXPECT_EQ(fx.as.OpenTransfers(), 0u);
}

// A sink that takes the frames' digest itself: the Assembler checks the sink's answer, in
// place of its own, before it hands the sink on.
TEST(Assembler, ASinkThatTakesTheFramesDigestIsCheckedByIt) {
  struct digestingSink : pieceSink {
    void Put(std::span<const uint8_t> piece) override {
      // Hashes the pieces as they come, which relies on Put being called in payload order.
      hash.Update(piece);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    bool DigestsFrames() const override { return true; }
    Digest FrameDigest() override {
      asked++;
      Digest d = asDigest(hash.Final());
      // Flips one bit of the answer while the bytes stay right, so a refusal can come only from
      // the sink's digest.
      if (spoil) d[0] ^= 1;
      return d;
    }
    base::Blake2b256 hash;
    base::Bytes got;
    int asked = 0;
    bool spoil = false;
  };
  for (bool spoil : {false, true}) {
    SCOPED_TRACE(spoil);
    Fixture fx;
    std::shared_ptr<digestingSink> sink;
    fx.as.StreamTo([&](uint64_t, uint8_t, bool, int64_t) {
      sink = std::make_shared<digestingSink>();
      sink->spoil = spoil;
      return sink;
    });
    const base::Bytes payload = pattern(3 * 65536 + 5);
    FeedResult r = feedAll(fx.as, frames(*fx.box, 12, payload, KindFile));
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->asked, 1);
    // Holds in the spoiled case too: the pieces reach the sink before the digest is checked. What
    // a sink has collected counts only once the result hands the sink back.
    EXPECT_EQ(sink->got, payload);
    EXPECT_EQ(r.err.Is(errDigestMismatch), spoil);
    EXPECT_EQ(r.sink != nullptr, !spoil);
  }
}

TEST(Assembler, ProgressCarriesTheFileName) {
  Fixture fx;
  auto payload = EncodeFilePayload("../报告:v2.pdf", pattern(200000));
  ASSERT_TRUE(payload.ok());
  auto fs = frames(*fx.box, 11, *payload, KindFile);
  FeedResult r;
  for (size_t i = 0; i < fs.size(); i++) {
    r = fx.as.Feed(fs[i]);
    ASSERT_TRUE(r.progress);
    EXPECT_EQ(r.progress->Name, "报告_v2.pdf");
    EXPECT_EQ(r.progress->ID, 11u);
    // Total covers the encoded payload, not just the file: 2 length bytes, 16 name bytes and
    // 200000 of content make 200018. The name lies in the first chunk alone, yet every later
    // progress has to carry it.
    EXPECT_EQ(r.progress->Total, int64_t(payload->size()));
  }
  EXPECT_TRUE(r.payload);

  // A batch file shows its sanitised relative path.
  auto batch = EncodeFilePayload("a/../b\\c.txt", pattern(10));
  auto bf = frames(*fx.box, 12, *batch, KindFile, flagBatch);
  EXPECT_EQ(fx.as.Feed(bf[0]).progress->Name, "a/b/c.txt");

  // A name field longer than the first chunk leaves the name empty for the whole transfer.
  std::string longName(65535, 'n');
  // The encoding takes 2 + 65535 + 10 = 65547 bytes. The first chunk has room for 65534 bytes of
  // the name, one too few, so it can't be read from there.
  auto big = EncodeFilePayload(longName, pattern(10));
  auto lf = frames(*fx.box, 13, *big, KindFile);
  ASSERT_EQ(lf.size(), 2u);
  EXPECT_EQ(fx.as.Feed(lf[0]).progress->Name, "");
  FeedResult end = fx.as.Feed(lf[1]);
  EXPECT_EQ(end.progress->Name, "");
  ASSERT_TRUE(end.payload);
  EXPECT_EQ(DecodeFilePayload(*end.payload)->name, std::string(255, 'n')) << "shortened, as it is saved";
}

TEST(Payloads, Decode) {
  struct Case {
    base::Bytes in;
    std::string err;  // empty: decodes
    std::string name;
    size_t content;
  };
  // The layout is a two-byte big-endian name length, the name, then the content. {0, 5, 'a', 'b'}
  // promises five name bytes and brings two, so it is truncated; a length of 0 is valid and gives
  // the fallback name.
  const std::vector<Case> cases = {
      {{}, "file payload too short", "", 0},
      {{0}, "file payload too short", "", 0},
      {{0, 5, 'a', 'b'}, "file payload truncated", "", 0},
      {{0, 0}, "", "received.bin", 0},
      {{0, 3, 'a', '.', 'b', 1, 2}, "", "a.b", 2},
      {{0, 6, '.', '.', '/', 'x', '?', 'y'}, "", "x_y", 0},
  };
  for (const Case& c : cases) {
    auto r = DecodeFilePayload(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_EQ(DecodeBatchPayload(c.in).error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->content.size(), c.content);
    // The content is a view into the input, so the input must outlive the decoded result.
    if (c.content) {
      EXPECT_EQ(r->content.data(), c.in.data() + c.in.size() - c.content);  // shares storage
    }
  }
  auto enc = EncodeFilePayload("dir/sub/../f.txt", base::Bytes{9, 8});
  auto b = DecodeBatchPayload(*enc);
  ASSERT_TRUE(b.ok());
  // ".." is dropped, not resolved: sub stays, where resolving would give dir/f.txt.
  EXPECT_EQ(b->parts, (std::vector<std::string>{"dir", "sub", "f.txt"}));
  EXPECT_EQ(base::Bytes(b->content.begin(), b->content.end()), (base::Bytes{9, 8}));
  // 65535 is the most a two-byte length can hold, so one byte more must fail instead of wrapping
  // round to 0.
  EXPECT_FALSE(EncodeFilePayload(std::string(65536, 'x'), {}).ok());
  EXPECT_TRUE(EncodeFilePayload(std::string(65535, 'x'), {}).ok());
}

TEST(Payloads, KindNames) {
  EXPECT_EQ(kindName(KindImage), T("kind.image"));
  EXPECT_EQ(kindName(KindFile), T("kind.file"));
  for (uint8_t k : {0, 1, 4, 255}) EXPECT_EQ(kindName(k), T("kind.text"));
}

TEST(Sanitize, FileNames) {
  // Only what follows the last slash or backslash is kept, and an empty rest becomes the fallback
  // name. Replacement goes by character, not byte: the two tag characters take four bytes each but
  // give two underscores. U+200D and U+200C are kept because joined emoji and Persian spelling
  // need them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../x.exe", "x.exe"},
      {"a:b?.txt", "a_b_.txt"},
      {"   ", "received.bin"},
      {"dir\\", "received.bin"},
      {"", "received.bin"},
      {".", "received.bin"},
      {"..", "received.bin"},
      {"c:\\Windows\\..\\evil.dll", "evil.dll"},
      {"<a>|\"*b", "_a____b"},
      {std::string("a\0b", 3), "a_b"},
      {"tab\there", "tab_here"},
      {" \u3000 照片.png\u00a0 ", "照片.png"},
      {"bad\xff.txt", "bad\uFFFD.txt"},
      {" .. ", "received.bin"},
      // As saved: invisible characters that would change how the name reads become "_".
      {"invoice\u202Egpj.exe", "invoice_gpj.exe"},
      {"a\u2066b\u200Fc\u061C", "a_b_c_"},
      {"zero\u200Bwidth\u2060join\uFEFF.txt", "zero_width_join_.txt"},
      {"soft\u00ADhyphen\u2028line", "soft_hyphen_line"},
      {"tag\U000E0041\U000E007F.png", "tag__.png"},
      {"\U0001F468\u200D\U0001F4BB \u0646\u200C\u0645.png", "\U0001F468\u200D\U0001F4BB \u0646\u200C\u0645.png"},
      {"CON.txt", "_CON.txt"},
      {"name. .", "name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeFileName(in), want) << in;
  auto parts = sanitizeRelPath("re\u200Bport/a\u202Eb");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(*parts, (std::vector<std::string>{"re_port", "a_b"}));
}

TEST(Sanitize, RelativePaths) {
  using V = std::vector<std::string>;
  // Each part is cleaned by itself and dropped if nothing remains, which is how "..." and ". . "
  // vanish. The fallback name is used only when no part is left at all.
  const std::vector<std::pair<std::string, V>> cases = {
      {"a/../b//c", V{"a", "b", "c"}},
      {"/../\\..//.", V{"received.bin"}},
      {"", V{"received.bin"}},
      {" a / b ", V{"a", "b"}},
      {"x\\y/z:1.txt", V{"x", "y", "z_1.txt"}},
      {"../../etc/passwd", V{"etc", "passwd"}},
      {"photos/ . /y.png", V{"photos", "y.png"}},
      {"x/.../. . /y.txt", V{"x", "y.txt"}},
  };
  for (const auto& [in, want] : cases) {
    auto parts = sanitizeRelPath(in);
    ASSERT_TRUE(parts.ok()) << in;
    EXPECT_EQ(*parts, want) << in;
  }
}

std::string repeat(size_t n, const std::string& piece) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += piece;
  return s;
}

// A path too deep or too long is refused as a whole, from what was read up to the limit:
// a full name field of folders costs no more than the limit's worth of parts.
TEST(Sanitize, DeepAndLongPathsAreRefused) {
  // Sixteen such parts with 15 separators make 16 * 255 + 15 = 4095 bytes, which pass; the refused
  // path has 16 * 256 + 1 = 4097. The limits apply to the parts that are kept, so 90000 bytes of
  // "/./" still give a single part.
  const std::string part255(255, 'p');
  struct Case {
    const char* what;
    std::string in;
    size_t parts;  // 0: refused
  } cases[] = {
      {"as deep as allowed", repeat(kMaxPathParts - 1, "a/") + "f", kMaxPathParts},
      {"one part deeper", repeat(kMaxPathParts, "a/") + "f", 0},
      {"a full name field of folders", repeat(32767, "a/") + "f", 0},
      {"as long as allowed", repeat(15, part255 + "/") + part255, 16},
      {"a byte longer", repeat(16, part255 + "/") + "f", 0},
      {"separators and dots do not count", repeat(30000, "/./") + "f", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = sanitizeRelPath(c.in);
    if (c.parts) {
      ASSERT_TRUE(r.ok()) << r.error().Text().substr(0, 80);
      EXPECT_EQ(r->size(), c.parts);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kPathTooLong));
    EXPECT_EQ(r.error().Text().rfind("path too long: ", 0), 0u);
    EXPECT_LE(r.error().Text().size(), kMaxPathBytes + 300) << "the text holds what was read, no more";
  }
  // The decoder refuses it with the same error; the name shown is empty.
  auto enc = EncodeFilePayload(repeat(kMaxPathParts, "a/") + "f", std::vector<uint8_t>{1, 2});
  ASSERT_TRUE(enc.ok());
  auto dec = DecodeBatchPayload(*enc);
  ASSERT_FALSE(dec.ok());
  EXPECT_TRUE(dec.error().Is(kPathTooLong));
  // As a batch file the name is cleaned as a path and refused for its depth. As a single file only
  // the last part matters, so the same bytes give "f".
  EXPECT_EQ(peekFileName(*enc, true), "");
  EXPECT_EQ(peekFileName(*enc, false), "f");
}

}  // namespace
}  // namespace tandril
