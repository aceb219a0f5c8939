#pragma once
// Recent items (what was just sent or received, for copying it again) and the small
// naming helpers of sent and received items.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"

namespace tandril {

// The display label of an image format name: "png" -> "PNG", "jpeg" -> "JPG", ...;
// empty for anything else.
std::string imageLabel(std::string_view format);

// Width and height from the encoded image's header; (0, 0) when it cannot be read.
std::pair<int, int> imageDims(std::span<const uint8_t> data);

// The shown name of a recent item: the given name, except for a file without one, whose
// name comes from its payload (the kind's display name when that fails).
std::string recentName(uint8_t kind, std::string_view name, std::span<const uint8_t> payload);

struct RecentItem {
  uint64_t ID = 0;
  uint8_t Kind = 0;
  int64_t Bytes = 0;
  std::string Name;
  bool Sent = false;
  base::TimePoint At{};
  // Kept inside the engine: the payload of a sent transfer or a received image's bytes,
  // and a streamed file on disk or where a received file was saved.
  std::shared_ptr<const base::Bytes> data;
  std::string path;
};

// Newest first: at most 20 items, none older than 600 s, and item data of at most
// 256 MiB counted from the newest (the newest item always stays).
class recentItems {
 public:
  static constexpr size_t maxItems = 20;
  static constexpr base::Duration maxAge = std::chrono::seconds(600);
  static constexpr int64_t maxDataBytes = int64_t(256) << 20;

  explicit recentItems(base::Clock& clock) : clock_(clock) {}

  void remember(RecentItem item);
  // Copies of every item kept, newest first.
  std::vector<RecentItem> items() const;
  // The newest item with that id, whatever its age.
  std::optional<RecentItem> find(uint64_t id) const;

 private:
  base::Clock& clock_;
  mutable std::mutex recentMu;
  std::vector<RecentItem> recent;
};

// What is kept of a routed transfer for sending it again.
struct resendRec {
  uint8_t kind = 0;
  uint8_t flags = 0;                            // without the builder's bit 0
  std::shared_ptr<const base::Bytes> payload;   // empty for a streamed file
  std::string path;                             // the streamed file; empty otherwise
  std::string name;
  int64_t bytes = 0;
  base::TimePoint at{};
};

// Resend records by transfer id: at most 12, none older than 600 s, and payloads of at
// most 256 MiB together; beyond a limit the oldest go first (the newest always stays).
class resendRecords {
 public:
  static constexpr size_t maxRecords = 12;
  static constexpr base::Duration maxAge = std::chrono::seconds(600);
  static constexpr int64_t maxPayloadBytes = int64_t(256) << 20;

  explicit resendRecords(base::Clock& clock) : clock_(clock) {}

  // Stores rec under id, stamped now.
  void remember(uint64_t id, resendRec rec);
  // The live record of id.
  std::optional<resendRec> find(uint64_t id);

 private:
  void sweepResendsLocked();
  void dropOldestLocked();

  base::Clock& clock_;
  std::mutex resendMu;
  std::map<uint64_t, resendRec> resends;
};

}  // namespace tandril
