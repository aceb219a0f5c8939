#pragma once
// The ids of transfers this device finished receiving, kept for a day in a small file of
// the profile: frames recorded and played again, minutes or a day later and across
// restarts, are not taken a second time. Transfer ids are random and new for every send
// and every resend, so an id seen again is always a repeat.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace tandril {

// Longer than any frame waits in the relay, or an interrupted transfer is sent again.
inline constexpr base::Duration kFinishedKeep = std::chrono::hours(24);
// The most ids kept; the oldest go first.
inline constexpr size_t kMaxFinished = 4096;

class recvRecord {
 public:
  recvRecord() = default;
  recvRecord(const recvRecord&) = delete;
  recvRecord& operator=(const recvRecord&) = delete;
  ~recvRecord();
  // Reads the record of file (none yet: empty) and writes every later change to it. A file
  // that does not read is kept as "<file>.bad" and the record starts empty.
  base::Error Open(const std::filesystem::path& file, base::WallTime now);
  // Whether the transfer finished here within kFinishedKeep.
  bool seen(uint64_t id, base::WallTime now);
  // Records the transfer as finished; the record in memory holds it even when writing the
  // file fails. The file is written at most once a second (a burst of a folder's files
  // costs one write); what is left waits for the next note, Open or the end of the record.
  base::Error note(uint64_t id, base::WallTime now);
  // Writes what the file does not hold yet.
  base::Error Flush();

  // The answer given to a routed transfer that finished here, kept in memory with its id
  // (not in the file): a repeat of it, on any connection of the run, is answered alike.
  struct answer {
    bool ok = true;
    std::string reason;
  };
  void answered(uint64_t id, bool ok, std::string_view reason);
  // None: not finished here, or not answered since Open.
  std::optional<answer> answerOf(uint64_t id);

 private:
  void pruneLocked(int64_t now);
  void forgetOldestLocked();
  base::Error writeLocked(int64_t now);

  std::mutex mu_;
  std::filesystem::path file_;                  // empty: memory only
  std::deque<std::pair<uint64_t, int64_t>> order_;  // (id, Unix seconds), oldest first
  std::unordered_map<uint64_t, int64_t> at_;
  std::unordered_map<uint64_t, answer> answers_;  // of ids in at_
  bool dirty_ = false;  // the file lacks some of it
  int64_t written_ = 0;  // when the file was last written (Unix seconds)
};

}  // namespace tandril
