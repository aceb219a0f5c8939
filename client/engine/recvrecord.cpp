/*
 * Keeps finished transfer ids in a queue ordered by age and in a map by id. Both hold the same
 * ids, so lookups are quick and expiry takes from the front. Open loads the file, note adds an id
 * and usually rewrites the file, and seen asks the map. An answer is accepted only for an id
 * already noted, and is dropped together with it. One mutex guards it all; the methods ending in
 * Locked expect it to be held.
 */
#include "client/engine/recvrecord.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "base/files.h"
#include "base/pathutf8.h"

namespace tandril {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "tandril received ids 1\n";

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

recvRecord::~recvRecord() { (void)Flush(); }

base::Error recvRecord::Flush() {
  std::lock_guard<std::mutex> l(mu_);
  return dirty_ ? writeLocked(written_) : base::Error();
}

base::Error recvRecord::Open(const fs::path& file, base::WallTime now) {
  std::lock_guard<std::mutex> l(mu_);
  // Changes still pending belong to the old file, so they are written before file_ changes.
  if (dirty_) (void)writeLocked(written_);
  dirty_ = false;
  file_ = file;
  order_.clear();
  at_.clear();
  answers_.clear();
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return {};
  // The longest line is 16 hex digits, a space, 19 decimal digits and a newline: 37 bytes.
  auto text = base::ReadFile(file, kHeader.size() + kMaxFinished * 37);
  const std::string s = text ? std::string(text->begin(), text->end()) : std::string();
  bool bad = !text || s.compare(0, kHeader.size(), kHeader) != 0;
  std::istringstream in(bad ? std::string() : s.substr(kHeader.size()));
  std::string line;
  while (!bad && std::getline(in, line)) {
    uint64_t id = 0;
    int64_t at = 0;
    int used = 0;
    // The length is checked before line[16] is read, and used must reach the end, so text after
    // the number makes the file bad.
    if (line.size() < 18 || line.size() > 36 || line[16] != ' ' ||
        std::sscanf(line.c_str(), "%16" SCNx64 " %" SCNd64 "%n", &id, &at, &used) != 2 || size_t(used) != line.size()) {
      bad = true;
      break;
    }
    // Of a repeated id only the first line counts, so the queue never holds an id twice.
    if (at_.emplace(id, at).second) order_.emplace_back(id, at);
  }
  if (bad) {
    order_.clear();
    at_.clear();
    fs::rename(file, fs::path(file).concat(".bad"), ec);
    return base::Error("received ids " + base::PathToUTF8(file) + ": unreadable (" +
                       (text ? std::string("damaged") : text.error().Text()) + "), kept as .bad");
  }
  pruneLocked(unixSeconds(now));
  return {};
}

bool recvRecord::seen(uint64_t id, base::WallTime now) {
  std::lock_guard<std::mutex> l(mu_);
  pruneLocked(unixSeconds(now));
  return at_.count(id) != 0;
}

base::Error recvRecord::note(uint64_t id, base::WallTime now) {
  std::lock_guard<std::mutex> l(mu_);
  const int64_t t = unixSeconds(now);
  pruneLocked(t);
  // An id already held keeps its old time and place; a new time would break the age order that
  // pruning relies on.
  if (!at_.emplace(id, t).second) return {};
  order_.emplace_back(id, t);
  while (order_.size() > kMaxFinished) forgetOldestLocked();
  if (file_.empty()) return {};
  dirty_ = true;
  // Times are whole seconds: after a write at 100, a note at 100 waits and one at 101 writes. A
  // clock set back writes at once.
  if (written_ != 0 && t >= written_ && t - written_ < 1) return {};
  return writeLocked(t);
}

// The whole record, written to a temporary name and renamed over the old file.
base::Error recvRecord::writeLocked(int64_t now) {
  if (file_.empty()) return {};
  std::string out(kHeader);
  char line[48];
  for (const auto& [id, at] : order_) {
    std::snprintf(line, sizeof line, "%016" PRIx64 " %" PRId64 "\n", id, at);
    out += line;
  }
  // Set before the outcome is known, so a failed write also counts towards the one-second limit;
  // dirty_ then stays set for a later try.
  written_ = now;
  base::Error e = base::WriteFileAtomic(file_, out, 0600);
  if (!e) dirty_ = false;
  return e;
}

void recvRecord::pruneLocked(int64_t now) {
  const int64_t keep = std::chrono::duration_cast<std::chrono::seconds>(kFinishedKeep).count();
  while (!order_.empty() && order_.front().second < now - keep) forgetOldestLocked();
}

void recvRecord::forgetOldestLocked() {
  at_.erase(order_.front().first);
  answers_.erase(order_.front().first);
  order_.pop_front();
}

void recvRecord::answered(uint64_t id, bool ok, std::string_view reason) {
  std::lock_guard<std::mutex> l(mu_);
  if (at_.count(id)) answers_[id] = answer{ok, std::string(reason)};
}

std::optional<recvRecord::answer> recvRecord::answerOf(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = answers_.find(id);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tandril
