/*
 * Keeps two bounded, in-memory stores of past transfers, and labels, sizes and names for showing
 * items. Each store guards its container with its own mutex and hands out copies, which share
 * payload bytes through a shared_ptr. Limits are applied on insertion; age is also checked when a
 * resend record is looked up, but not when recent items are read.
 */
#include "client/engine/engine_recent.h"

#include "client/engine/protocol.h"
#include "client/media/imagefmt.h"

namespace tandril {

std::string imageLabel(std::string_view format) {
  if (format == "bmp") return "BMP";
  if (format == "gif") return "GIF";
  if (format == "png") return "PNG";
  if (format == "jpeg") return "JPG";
  if (format == "tiff") return "TIFF";
  if (format == "webp") return "WebP";
  return "";
}

std::pair<int, int> imageDims(std::span<const uint8_t> data) {
  auto d = imageHeaderDims(data);
  if (!d) return {0, 0};
  return {d->w, d->h};
}

std::string recentName(uint8_t kind, std::string_view name, std::span<const uint8_t> payload) {
  if (kind != KindFile || !name.empty()) return std::string(name);
  auto f = DecodeFilePayload(payload);
  if (!f) return kindName(kind);
  return f->name;
}

void recentItems::remember(RecentItem item) {
  const base::TimePoint now = clock_.Now();
  std::lock_guard<std::mutex> l(recentMu);
  recent.insert(recent.begin(), std::move(item));
  std::vector<RecentItem> kept;
  int64_t sum = 0;
  for (auto& it : recent) {
    // Dropped items still count, so once the sum passes the limit everything older goes too: 200,
    // 100 and 1 MiB give 200, 300 and 301, and only the first stays.
    sum += it.data ? int64_t(it.data->size()) : 0;
    bool young = now - it.At <= maxAge;
    if (young && kept.size() < maxItems && (kept.empty() || sum <= maxDataBytes)) kept.push_back(std::move(it));
  }
  recent = std::move(kept);
}

std::vector<RecentItem> recentItems::items() const {
  std::lock_guard<std::mutex> l(recentMu);
  return recent;
}

std::optional<RecentItem> recentItems::find(uint64_t id) const {
  std::lock_guard<std::mutex> l(recentMu);
  for (const auto& it : recent)
    if (it.ID == id) return it;
  return std::nullopt;
}

void resendRecords::sweepResendsLocked() {
  const base::TimePoint now = clock_.Now();
  for (auto it = resends.begin(); it != resends.end();)
    it = now - it->second.at > maxAge ? resends.erase(it) : std::next(it);
}

void resendRecords::dropOldestLocked() {
  auto oldest = resends.begin();
  // On equal times the lowest id goes, as the map is ordered by id.
  for (auto it = resends.begin(); it != resends.end(); ++it)
    if (it->second.at < oldest->second.at) oldest = it;
  if (oldest != resends.end()) resends.erase(oldest);
}

void resendRecords::remember(uint64_t id, resendRec rec) {
  rec.at = clock_.Now();
  auto size = [](const resendRec& r) { return r.payload ? int64_t(r.payload->size()) : int64_t(0); };
  std::lock_guard<std::mutex> l(resendMu);
  sweepResendsLocked();
  // Goes before the limits are applied, so replacing a record neither counts its old payload nor
  // pushes out another.
  resends.erase(id);
  while (resends.size() >= maxRecords) dropOldestLocked();
  // rec is counted but not yet in the map, so it cannot be dropped itself: 100 MiB arriving on 90
  // (oldest) and 80 makes 270, and dropping the 90 leaves 180.
  for (;;) {
    int64_t held = size(rec);
    for (const auto& [_, r] : resends) held += size(r);
    if (resends.empty() || held <= maxPayloadBytes) break;
    dropOldestLocked();
  }
  resends[id] = std::move(rec);
}

std::optional<resendRec> resendRecords::find(uint64_t id) {
  std::lock_guard<std::mutex> l(resendMu);
  sweepResendsLocked();
  auto it = resends.find(id);
  if (it == resends.end()) return std::nullopt;
  return it->second;
}

}  // namespace tandril
