/*
 * Cuts a payload into 64 KiB chunks, seals each behind a clear header, and on the receiving side
 * puts such frames back together. Sending runs from the chunk count and the BLAKE2b-256 of the
 * whole payload to putHeader and Box, once per chunk; every header repeats the same id, count,
 * total and digest. Assembler::Feed reverses this one frame at a time: bounds first, then opening,
 * then the transfer's state, and at the last chunk the digest. The file payload codecs and name
 * sanitisers work on the plain payload, before sealing or after reassembly, except that Feed peeks
 * at the name in a first chunk.
 */
#include "client/engine/protocol.h"

#include <algorithm>

#include <cstring>

#include "base/format.h"
#include "base/task.h"
#include "base/utf.h"
#include "client/core/i18n.h"
#include "client/media/filesave.h"

namespace tandril {

namespace {

// Built from shifts, so the bytes come out big-endian on any host, as readU32 expects them.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void putU64(uint8_t* p, uint64_t v) {
  putU32(p, uint32_t(v >> 32));
  putU32(p + 4, uint32_t(v));
}

bool isSep(char c) { return c == '/' || c == '\\'; }

const base::Error errFileTooShort("file payload too short");
const base::Error errFileTruncated("file payload truncated");

// Splits "len(2) || name || content" without sanitising.
bool splitNamed(std::span<const uint8_t> payload, std::string_view& name, std::span<const uint8_t>& content,
                base::Error& err) {
  // The two length bytes may be read only after this check. On success both results are views into
  // payload, so they live no longer than its storage.
  if (payload.size() < 2) {
    err = errFileTooShort;
    return false;
  }
  // Big-endian: bytes 01 04 give n = 260, so the payload needs at least 262 bytes. One of exactly
  // 262 passes with empty content.
  size_t n = size_t(payload[0]) << 8 | payload[1];
  if (payload.size() < 2 + n) {
    err = errFileTruncated;
    return false;
  }
  name = std::string_view(reinterpret_cast<const char*>(payload.data() + 2), n);
  content = payload.subspan(2 + n);
  return true;
}

std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

// A longer sum is cut to 32 bytes; a shorter one leaves zeros at the end.
Digest asDigest(std::span<const uint8_t> sum) {
  Digest d{};
  std::copy_n(sum.begin(), std::min(sum.size(), d.size()), d.begin());
  return d;
}

// Text is also the answer for a kind outside the known ones.
std::string kindName(uint8_t kind) {
  switch (kind) {
    case KindImage:
      return T("kind.image");
    case KindFile:
      return T("kind.file");
    default:
      return T("kind.text");
  }
}

uint64_t newXferID() {
  uint8_t b[8] = {};
  // The random source fails only when the system cannot give randomness at all; the
  // frames' own nonces would fail to seal then as well.
  (void)base::RandomFill(b);
  return readU64(b);
}

uint32_t chunkCount(uint64_t n) {
  if (n == 0) return 1;
  // Rounds up: 65536 bytes give 1 chunk, 65537 give 2.
  uint64_t c = (n + chunkSize - 1) / chunkSize;
  // Clamped rather than narrowed, so that a huge payload cannot wrap to a small count and slip
  // past checkCount.
  return c > UINT32_MAX ? UINT32_MAX : uint32_t(c);
}

base::Result<base::Bytes> buildFrame(const Box& box, uint8_t kind, uint8_t flags, uint64_t id, uint32_t index,
                                     uint32_t count, uint64_t total, const Digest& digest,
                                     std::span<const uint8_t> chunk) {
  return buildFrame(box, kind, flags, id, index, count, total, digest, chunk, base::Bytes());
}

namespace {

// Fills exactly frameHeaderLen bytes: version at 0, kind at 1, flags at 2, id at 3, index at 11,
// count at 15, total at 19, digest at 27 to 58. Feed reads the same offsets, so the two must
// change together.
void putHeader(uint8_t* h, uint8_t kind, uint8_t flags, uint64_t id, uint32_t index, uint32_t count, uint64_t total,
               const Digest& digest) {
  h[0] = frameVersion;
  h[1] = kind;
  // The caller's flagLast is discarded and worked out from the index: flags 0x03 over two chunks
  // become 0x02 on the first frame and 0x03 on the second.
  h[2] = uint8_t(flags & ~flagLast);
  if (index + 1 == count) h[2] |= flagLast;
  putU64(&h[3], id);
  putU32(&h[11], index);
  putU32(&h[15], count);
  putU64(&h[19], total);
  std::memcpy(&h[27], digest.data(), digest.size());
}

// Feed refuses a count above the same maxChunks, so the senders stop here before hashing or
// sealing anything. An empty error means the count is fine.
base::Error checkCount(uint32_t count) {
  if (count > maxChunks)
    return base::Error(base::Sprintf("payload too large: needs %d chunks, limit %d", count, maxChunks));
  return {};
}

}  // namespace

base::Result<base::Bytes> buildFrame(const Box& box, uint8_t kind, uint8_t flags, uint64_t id, uint32_t index,
                                     uint32_t count, uint64_t total, const Digest& digest,
                                     std::span<const uint8_t> chunk, base::Bytes frame) {
  std::array<uint8_t, frameHeaderLen> h{};
  putHeader(h.data(), kind, flags, id, index, count, total, digest);

  // The reserve covers header, nonce, tag and chunk: 65623 bytes for a full one. Storage handed
  // back from an earlier full frame is already large enough.
  frame.clear();
  frame.reserve(frameOverhead + chunk.size());
  // Resized and copied, not inserted: GCC 12 at -O3 wrongly sees the insert write past the
  // reserved buffer (-Warray-bounds, -Wstringop-overflow).
  frame.resize(h.size());
  std::copy(h.begin(), h.end(), frame.begin());
  return box.Seal(std::move(frame), h, chunk);
}

base::Result<std::vector<base::Bytes>> BuildFramesFlags(const Box& box, uint8_t kind, uint8_t flags, uint64_t id,
                                                        std::span<const uint8_t> payload) {
  uint32_t count = chunkCount(payload.size());
  if (base::Error err = checkCount(count)) return err;
  Digest digest = asDigest(base::Blake2b256Sum(payload));
  std::vector<base::Bytes> frames;
  frames.reserve(count);
  // An empty payload still makes one pass, with lo = hi = 0, and so yields one frame with an empty
  // chunk.
  for (uint32_t i = 0; i < count; i++) {
    size_t lo = size_t(i) * chunkSize;
    size_t hi = std::min(payload.size(), lo + chunkSize);
    auto f = buildFrame(box, kind, flags, id, i, count, payload.size(), digest, payload.subspan(lo, hi - lo));
    // One failure gives up the whole list; frames already sealed are discarded.
    if (!f) return f.error();
    frames.push_back(std::move(f).value());
  }
  return frames;
}

std::span<const uint8_t> frameList::operator[](size_t i) const {
  if (!block_) return separate_[i];
  constexpr size_t full = chunkSize + frameOverhead;
  const size_t lo = i * full;
  // Only the last frame can be shorter. For 100000 payload bytes the block holds 100174; frame 1
  // starts at 65623 and gets the remaining 34551, which is 34464 of chunk plus 87. There is no
  // range check: i must be below size().
  return std::span<const uint8_t>(block_.get() + lo, std::min(full, blockBytes_ - lo));
}

base::Result<frameList> SealFrames(const Box& box, uint8_t kind, uint8_t flags, uint64_t id,
                                   std::span<const uint8_t> payload) {
  // Checked before the hash so that an oversized payload costs no hashing; the overload checks
  // again because it can be called directly.
  if (base::Error err = checkCount(chunkCount(payload.size()))) return err;
  return SealFrames(box, kind, flags, id, payload, asDigest(base::Blake2b256Sum(payload)));
}

namespace {

// Frames from this many on are sealed by a few tasks side by side, each a run of its own.
constexpr uint32_t kSealApart = 256;
// The calling thread takes one of these runs itself, so three tasks are started.
constexpr uint32_t kSealTasks = 4;

}  // namespace

base::Result<frameList> SealFrames(const Box& box, uint8_t kind, uint8_t flags, uint64_t id,
                                   std::span<const uint8_t> payload, const Digest& digest) {
  const uint32_t count = chunkCount(payload.size());
  if (base::Error err = checkCount(count)) return err;
  frameList out;
  out.count_ = count;
  const size_t bytes = payload.size() + size_t(count) * frameOverhead;
  // Not zeroed: the sealing writes every byte, and the tasks that write them take the
  // fresh pages' faults side by side.
  out.block_ = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
  out.blockBytes_ = bytes;
  // Given before the first write, while the new pages are still untouched.
  base::AdviseLarge(out.block_.get(), bytes);
  // Frames [from, to) in place; every frame before the last is the same size.
  const auto seal = [&](uint32_t from, uint32_t to) -> base::Error {
    // The start of a run follows from its first index alone, because the frames before it are full
    // size. Runs therefore write separate parts of the block and need no lock.
    uint8_t* at = out.block_.get() + size_t(from) * (chunkSize + frameOverhead);
    for (uint32_t i = from; i < to; i++) {
      const size_t lo = size_t(i) * chunkSize;
      const std::span<const uint8_t> chunk = payload.subspan(lo, std::min(payload.size() - lo, chunkSize));
      // The header has to be in place before SealInto, which reads it from this same buffer.
      putHeader(at, kind, flags, id, i, count, payload.size(), digest);
      // The rest of the frame after its header: the chunk's length plus 28 bytes for nonce and
      // tag.
      const std::span<uint8_t> sealed(at + frameHeaderLen,
                                      chunk.size() + base::kAesGcmNonceSize + base::kAesGcmTagSize);
      if (base::Error err = box.SealInto(std::span<const uint8_t>(at, frameHeaderLen), chunk, sealed)) return err;
      at += frameOverhead + chunk.size();
    }
    return {};
  };
  const uint32_t runs = count >= kSealApart ? kSealTasks : 1;
  // Rounded up so that the runs cover every frame: 257 frames give per = 65, hence three runs of
  // 65 and a last one of 62.
  const uint32_t per = (count + runs - 1) / runs;
  // A run that ends without its answer (it threw, and its task's guard caught it) fails
  // the whole: its frames were not written.
  std::vector<base::Error> errs(runs, base::Error("seal: a sealing task did not finish"));
  {
    std::vector<base::Task> tasks;
    for (uint32_t r = 1; r < runs; r++)
      tasks.emplace_back("帧加密", [&, r] { errs[r] = seal(r * per, std::min(count, (r + 1) * per)); });
    // Sealed on the calling thread. The tasks hold references to errs, out and seal, so the block
    // must close, joining them, before errs is read or out is returned.
    errs[0] = seal(0, std::min(count, per));
  }  // the tasks are joined here
  // The first error in run order is the one reported, whichever run failed first in time.
  for (const auto& err : errs)
    if (err) return err;
  return out;
}

base::Result<FilePayload> DecodeFilePayload(std::span<const uint8_t> payload) {
  std::string_view name;
  std::span<const uint8_t> content;
  base::Error err;
  if (!splitNamed(payload, name, content, err)) return err;
  return FilePayload{sanitizeFileName(name), content};
}

base::Result<BatchPayload> DecodeBatchPayload(std::span<const uint8_t> payload) {
  std::string_view name;
  std::span<const uint8_t> content;
  base::Error err;
  if (!splitNamed(payload, name, content, err)) return err;
  // Unlike a single file name, a batch path can be refused, and then the whole payload fails to
  // decode.
  auto parts = sanitizeRelPath(name);
  if (!parts) return parts.error();
  return BatchPayload{std::move(*parts), content};
}

base::Result<base::Bytes> EncodeFileName(std::string_view name) {
  // The length field has two bytes, so 65535 is the longest name it can state. A length of 300 is
  // written as 01 2C.
  if (name.size() > 0xFFFF) return base::Error("file name too long");
  base::Bytes out;
  out.reserve(2 + name.size());
  out.push_back(uint8_t(name.size() >> 8));
  out.push_back(uint8_t(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// The name is written as given; DecodeFilePayload sanitises it on the reading side.
base::Result<base::Bytes> EncodeFilePayload(std::string_view name, std::span<const uint8_t> content) {
  auto out = EncodeFileName(name);
  if (!out) return out;
  out->reserve(out->size() + content.size());
  out->insert(out->end(), content.begin(), content.end());
  return out;
}

std::string peekFileName(std::span<const uint8_t> chunk, bool batch) {
  if (chunk.size() < 2) return "";
  size_t n = size_t(chunk[0]) << 8 | chunk[1];
  // A long name can reach past the first chunk: 65535 bytes plus the length field need 65537, one
  // more than a chunk holds. The name then stays unknown here, though decoding the full payload
  // still finds it.
  if (n == 0 || chunk.size() < 2 + n) return "";
  std::string_view raw(reinterpret_cast<const char*>(chunk.data() + 2), n);
  if (!batch) return sanitizeFileName(raw);
  auto parts = sanitizeRelPath(raw);
  return parts ? joinParts(*parts) : "";
}

// The names shown are the names saved: one sanitiser for both.
std::string sanitizeFileName(std::string_view name) {
  // Both separators count on every platform: "a/b\c.txt" becomes "c.txt".
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return safePathElement(name);
}

base::Result<std::vector<std::string>> sanitizeRelPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t units = 0;  // of the parts joined, as the file system counts them
  size_t i = 0;
  // Runs with i equal to the size as well, so the piece after the last separator is taken, and an
  // empty path gets one pass.
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !isSep(path[j])) j++;
    std::string_view piece = base::TrimSpace(path.substr(i, j - i));
    if (!emptyPathPart(piece)) {
      parts.push_back(safePathElement(piece));
      // The extra unit is the slash joinParts would put before every part but the first: parts of
      // 2 and 1 units come to 4.
      units += (parts.size() > 1 ? 1 : 0) + nameUnits(parts.back(), nativeNames());
      // Refused as soon as it is too deep or too long: the rest is never looked at.
      if (parts.size() > kMaxPathParts || units > kMaxPathBytes) return pathTooLong(joinParts(parts));
    }
    i = j + 1;
  }
  // Callers can rely on at least one part, even when every piece was dropped.
  if (parts.empty()) parts.push_back("received.bin");
  return parts;
}

// The clock is kept by reference and must outlive the Assembler.
Assembler::Assembler(std::shared_ptr<const Box> box, base::Clock& clock) : box_(std::move(box)), clock_(clock) {}

void Assembler::sweep(base::TimePoint now) {
  for (auto it = open_.begin(); it != open_.end();) {
    // An age of exactly staleAfter is kept. Feed's test for a fitting transfer draws the same
    // line, so a buffer that a chunk was just opened into is not swept away.
    if (now - it->second.touched > staleAfter)
      it = open_.erase(it);
    else
      ++it;
  }
}

void Assembler::dropOldest() {
  // open_ is ordered by id, not age, hence the full scan; it stays short because Feed holds at
  // most maxOpen transfers.
  auto oldest = open_.end();
  for (auto it = open_.begin(); it != open_.end(); ++it)
    if (oldest == open_.end() || it->second.touched < oldest->second.touched) oldest = it;
  if (oldest != open_.end()) open_.erase(oldest);
}

FeedResult Assembler::Feed(std::span<const uint8_t> frame) {
  FeedResult res;
  if (frame.size() < frameOverhead) {
    res.err = errFrameTooShort;
    return res;
  }
  const uint8_t* h = frame.data();
  if (h[0] != frameVersion) {
    res.err = errBadVersion;
    return res;
  }
  uint8_t kind = h[1];
  uint32_t index = readU32(h + 11);
  uint32_t count = readU32(h + 15);
  uint64_t total = readU64(h + 19);
  // Cannot wrap, since frames shorter than frameOverhead were turned away above.
  size_t chunkLen = frame.size() - frameOverhead;
  if (count < 1 || count > maxChunks || index >= count || total > uint64_t(maxItemBytes) || kind < KindText ||
      kind > KindFile) {
    res.err = errFieldOutOfBounds;
    return res;
  }
  // Every chunk but the last is exactly chunkSize and the last holds the rest, so a
  // transfer can never hold more than it announced.
  uint64_t want = index + 1 < count ? chunkSize : total - uint64_t(count - 1) * chunkSize;
  // want wraps when count is too large for total, but the count comparison comes first and rejects
  // that frame. For total 100000 the count must be 2, chunk 0 exactly 65536 bytes and chunk 1
  // exactly 34464.
  if (count != chunkCount(total) || chunkLen != want) {
    res.err = errFieldOutOfBounds;
    return res;
  }

  uint64_t id = readU64(h + 3);
  bool batch = (h[2] & flagBatch) != 0;
  Digest digest;
  std::memcpy(digest.data(), h + 27, digest.size());
  const base::TimePoint now = clock_.Now();

  // The chunk is opened straight into the place it will stay: the end of its transfer's
  // buffer when it is the next one in order, a new transfer's buffer when it is its first;
  // anything else (out of order, a repeat, a conflict) into a buffer of its own. A frame
  // that fails to open leaves every buffer as it was.
  auto it = open_.find(id);
  // Decided before the frame is opened, so a chunk goes into a transfer's own buffer only if its
  // header agrees with that transfer and the sweep below will spare it.
  const bool fits = it != open_.end() && now - it->second.touched <= staleAfter && it->second.total == count &&
                    it->second.totalBytes == int64_t(total) && it->second.kind == kind &&
                    it->second.batch == batch && it->second.digest == digest;
  base::Bytes fresh, apart;
  base::Bytes* into = &apart;
  if (fits && index == it->second.next && !it->second.sink)
    into = &it->second.data;
  else if (fits && index == it->second.next)
    into = &scratch_;  // passed on at once: the same storage serves every chunk
  else if (it == open_.end() && index == 0 && !sinkFor_)
    into = &fresh;
  if (into == &fresh) base::ReserveLarge(fresh, total);
  if (into == &scratch_) scratch_.clear();
  const size_t at = into->size();
  into->resize(at + chunkLen);
  if (base::Error err = box_->OpenInto(frame.first(frameHeaderLen), frame.subspan(frameHeaderLen),
                                       std::span(into->data() + at, chunkLen))) {
    // Takes back the room made for the chunk, so the transfer can go on when a good frame with
    // this index arrives.
    into->resize(at);
    res.err = err;
    return res;
  }
  const std::span<const uint8_t> chunk(into->data() + at, chunkLen);

  // The sweep waits until the frame has opened, so a frame that fails changes no transfer. It may
  // erase entries, hence the second find.
  sweep(now);
  it = open_.find(id);
  if (it != open_.end()) {
    const assembly& a = it->second;
    if (a.total != count || a.totalBytes != int64_t(total) || a.kind != kind || a.batch != batch ||
        a.digest != digest) {
      // A mismatch ends the existing transfer as well, and the conflicting frame does not start a
      // new one.
      open_.erase(it);
      res.err = errChunkConflict;
      return res;
    }
  } else {
    // Room is made before the insert, so the map never grows past maxOpen.
    if (open_.size() >= maxOpen) dropOldest();
    it = open_.emplace(id, assembly{}).first;
    assembly& a = it->second;
    a.kind = kind;
    a.batch = batch;
    a.total = count;
    a.totalBytes = int64_t(total);
    a.digest = digest;
    if (sinkFor_) a.sink = sinkFor_(id, kind, batch, int64_t(total));
    a.sinkDigests = a.sink && a.sink->DigestsFrames();
    // chunk still views these bytes and is read below, so this has to hand the buffer over, not
    // copy it.
    if (into == &fresh)
      a.data = std::move(fresh);
    else if (!a.sink)
      base::ReserveLarge(a.data, total);
  }
  assembly& a = it->second;
  // Repeats refresh the age too, since this comes before they are filtered out.
  a.touched = now;

  const bool placed = into != &apart && into != &scratch_;
  // A repeat gives an empty result and is not counted. Chunks opened in place or into scratch_
  // were the next in order, so they cannot be repeats.
  if (!placed && (index < a.next || a.ahead.count(index))) return FeedResult{};

  a.got++;
  a.gotBytes += int64_t(chunk.size());
  // Progress shows an empty name until chunk 0 arrives, even if later chunks came first.
  if (index == 0 && kind == KindFile) a.name = peekFileName(chunk, batch);
  if (index == a.next) {
    // In-order bytes pass through here exactly once, which keeps the hash, the byte count and the
    // sink in step.
    const auto take = [&a](std::span<const uint8_t> piece) {
      if (!a.sinkDigests) a.hash.Update(piece);
      a.doneBytes += int64_t(piece.size());
      if (a.sink) a.sink->Put(piece);
    };
    take(chunk);
    // Reached when the chunk was opened apart although it is next: a first chunk with sinkFor_ set
    // that got no sink, or one replacing a stale transfer of the same id.
    if (!placed && !a.sink) a.data.insert(a.data.end(), chunk.begin(), chunk.end());
    a.next++;
    // Drains what had been waiting: with 2 and 3 held, the arrival of 1 moves next to 2, then 3,
    // then 4.
    for (auto n = a.ahead.find(a.next); n != a.ahead.end(); n = a.ahead.find(a.next)) {
      take(n->second);
      if (!a.sink) a.data.insert(a.data.end(), n->second.begin(), n->second.end());
      a.aheadBytes -= int64_t(n->second.size());
      a.ahead.erase(n);
      a.next++;
    }
  } else if (a.aheadBytes + int64_t(chunk.size()) > maxAheadBytes) {
    // The limit equals 64 full chunks; a 65th waiting at once drops the transfer with everything
    // it held.
    open_.erase(it);
    res.err = errTooFarAhead;
    return res;
  } else {
    // Counted before the move, which would leave apart without its bytes.
    a.aheadBytes += int64_t(apart.size());
    a.ahead.emplace(index, std::move(apart));
  }

  Progress p;
  p.ID = id;
  p.Kind = kind;
  p.Batch = batch;
  p.Name = a.name;
  p.Done = a.gotBytes;
  p.Total = a.totalBytes;
  p.Percent = a.totalBytes == 0 ? 100 : int(std::min<int64_t>(a.gotBytes * 100 / a.totalBytes, 100));
  res.kind = kind;
  res.progress = std::move(p);
  if (a.got < a.total) return res;

  // Whatever is still needed leaves the assembly now, because a refers to the entry that
  // open_.erase destroys.
  base::Bytes data = std::move(a.data);
  std::shared_ptr<pieceSink> sink = std::move(a.sink);
  Digest got = a.sinkDigests ? sink->FrameDigest() : asDigest(a.hash.Final());
  // Once every chunk is in, nothing waits in ahead, so doneBytes and the digest cover the whole
  // payload.
  bool ok = a.doneBytes == a.totalBytes && got == a.digest;
  open_.erase(it);
  if (!ok) {
    // A failed transfer reports just the error, without the progress filled in above. A good one
    // carries its final progress along with the payload or sink.
    res.progress.reset();
    res.kind = 0;
    res.err = errDigestMismatch;
    return res;
  }
  if (sink)
    res.sink = std::move(sink);
  else
    res.payload = std::make_shared<const base::Bytes>(std::move(data));
  return res;
}

}  // namespace tandril
