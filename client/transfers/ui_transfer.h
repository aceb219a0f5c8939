#pragma once
// The transfer list of the main window: one row per outgoing or incoming item, moved
// through its states by the engine's events, pruned, swept, ordered and painted; the send
// speed it measures; the tray's current-transfer line; and the received history below the
// rows. One xferPane per UI, GUI thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/engine/engine.h"
#include "client/engine/engine_route.h"
#include "client/media/imagefmt.h"
#include "client/shell/ui.h"
#include "toolkit/objects.h"

namespace tandril {

inline constexpr int64_t kSpeedFromBytes = 1048576;       // sends measured for the speed
inline constexpr base::Duration kLingerFailed = std::chrono::seconds(6);
inline constexpr base::Duration kStaleAfter = std::chrono::seconds(180);
inline constexpr size_t kKeptDoneSends = 5;
inline constexpr size_t kRowsBeforeNote = 4;
inline constexpr size_t kRecvHistMax = 50;
inline constexpr int kThumbSide = 96;

// One transfer on screen.
struct xferRow {
  uint64_t id = 0;
  int dir = xferSend;
  std::string name;
  int64_t total = 0;
  int64_t percent = 0;
  std::string state;  // a message key
  DeviceIDs targets;
  std::shared_ptr<const SendResult> result;
  base::TimePoint updated{};
  bool done = false;
  int64_t seq = 0;
  std::optional<base::TimePoint> startedAt;  // first entered "folder.sending"
  uint8_t kind = 0;
  bool hasKind = false;
  bool shot = false;
  int64_t width = 0, height = 0;
  std::shared_ptr<const CompressInfo> comp;
  std::shared_ptr<const Image> thumb;
  base::TimePoint doneAt{};
  toolkit::ContainerPtr box;

  // The tray line's parts.
  std::string title() const;
  std::string stateText() const;
  // The painted row's title and size texts, and the picture at its left.
  std::string label() const;
  std::string meta() const;
  ObjectPtr block(float width, float height, float radius) const;
};

// One received item of the history.
struct recvEntry {
  uint64_t id = 0;
  base::TimePoint at{};
  uint8_t kind = 0;
  std::string label;
  int64_t bytes = 0;
  std::string path;
  int64_t width = 0, height = 0;
  std::shared_ptr<const Image> thumb;
  // A file that could not be saved: why (the error's text, shown in the language of the
  // moment), and the receive folder; empty for one saved.
  std::string failed, folder;
};

// An EvError of a received file that could not be saved.
bool isSaveFailure(const Event& ev);

class xferPane : public std::enable_shared_from_this<xferPane> {
 public:
  explicit xferPane(UI& ui);

  // ---- seams (tests replace them) ----
  // Hands a URL to the desktop's default program; unset: the application's opener.
  std::function<base::Error(const std::string& url)> openURL;

  // ---- rows ----
  void xferUpsert(uint64_t id, int dir, const std::string& name, int64_t total, int64_t percent,
                  const std::string& state, const std::optional<DeviceIDs>& targets);
  void xferMeta(const Event& ev);
  // The newest finished send row of the same item as r (a resend's original), or null.
  const xferRow* resendSource(const xferRow& r) const;
  void xferProgress(uint64_t id, int64_t percent, const std::string& state);
  void xferFinish(uint64_t id, bool ok);
  void xferSetResult(uint64_t id, const SendResult& r);
  void noteSpeed(const xferRow& row);
  void xferLinger(uint64_t id);
  void xferRemove(uint64_t id);
  bool xferFinished(uint64_t id) const;
  void xferClear();
  void xferSweepStale();
  void xferRelayout();
  void xferRepaint();
  void syncXferEmpty();
  std::string xferCurrentText() const;
  // The visible rows in their order (tests and the layout).
  std::vector<const xferRow*> visibleRows() const;
  xferRow* row(uint64_t id);

  // ---- painting ----
  void paint(xferRow& row);
  void xferPaint(xferRow& row);
  void paintDownRow(xferRow& row);

  // ---- received history ----
  // A received item, or (isSaveFailure) a file that could not be saved, which replaces the
  // item's row.
  void addRecvHist(const Event& ev);
  void paintRecvHist();
  ObjectPtr recvRow(const recvEntry& e, bool first, base::TimePoint now);
  void recopyRecv(uint64_t id, const std::string& title);
  void openReceived(const std::string& path);

  // ---- state ----
  UI& ui;
  std::optional<std::map<uint64_t, xferRow>> xfers;
  int64_t xferSeq = 0;
  double sendSpeed = 0;  // bytes per second, 0 until measured
  std::vector<std::shared_ptr<recvEntry>> recvHist;

 private:
  std::weak_ptr<xferPane> weak() { return weak_from_this(); }
  // The wall-clock time of a point of the UI's clock.
  base::WallTime wallOf(base::TimePoint t) const;
  void removeLingered(uint64_t id);
};

// Makes this pane and fills the UI's row, history and empty-view hooks with it.
std::shared_ptr<xferPane> installXferPane(UI& ui);
// The pane installed on ui, or null.
std::shared_ptr<xferPane> xferPaneOf(const UI& ui);

// The rows' share of the event dispatch: the row operations and the history for a
// transfer event, through the UI's hooks; other kinds do nothing.
void xferApply(UI& ui, const Event& ev);

// The last measured send speed (0 until measured or without the pane). Other panes read
// it and the newest unfinished row's time through the hooks sendSpeed and xferLastActive.
double sendSpeedOf(const UI& ui);
// Empties the received history and repaints it (logout, a lost login).
void clearRecvHist(UI& ui);

// ---- painting helpers ----

// The content inset by vinset at top and bottom and 8 at the sides, on a rounded
// rectangle (radius 11) of the colour when one is named.
ObjectPtr historyRow(ObjectPtr content, const std::string& bgName, float vinset);
// The time label of a finished item: "HH:MM" today, "Yesterday HH:MM", else "MM-DD HH:MM".
std::string fmtWhen(base::WallTime t, base::WallTime now);
// A bar 4 high: the track and the part of it that percent fills.
ObjectPtr progressLine(int64_t percent);
ObjectPtr roundRect(const std::string& colorName, float radius);

// Two children: the first fills the size, the second the full height and frac of the width.
class progressLayout : public toolkit::Layout {
 public:
  explicit progressLayout(float frac) : frac(frac) {}
  float frac;
  void Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const override;
  toolkit::Size MinSize(const std::vector<ObjectPtr>& objects) const override;
};

// The compression note of a sent image and its colour name; empty text for none.
std::pair<std::string, std::string> compText(const CompressInfo* info, int64_t sentBytes);
// sent × 100 / original, truncated, at least 1; 100 without an original size.
int64_t compPercent(int64_t sentBytes, int64_t origBytes);

// The URL of a file URI: the URI itself when it parses as one, else a "file" URL of the
// text after the scheme, encoded.
std::string uriToURL(const std::string& uri);

}  // namespace tandril
