/*
 * Remembers digests of content and files for a limited time, so that callers can recognize a
 * repeat or a file they already have. hashLog counts how often a digest came up and lets callers
 * hold a length while its outcome is open; recvFileLog maps digests to files and trusts an entry
 * only while the file's size and time still match. The mayHold methods compare lengths alone, so a
 * caller can rule out a match before computing a digest. Each log guards its state with its own
 * mutex.
 */
#include "client/engine/loopguard.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/crypto.h"

namespace tandril {

Digest payloadDigest(uint8_t kind, std::span<const uint8_t> data) {
  base::Sha256 h;
  // The kind is hashed first, so equal bytes of two kinds give different digests.
  h.Update(std::span<const uint8_t>(&kind, 1));
  h.Update(data);
  return asDigest(h.Final());
}

namespace {

// What contentDigest covers after the kind byte.
std::span<const uint8_t> digested(uint8_t kind, std::span<const uint8_t> payload) {
  if (kind == KindFile && payload.size() >= 2) {
    // The first two bytes are a big-endian length of the head to leave out. A payload starting 00
    // 03 skips 2 + 3 = 5 bytes, so 15 bytes leave 10 to digest. If the length runs past the end,
    // the whole payload counts.
    size_t n = size_t(payload[0]) << 8 | payload[1];
    if (payload.size() >= 2 + n) return payload.subspan(2 + n);
  }
  return payload;
}

}  // namespace

Digest contentDigest(uint8_t kind, std::span<const uint8_t> payload) {
  return payloadDigest(kind, digested(kind, payload));
}

int64_t contentDigestBytes(uint8_t kind, std::span<const uint8_t> payload) {
  return int64_t(digested(kind, payload).size());
}

int hashLog::bump(const Digest& d, int64_t bytes) {
  std::lock_guard<std::mutex> l(mu);
  auto now = clock_.Now();
  // By their latest bump, the expired entries come first.
  while (!order.empty()) {
    auto it = m.find(order.begin()->second);
    if (now - it->second.last <= window) break;
    m.erase(it);
    order.erase(order.begin());
  }
  if (m.size() >= maxEntries) {
    m.erase(order.begin()->second);
    order.erase(order.begin());
  }
  hashLogEntry& e = m[d];
  // A non-zero seq means the digest is already in order. Its old place has to go, or expiry would
  // later look up an entry through a stale number.
  if (e.seq) order.erase(e.seq);
  // One digest covers one length; a bump that does not know it leaves it unknown.
  e.bytes = e.count == 0 || e.bytes == bytes ? bytes : -1;
  e.count++;
  e.last = now;
  e.seq = ++next;
  order.emplace(e.seq, d);
  return e.count;
}

bool hashLog::seen(const Digest& d) const {
  std::lock_guard<std::mutex> l(mu);
  auto it = m.find(d);
  return it != m.end() && clock_.Now() - it->second.last <= window;
}

int hashLog::count(const Digest& d) const {
  std::lock_guard<std::mutex> l(mu);
  auto it = m.find(d);
  if (it == m.end() || clock_.Now() - it->second.last > window) return 0;
  return it->second.count;
}

bool hashLog::mayHold(int64_t bytes, int minCount) const {
  std::lock_guard<std::mutex> l(mu);
  // A held length matches whatever minCount is, because its outcome is not known yet.
  if (held_.count(bytes)) return true;
  const auto now = clock_.Now();
  return std::any_of(m.begin(), m.end(), [&](const auto& kv) {
    const hashLogEntry& e = kv.second;
    return now - e.last <= window && e.count >= minCount && (e.bytes < 0 || e.bytes == bytes);
  });
}

void hashLog::hold(int64_t bytes) {
  std::lock_guard<std::mutex> l(mu);
  held_.insert(bytes);
}

void hashLog::release(int64_t bytes) {
  std::lock_guard<std::mutex> l(mu);
  // Erasing through the iterator takes away one element, where erasing by value would drop every
  // equal one.
  if (auto it = held_.find(bytes); it != held_.end()) held_.erase(it);
  released_.NotifyAll();
}

bool hashLog::awaitReleased(int64_t bytes, const base::Context& ctx) const {
  base::Waiter w;
  ctx.AddWaiter(&w);
  {
    std::lock_guard<std::mutex> l(mu);
    // Registered before the first check, so that a release between the check and the wait can
    // still wake this waiter.
    released_.Add(&w);
  }
  bool released = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Checked again after each wake, since release wakes waiters for other lengths too. A length
      // already released gives true even if the context has ended.
      released = held_.count(bytes) == 0;
    }
    if (released || ctx.Done()) break;
    w.Wait();
  }
  {
    std::lock_guard<std::mutex> l(mu);
    released_.Remove(&w);
  }
  // The waiter lives on this stack, so both lists must let go of it before the return.
  ctx.RemoveWaiter(&w);
  return released;
}

bool recvFileLog::unchanged(const recvFileRec& r) {
  const recvFileStamp now = stampFile(r.path);
  // A missing size or time counts as changed, so a deleted file never matches.
  return now.size && r.size == now.size && now.mtime && r.mtime == now.mtime;
}

std::optional<std::filesystem::path> recvFileLog::recent(const Digest& d) {
  recvFileRec r;
  {
    std::lock_guard<std::mutex> l(mu);
    auto now = clock_.Now();
    std::erase_if(m, [&](const auto& kv) { return now - kv.second.at > window; });
    auto it = m.find(d);
    if (it == m.end()) return std::nullopt;
    r = it->second;
  }
  if (unchanged(r)) return r.path;
  std::lock_guard<std::mutex> l(mu);
  auto it = m.find(d);
  // The file was examined without the lock, and remember may have stored a newer record meanwhile.
  // Only the record that was examined is erased.
  if (it != m.end() && it->second.path == r.path && it->second.at == r.at) m.erase(it);
  return std::nullopt;
}

bool recvFileLog::mayHold(int64_t bytes) {
  std::vector<recvFileRec> candidates;
  {
    std::lock_guard<std::mutex> l(mu);
    auto now = clock_.Now();
    std::erase_if(m, [&](const auto& kv) { return now - kv.second.at > window; });
    for (const auto& [d, r] : m)
      if (r.bytes < 0 || r.bytes == bytes) candidates.push_back(r);
  }
  // Works on copies, so slow file access does not block the log.
  return std::any_of(candidates.begin(), candidates.end(), unchanged);
}

recvFileStamp stampFile(const std::filesystem::path& path) {
  recvFileStamp st;
  st.path = path;
#ifdef _WIN32
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec) st.size = size;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (!ec) st.mtime = mtime;
#else
  // One look at the file for both (a received folder's files are stamped one by one).
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return st;
  // Anything but a regular file keeps an empty size and therefore never passes unchanged.
  if (S_ISREG(s.st_mode)) st.size = uint64_t(s.st_size);
  const auto since = std::chrono::seconds(s.st_mtim.tv_sec) + std::chrono::nanoseconds(s.st_mtim.tv_nsec);
  st.mtime = std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(since)));
#endif
  return st;
}

void recvFileLog::remember(recvFileStamp stamp, const Digest& d, int64_t bytes) {
  recvFileRec rec;
  static_cast<recvFileStamp&>(rec) = std::move(stamp);
  rec.bytes = bytes;
  std::lock_guard<std::mutex> l(mu);
  // The window starts when the file is remembered, not when its stamp was taken.
  rec.at = clock_.Now();
  if (m.size() >= maxEntries) m.erase(m.begin());
  m[d] = std::move(rec);
}

}  // namespace tandril
