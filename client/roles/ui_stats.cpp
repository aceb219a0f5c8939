// Local usage statistics: the start of counting, the counts per sent and received item, and
// the hero's strip of four figures.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "client/core/i18n.h"
#include "client/roles/ui_cols.h"
#include "client/roles/ui_roles.h"
#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"

namespace tandril {

namespace {
// The item kind that countSent and countRecv also tally in the separate image counters.
constexpr uint8_t kKindImage = 2;

// Whole seconds, the unit of Stats.Since, so the two can be subtracted in Days.
int64_t unixNow(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

// Holds for n below 10000, which fmtCount ensures: a single comma goes in before the last three
// digits, so 1234 gives "1,234" and 999 stays as it is.
std::string digits(uint64_t n) {
  std::string s = std::to_string(n);
  // One character inserted, not the text ",": GCC 12 at -O3 wrongly sees a copy of over
  // PTRDIFF_MAX bytes in that form (-Wstringop-overflow).
  if (s.size() > 3) s.insert(s.size() - 3, 1, ',');
  return s;
}
}  // namespace

// Counts the starting day as day 1: 25 hours after Since, trunc(25 / 24) + 1 gives 2.
int64_t Days(const UsageStats& s, int64_t now) {
  if (s.Since == 0) return 1;
  const double hours = double(now - s.Since) / 3600.0;
  const int64_t d = int64_t(std::trunc(hours / 24)) + 1;
  // A clock set back behind Since would give zero or less: -30 hours truncates to -1, plus 1 is 0,
  // shown as 1.
  return d < 1 ? 1 : d;
}

// Rounds to one decimal and drops a zero one: 12.34 gives "12.3", 12.0 gives "12".
std::string trimZero(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  std::string s = buf;
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// Exact below 10000, shortened from there on: 12345 gives "1.2万" in Chinese and "12.3k" in other
// languages.
std::string fmtCount(int64_t n) {
  // The sign stands apart, so that -1234 reads "-1,234", never "-,234".
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude no
  // int64_t can hold.
  const uint64_t m = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string s;
  if (m < 10000)
    s = digits(m);
  else if (CurrentLang() == "zh")
    s = trimZero(double(m) / 10000) + "万";
  else
    s = trimZero(double(m) / 1000) + "k";
  return neg ? "-" + s : s;
}

// The start moves only backwards, to the earliest known device creation time, so a later call with
// newer devices leaves it alone. The current time serves when there is neither a stored start nor
// a dated device.
void rolesPane::ensureStatsSince(const AccountInfo& info) {
  int64_t since = ui.cfg.Stats.Since;
  for (const auto& d : info.Devices)
    if (d.CreatedAt > 0 && (since == 0 || d.CreatedAt < since)) since = d.CreatedAt;
  if (since == 0) since = unixNow(ui.clock);
  // An unchanged start needs neither a write of the configuration nor a repaint.
  if (since == ui.cfg.Stats.Since) return;
  ui.cfg.Stats.Since = since;
  (void)SaveConfig(ui.cfg);
  refreshStats();
}

// An image counts in both SentN and SentImg. The configuration is saved on each call, and a failed
// save leaves the new counts in memory.
void rolesPane::countSent(uint8_t kind, int64_t bytes) {
  ui.cfg.Stats.SentN++;
  if (kind == kKindImage) ui.cfg.Stats.SentImg++;
  ui.cfg.Stats.SentBytes += bytes;
  (void)SaveConfig(ui.cfg);
  refreshStats();
}

void rolesPane::countRecv(uint8_t kind, int64_t bytes) {
  ui.cfg.Stats.RecvN++;
  if (kind == kKindImage) ui.cfg.Stats.RecvImg++;
  ui.cfg.Stats.RecvBytes += bytes;
  (void)SaveConfig(ui.cfg);
  refreshStats();
}

// Later repaints go to this new box. statsBoth is cleared before painting, or a strip built
// earlier by statsStripBoth would decide the figures here.
toolkit::ContainerPtr rolesPane::statsStrip(bool received, const std::string& labelColor) {
  statsBox = newStack({});
  statsRecv = received;
  statsSub = labelColor;
  statsBoth = false;
  paintStats();
  return statsBox;
}

toolkit::ContainerPtr rolesPane::statsStripBoth(const std::string& labelColor) {
  auto box = statsStrip(false, labelColor);
  // Set after statsStrip, which clears it; hence the second paint.
  statsBoth = true;
  paintStats();
  return box;
}

void rolesPane::paintStats() {
  if (!statsBox) return;
  const UsageStats& s = ui.cfg.Stats;
  struct cellText {
    std::string value, label;
  };
  const auto days = Days(s, unixNow(ui.clock));
  std::vector<cellText> cells = {{fmtCount(days), Tcount("stats.days", {int64_t(days)})}};
  // statsBoth takes precedence over statsRecv. Each branch adds three cells to the day count, so
  // the grid gets four.
  if (statsBoth) {
    cells.push_back({fmtCount(s.SentN), T("stats.sent")});
    cells.push_back({fmtCount(s.RecvN), T("stats.recv")});
    cells.push_back({humanSize(s.SentBytes + s.RecvBytes), T("stats.bothbytes")});
  } else if (statsRecv) {
    cells.push_back({fmtCount(s.RecvN), T("stats.recv")});
    cells.push_back({fmtCount(s.RecvImg), T("stats.recvimg")});
    cells.push_back({humanSize(s.RecvBytes), T("stats.recvbytes")});
  } else {
    cells.push_back({fmtCount(s.SentN), T("stats.sent")});
    cells.push_back({fmtCount(s.SentImg), T("stats.sentimg")});
    cells.push_back({humanSize(s.SentBytes), T("stats.sentbytes")});
  }
  std::vector<ObjectPtr> objs;
  for (const auto& c : cells) {
    auto value = txt(c.value, "zephra.onDark", true, 15);
    value->align = toolkit::TextAlign::kCenter;
    auto label = txt(c.label, statsSub, false, 10.5);
    label->align = toolkit::TextAlign::kCenter;
    objs.push_back(vgap(1, {value, label}));
  }
  auto grid = newBox(std::make_shared<colsLayout>(4, 0), objs);
  // The content is replaced inside the same box, because callers of statsStrip hold that
  // container.
  statsBox->RemoveAll();
  statsBox->Add(solidBox(insets(grid, 8, 4, 7, 4), "zephra.onDark12", 11));
  statsBox->Refresh();
}

void rolesPane::refreshStats() {
  if (statsBox) paintStats();
}

}  // namespace tandril
