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

}  // namespace tandril
