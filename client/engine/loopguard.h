#pragma once
// Loop guards: logs of content digests that stop content from bouncing between devices,
// and the memory of files received recently.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/waiter.h"
#include "client/engine/protocol.h"

namespace tandril {

struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h;
    static_assert(sizeof(h) <= sizeof(Digest));
    std::memcpy(&h, d.data(), sizeof(h));
    return h;
  }
};

// SHA-256 over the kind byte followed by the data.
Digest payloadDigest(uint8_t kind, std::span<const uint8_t> data);
// For a well-formed file payload the digest of the file bytes alone (the name left out);
// otherwise payloadDigest of the whole payload.
Digest contentDigest(uint8_t kind, std::span<const uint8_t> payload);
// The length of what contentDigest covers after the kind byte.
int64_t contentDigestBytes(uint8_t kind, std::span<const uint8_t> payload);

// Recently seen digests with a repeat count (180 s window, at most 128 entries).
class hashLog {
 public:
  static constexpr base::Duration window = std::chrono::seconds(180);
  static constexpr size_t maxEntries = 128;

  explicit hashLog(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}

  // The digest's count after this bump. bytes: the length of what the digest covers
  // (after the kind byte), or -1 when it is not known.
  int bump(const Digest& d, int64_t bytes = -1);
  // An entry whose latest bump is at most 180 s ago.
  bool seen(const Digest& d) const;
  // The digest's count while its entry lives (at most 180 s since its latest bump), else 0.
  int count(const Digest& d) const;
  // A live entry bumped at least minCount times may cover that many bytes (its length is
  // that one, or not known). False: no digest of content of that length has such an entry.
  bool mayHold(int64_t bytes, int minCount) const;
  // A digest of content of that length is still being taken and will be bumped: until its
  // release, mayHold answers true for the length and awaitReleased waits.
  void hold(int64_t bytes);
  void release(int64_t bytes);
  // Waits until no digest of content of that length is held, or ctx ends; false: it ended
  // first.
  bool awaitReleased(int64_t bytes, const base::Context& ctx = base::Context::Background()) const;

 private:
  struct hashLogEntry {
    int count = 0;
    base::TimePoint last;
    uint64_t seq = 0;
    int64_t bytes = -1;
  };
  base::Clock& clock_;
  mutable std::mutex mu;
  std::unordered_map<Digest, hashLogEntry, DigestHash> m;
  std::map<uint64_t, Digest> order;  // the entries by seq: oldest bump first
  uint64_t next = 0;
  std::multiset<int64_t> held_;
  mutable base::WaitList released_;
};

// A saved file's size and time as they were when taken.
struct recvFileStamp {
  std::filesystem::path path;
  std::optional<uint64_t> size;
  std::optional<std::filesystem::file_time_type> mtime;
};
recvFileStamp stampFile(const std::filesystem::path& path);

// Files saved from received content, by content digest (180 s window, at most 128).
// A record counts only while its file is still there, unchanged in size and time.
class recvFileLog {
 public:
  static constexpr base::Duration window = std::chrono::seconds(180);
  static constexpr size_t maxEntries = 128;

  explicit recvFileLog(base::Clock& clock = base::Clock::Real()) : clock_(clock) {}

  std::optional<std::filesystem::path> recent(const Digest& d);
  // bytes: the length the digest covers after its kind byte, or -1 when not known.
  void remember(const std::filesystem::path& path, const Digest& d, int64_t bytes = -1) {
    remember(stampFile(path), d, bytes);
  }
  // The file as it was when stamped (right after its save) answers for the content.
  void remember(recvFileStamp stamp, const Digest& d, int64_t bytes = -1);
  // A record that recent() could answer may be one of content of that length.
  bool mayHold(int64_t bytes);

 private:
  struct recvFileRec : recvFileStamp {
    base::TimePoint at;
    int64_t bytes = -1;
  };
  // The file of the record is still there, unchanged in size and time.
  static bool unchanged(const recvFileRec& r);
  base::Clock& clock_;
  std::mutex mu;
  std::unordered_map<Digest, recvFileRec, DigestHash> m;
};

}  // namespace tandril
