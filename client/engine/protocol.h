#pragma once
// Relay frames: a clear 59-byte header followed by one sealed chunk of the payload,
// the reassembly of incoming frames, the file payload layouts and the name sanitisers.
#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "client/core/crypto.h"

namespace tandril {

// Item kinds.
inline constexpr uint8_t KindText = 1;
inline constexpr uint8_t KindImage = 2;
inline constexpr uint8_t KindFile = 3;

// Frame flags (byte 2).
inline constexpr uint8_t flagLast = 0x01;
inline constexpr uint8_t flagBatch = 0x02;
inline constexpr uint8_t flagRouted = 0x04;

inline constexpr uint8_t frameVersion = 3;
inline constexpr size_t frameHeaderLen = 59;
inline constexpr size_t frameOverhead = frameHeaderLen + base::kAesGcmNonceSize + base::kAesGcmTagSize;  // 87
inline constexpr size_t chunkSize = 65536;
inline constexpr uint32_t maxChunks = 4096;
inline constexpr int64_t maxItemBytes = 134217728;  // 128 MiB

inline const base::Error errFrameTooShort = base::Error::Sentinel("frame too short");
inline const base::Error errBadVersion = base::Error::Sentinel("protocol version mismatch");
inline const base::Error errFieldOutOfBounds = base::Error::Sentinel("frame field out of bounds");
inline const base::Error errChunkConflict = base::Error::Sentinel("chunk metadata conflicts with existing transfer");
inline const base::Error errDigestMismatch = base::Error::Sentinel("content digest mismatch");
inline const base::Error errTooFarAhead = base::Error::Sentinel("too many chunks ahead of their turn");

using Digest = std::array<uint8_t, 32>;

// The localised display name of an item kind.
std::string kindName(uint8_t kind);

// A fresh transfer id: 8 random bytes read big-endian.
uint64_t newXferID();

// Number of chunks of a payload of n bytes (an empty payload is one empty chunk).
uint32_t chunkCount(uint64_t n);

// One sealed frame.
base::Result<base::Bytes> buildFrame(const Box& box, uint8_t kind, uint8_t flags, uint64_t id, uint32_t index,
                                     uint32_t count, uint64_t total, const Digest& digest,
                                     std::span<const uint8_t> chunk);

// The same in the storage of an earlier frame (its capacity is reused, its bytes not).
base::Result<base::Bytes> buildFrame(const Box& box, uint8_t kind, uint8_t flags, uint64_t id, uint32_t index,
                                     uint32_t count, uint64_t total, const Digest& digest,
                                     std::span<const uint8_t> chunk, base::Bytes storage);

// The whole payload as sealed frames in chunk order; bit 0 of flags is set by the builder.
base::Result<std::vector<base::Bytes>> BuildFramesFlags(const Box& box, uint8_t kind, uint8_t flags, uint64_t id,
                                                        std::span<const uint8_t> payload);

// The first bytes of a digest's sum as a Digest.
Digest asDigest(std::span<const uint8_t> sum);

// The sealed frames of one transfer in chunk order: each in a buffer of its own, or all
// back to back in one buffer (as SealFrames makes them).
class frameList {
 public:
  frameList() = default;
  frameList(std::vector<base::Bytes> frames) : separate_(std::move(frames)) {}  // NOLINT: a list is a list

  size_t size() const { return block_ ? count_ : separate_.size(); }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> operator[](size_t i) const;

  class iterator {
   public:
    iterator(const frameList& l, size_t i) : l_(&l), i_(i) {}
    std::span<const uint8_t> operator*() const { return (*l_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const frameList* l_;
    size_t i_;
  };
  iterator begin() const { return {*this, 0}; }
  iterator end() const { return {*this, size()}; }

 private:
  friend base::Result<frameList> SealFrames(const Box&, uint8_t, uint8_t, uint64_t, std::span<const uint8_t>,
                                            const Digest&);
  std::vector<base::Bytes> separate_;
  // Every frame but the last is chunkSize + frameOverhead bytes; shared by copies, never
  // changed once sealed.
  std::shared_ptr<uint8_t[]> block_;
  size_t blockBytes_ = 0;
  size_t count_ = 0;
};

// The frames of BuildFramesFlags, sealed in place into one buffer: one allocation, taken
// in huge pages, rather than one per frame.
base::Result<frameList> SealFrames(const Box& box, uint8_t kind, uint8_t flags, uint64_t id,
                                   std::span<const uint8_t> payload);
// The same with the payload's BLAKE2b-256 already taken.
base::Result<frameList> SealFrames(const Box& box, uint8_t kind, uint8_t flags, uint64_t id,
                                   std::span<const uint8_t> payload, const Digest& digest);

// Single-file and batch-file payloads. The content shares storage with the payload.
struct FilePayload {
  std::string name;
  std::span<const uint8_t> content;
};
struct BatchPayload {
  std::vector<std::string> parts;
  std::span<const uint8_t> content;
};
base::Result<FilePayload> DecodeFilePayload(std::span<const uint8_t> payload);
base::Result<BatchPayload> DecodeBatchPayload(std::span<const uint8_t> payload);
// name length (2 bytes, big-endian) || name || content; a name of 65,536 bytes or more fails.
base::Result<base::Bytes> EncodeFilePayload(std::string_view name, std::span<const uint8_t> content);
// The name field alone: what goes before the content.
base::Result<base::Bytes> EncodeFileName(std::string_view name);

// The sanitised name (batch: parts joined with "/") when the first chunk holds the whole
// name field; else, and for a path refused as too long, empty.
std::string peekFileName(std::span<const uint8_t> chunk, bool batch);

std::string sanitizeFileName(std::string_view name);
// A path deeper than kMaxPathParts or longer than kMaxPathBytes is refused ("path too
// long"), before any folder is made for it.
base::Result<std::vector<std::string>> sanitizeRelPath(std::string_view path);

// Reassembly state of one incoming transfer.
struct Progress {
  uint64_t ID = 0;
  uint8_t Kind = 0;
  bool Batch = false;
  std::string Name;
  int64_t Done = 0;
  int64_t Total = 0;
  int Percent = 0;
};

// Takes the bytes of one incoming transfer in order as its chunks arrive, in place of the
// Assembler keeping them.
class pieceSink {
 public:
  virtual ~pieceSink() = default;
  virtual void Put(std::span<const uint8_t> piece) = 0;
  // Whether the sink takes the frames' digest (BLAKE2b-256 of every piece put) itself,
  // for the Assembler to check at the end; asked once, before the first piece.
  virtual bool DigestsFrames() const { return false; }
  // That digest, once every piece was put (it may wait for it).
  virtual Digest FrameDigest() { return {}; }
};

// What one frame produced: the completed payload (or, for a transfer that went to a
// sink, that sink), the progress of an accepted chunk, an error, or nothing at all (a
// repeated chunk).
struct FeedResult {
  std::shared_ptr<const base::Bytes> payload;
  std::shared_ptr<pieceSink> sink;
  uint8_t kind = 0;
  std::optional<Progress> progress;
  base::Error err;
};

// Reassembles the frames of one relay connection. Single owner (the connection's reader).
// Memory stays bounded: at most 4 open transfers, chunks must have their exact size, each
// transfer's bytes are appended in order into one buffer of its announced length, and a
// transfer whose chunks waiting for their turn would pass maxAheadBytes is dropped
// (errTooFarAhead).
class Assembler {
 public:
  static constexpr size_t maxOpen = 4;
  static constexpr int64_t maxAheadBytes = 4 << 20;
  static constexpr base::Duration staleAfter = std::chrono::seconds(90);

  explicit Assembler(std::shared_ptr<const Box> box, base::Clock& clock = base::Clock::Real());

  FeedResult Feed(std::span<const uint8_t> frame);

  // Asked once per new transfer, after its first accepted frame: a sink takes its bytes in
  // order as they arrive, and its completion (once the digest checks) carries the sink;
  // none keeps the bytes here. A transfer dropped before completion drops its sink.
  using sinkFor = std::function<std::shared_ptr<pieceSink>(uint64_t id, uint8_t kind, bool batch, int64_t total)>;
  void StreamTo(sinkFor f) { sinkFor_ = std::move(f); }

  // Transfers still being reassembled.
  size_t OpenTransfers() const { return open_.size(); }
  // Forgets the transfer's chunks (a transfer refused before its end).
  void Drop(uint64_t id) { open_.erase(id); }

 private:
  struct assembly {
    uint8_t kind = 0;
    bool batch = false;
    std::string name;
    uint32_t total = 0;  // chunk count
    int64_t totalBytes = 0;
    Digest digest{};
    std::shared_ptr<pieceSink> sink;           // takes chunks 0..next-1 in place of data
    base::Bytes data;                          // chunks 0..next-1, in order
    std::map<uint32_t, base::Bytes> ahead;     // chunks that arrived before their turn
    int64_t aheadBytes = 0;                    // bytes held in ahead
    uint32_t next = 0;                         // first chunk index not yet in data
    int64_t doneBytes = 0;                     // bytes of chunks 0..next-1
    base::Blake2b256 hash;                     // over data, unless the sink takes it
    bool sinkDigests = false;
    uint32_t got = 0;
    int64_t gotBytes = 0;
    base::TimePoint touched;
  };

  void sweep(base::TimePoint now);
  void dropOldest();

  std::shared_ptr<const Box> box_;
  base::Clock& clock_;
  std::map<uint64_t, assembly> open_;
  sinkFor sinkFor_;
  base::Bytes scratch_;  // a chunk on its way to a sink
};

// Big-endian helpers shared by the frame code.
inline uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t readU64(const uint8_t* p) { return uint64_t(readU32(p)) << 32 | readU32(p + 4); }

}  // namespace tandril
