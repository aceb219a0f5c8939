// Transfer rows: made and moved through their states by the engine's events, finished,
// lingering, pruned and swept, ordered per page, painted, and the send speed and the
// tray's current-transfer line taken from them.
#include "client/transfers/ui_transfer.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "base/format.h"
#include "client/core/i18n.h"
#include "client/engine/protocol.h"
#include "client/roles/ui_empty.h"
#include "client/shell/notify.h"
#include "client/shell/pane_registry.h"
#include "client/transfers/transfers.h"
#include "client/ui/theme.h"
#include "client/ui/ui_icons.h"
#include "client/ui/ui_kit.h"
#include "client/ui/ui_layout.h"
#include "client/ui/ui_thumb.h"
#include "toolkit/app.h"
#include "toolkit/widgets.h"

namespace tandril {

namespace {

// The picture block of an image row whose thumbnail is not there yet.
constexpr toolkit::Color kBlockFill = toolkit::Rgb(0xDCE2F2);

// No value and a list mean different things later: without a value xferUpsert leaves the row's
// targets alone, and EvSent finishes the row at once instead of waiting for the devices.
std::optional<DeviceIDs> targetsOf(const Event& ev) {
  // The engine fills the list only for routed sends, whose lists are never empty.
  if (ev.Targets.empty()) return std::nullopt;
  return ev.Targets;
}

// The two states whose text takes the percentage; stateText looks the others up without one.
bool isSending(const std::string& state) { return state == "folder.sending" || state == "folder.receiving"; }


std::shared_ptr<toolkit::Text> percentText(int64_t percent) {
  return txt(std::to_string(percent) + "%", "zephra.accent", true, 13);
}

}  // namespace

// ---- the event table ----

void xferApply(UI& ui, const Event& ev) {
  // A hook may be unset, so each is tested before its call.
  const PaneHooks& p = ui.panes;
  const std::optional<DeviceIDs> targets = targetsOf(ev);
  switch (ev.Kind) {
    case EvQueued:
      if (p.xferUpsert) p.xferUpsert(ev.ID, xferSend, ev.Text, ev.Bytes, 0, "folder.queued", targets);
      break;
    case EvSendStart:
      // Every item sent gets its row, with targets or without (paired by a code).
      if (p.xferUpsert) p.xferUpsert(ev.ID, xferSend, sendLabel(ev), ev.Bytes, 0, "folder.sending", targets);
      // After the upsert, because xferMeta ignores an id that has no row.
      if (p.xferMeta) p.xferMeta(ev);
      break;
    case EvSendProgress:
      if (p.xferProgress) p.xferProgress(ev.ID, ev.Percent, "folder.sending");
      break;
    case EvSent:
      // A send to chosen devices is not over when the bytes are out: its row stands at 100 until
      // xferSetResult brings the devices' answers. Without targets there is nothing to wait for.
      if (targets) {
        if (p.xferProgress) p.xferProgress(ev.ID, 100, "xfer.waitack");
      } else if (p.xferFinish) {
        p.xferFinish(ev.ID, true);
      }
      break;
    case EvSendFailed:
      if (p.xferFinish) p.xferFinish(ev.ID, false);
      break;
    case EvError:
      // An error with ID 0 belongs to no transfer and leaves the rows alone.
      if (ev.ID != 0 && p.xferFinish) p.xferFinish(ev.ID, false);
      // Runs after the finish above: the receive row has just been marked failed, and addRecvHist
      // takes it away again because the history now tells of it.
      if (isSaveFailure(ev) && p.addRecvHist) p.addRecvHist(ev);
      break;
    case EvRecvStart:
      if (p.xferUpsert) p.xferUpsert(ev.ID, xferRecv, recvLabel(ev), ev.Bytes, 0, "folder.receiving", std::nullopt);
      if (p.xferMeta) p.xferMeta(ev);
      break;
    case EvRecvProgress:
      if (p.xferProgress) p.xferProgress(ev.ID, ev.Percent, "folder.receiving");
      break;
    case EvReceived:
    case EvRecvFile:
      // A successful receive loses its row here, and the next line puts the item into the history,
      // so it is not shown twice.
      if (p.xferFinish) p.xferFinish(ev.ID, true);
      if (p.addRecvHist) p.addRecvHist(ev);
      break;
    default:
      break;
  }
}

// An error about a file that also names a path. addRecvHist relies on this meaning of Path: it is
// the folder that could not be written.
bool isSaveFailure(const Event& ev) { return ev.Kind == EvError && ev.ItemKind == KindFile && !ev.Path.empty(); }

// ---- row texts ----

std::string xferRow::title() const {
  const std::string n = name.empty() ? T("kind.file") : name;
  if (!targets.empty()) return Tn("xfer.to", n, int(targets.size()));
  return n;
}

std::string xferRow::stateText() const {
  if (state.empty()) return "";
  if (isSending(state)) return Tf(state, percent);
  return T(state);
}

// The first match wins: a screenshot by its size, another non-file by its kind, then the name.
// Until xferMeta has run hasKind is false, so a new row shows its name.
std::string xferRow::label() const {
  if (shot && width > 0) return Tf("xfer.shot", width, height);
  if (hasKind && kind != KindFile) return kindName(kind);
  if (!name.empty()) return name;
  return T("kind.file");
}

// 800 by 600 gives "800×600 · " and the size; if either side is 0, only the size.
std::string xferRow::meta() const {
  if (width > 0 && height > 0) return base::Sprintf("%d×%d · ", width, height) + humanSize(total);
  return humanSize(total);
}

// An image without a thumbnail gets a plain fill; before its kind is known, the row shows the
// block for its name's type.
ObjectPtr xferRow::block(float w, float h, float radius) const {
  if (thumb) return thumbBlock(*thumb, w, h, radius);
  if (hasKind && kind == KindImage) return rectBlock(kBlockFill, nullptr, w, h, radius);
  return typeBlock(name, w, h, radius);
}

// ---- the pane ----

xferPane::xferPane(UI& u) : ui(u) {}

// Turns a clock reading into wall time by its age: a reading taken 60 seconds ago, with the wall
// at 12:01:00, gives 12:00:00. The result moves with the wall clock if that is set anew.
base::WallTime xferPane::wallOf(base::TimePoint t) const {
  return ui.clock.WallNow() - std::chrono::duration_cast<base::WallTime::duration>(ui.clock.Now() - t);
}

// The pointer holds only until the row is erased. xferRelayout can erase rows, so look the row up
// again after calling it.
xferRow* xferPane::row(uint64_t id) {
  if (!xfers) return nullptr;
  auto it = xfers->find(id);
  return it == xfers->end() ? nullptr : &it->second;
}

// False for an unknown id as well, so callers cannot tell a removed row from a running one.
bool xferPane::xferFinished(uint64_t id) const {
  if (!xfers) return false;
  auto it = xfers->find(id);
  return it != xfers->end() && it->second.done;
}

// Makes the row or moves an existing one on. An empty name, a total of 0 or absent targets keep
// what the row has, while percent, state and the time of last news are always replaced.
void xferPane::xferUpsert(uint64_t id, int dir, const std::string& name, int64_t total, int64_t percent,
                          const std::string& state, const std::optional<DeviceIDs>& targets) {
  if (id == 0) return;
  if (!xfers) xfers.emplace();
  auto it = xfers->find(id);
  if (it == xfers->end()) {
    xferRow r;
    r.id = id;
    r.dir = dir;
    // Rises with each new row and is not reused, even after xferClear. It gives the age order and
    // tells a row from an earlier one with the same id.
    r.seq = ++xferSeq;
    // One box for the row's whole life; painting swaps its content, so the list can keep the same
    // object.
    r.box = newStack({});
    it = xfers->emplace(id, std::move(r)).first;
  }
  xferRow& r = it->second;
  if (!name.empty()) r.name = name;
  if (total > 0) r.total = total;
  if (targets) r.targets = *targets;
  r.percent = percent;
  r.state = state;
  r.updated = ui.clock.Now();
  // A finished row that is started again under its id counts as running, which protects it from
  // removal and pruning.
  r.done = false;
  // Set once, at the first sending state, so time spent in the queue does not count towards the
  // speed.
  if (state == "folder.sending" && !r.startedAt) r.startedAt = r.updated;
  paint(r);
  xferRelayout();
}

// Fills in what the upsert does not carry: kind, size and picture. It paints right away and again
// when the thumbnail is ready.
void xferPane::xferMeta(const Event& ev) {
  xferRow* r = row(ev.ID);
  if (!r) return;
  r->kind = ev.ItemKind;
  r->hasKind = true;
  r->width = ev.Width;
  r->height = ev.Height;
  r->shot = ev.Shot;
  if (ev.Comp) r->comp = ev.Comp;
  // A resend carries no picture of its own: its row keeps the one of the send it repeats.
  if (ev.Resend && !ev.Data)
    if (const xferRow* src = resendSource(*r)) {
      r->thumb = src->thumb;
      r->width = src->width;
      r->height = src->height;
      r->shot = src->shot;
      r->comp = src->comp;
    }
  paint(*r);
  const uint64_t id = ev.ID;
  // The row may be erased, or made anew under the same id, before the thumbnail is ready. The
  // callback looks it up by id and compares seq, so an old picture does not land on a new row.
  const int64_t seq = r->seq;
  auto w = weak();
  thumbAsync(ui.app, ev.Data, kThumbSide, [w, id, seq](const Image& img) {
    auto p = w.lock();
    if (!p) return;
    xferRow* r = p->row(id);
    if (!r || r->seq != seq) return;
    r->thumb = std::make_shared<const Image>(img);
    p->paint(*r);
  });
}

// The newest finished send of the same kind and name, other than r itself: of matches with seq 3
// and 7 it returns 7, and null without a match. Needs xfers to be set, which holds for a caller
// that has a row.
const xferRow* xferPane::resendSource(const xferRow& r) const {
  const xferRow* src = nullptr;
  for (const auto& [id, o] : *xfers)
    if (id != r.id && o.dir == xferSend && o.done && o.hasKind && o.kind == r.kind && o.name == r.name &&
        (!src || o.seq > src->seq))
      src = &o;
  return src;
}

// An unknown id is ignored rather than given a row, so late progress cannot bring back a receive
// that was already erased. An empty state keeps the present one.
void xferPane::xferProgress(uint64_t id, int64_t percent, const std::string& state) {
  xferRow* r = row(id);
  if (!r) return;
  r->percent = percent;
  if (!state.empty()) r->state = state;
  // News of the transfer: a row that keeps reporting is neither stale nor idle.
  r->updated = ui.clock.Now();
  paint(*r);
}

// Sends keep their row either way. A successful receive is erased, and a failed one stays for a
// while through xferLinger.
void xferPane::xferFinish(uint64_t id, bool ok) {
  xferRow* r = row(id);
  if (!r) return;
  const base::TimePoint now = ui.clock.Now();
  r->done = true;
  r->updated = now;
  r->doneAt = now;
  if (ok) {
    r->percent = 100;
    r->state = "folder.done";
    // Reads doneAt, so it must follow the assignment above.
    noteSpeed(*r);
  } else {
    // The percentage stays where the transfer stopped.
    r->state = "folder.failed";
  }
  if (r->dir == xferSend) {
    paint(*r);
    xferRelayout();
    return;
  }
  if (ok) {
    // The history shows the received item instead.
    xfers->erase(id);
    xferRelayout();
    return;
  }
  paint(*r);
  xferRelayout();
  // Comes last: before the UI has started it erases the row at once, and r must not be used after
  // that.
  xferLinger(id);
}

// Ends a send with the devices' answers. If its row is gone, one is first made from the result, so
// the outcome still shows.
void xferPane::xferSetResult(uint64_t id, const SendResult& res) {
  if (!row(id)) {
    xferUpsert(id, xferSend, res.Name, res.Bytes, 100, "folder.done", res.Targets);
    if (xferRow* r = row(id)) {
      // A result that is not a file may have no name; its kind stands in.
      if (res.Kind != KindFile && res.Name.empty()) r->name = kindName(res.Kind);
      r->kind = res.Kind;
      r->hasKind = true;
    }
  }
  // Looked up again, since the upsert above may have created the row.
  xferRow* r = row(id);
  if (!r) return;  // id 0
  const base::TimePoint now = ui.clock.Now();
  r->result = std::make_shared<const SendResult>(res);
  r->done = true;
  r->percent = 100;
  r->updated = now;
  r->doneAt = now;
  // For a send to chosen devices the time runs until this result, not until the last byte left. A
  // row just made from the result has no startedAt and gives no speed.
  noteSpeed(*r);
  // Partial needs per-device answers: a Legacy result counts as done whatever Missing() says.
  r->state = !res.Legacy && !res.Missing().empty() ? "xfer.partial" : "folder.done";
  paint(*r);
  xferRelayout();
}

// Counts only sends of at least kSpeedFromBytes whose start is known. If 50,000,000 bytes qualify
// and take 4 seconds, the speed becomes 12,500,000 bytes per second.
void xferPane::noteSpeed(const xferRow& r) {
  if (r.dir != xferSend || !r.startedAt || r.total < kSpeedFromBytes) return;
  const double seconds = std::chrono::duration<double>(r.doneAt - *r.startedAt).count();
  // A very short time would give a wild figure; the earlier speed is kept instead.
  if (seconds > 0.2) sendSpeed = double(r.total) / seconds;
}

// Without a started UI there is no delay and the row goes at once. Otherwise the timer only posts
// to the GUI thread, and it holds app and pane weakly because either may be gone when it fires.
void xferPane::xferLinger(uint64_t id) {
  if (!ui.started) {
    removeLingered(id);
    return;
  }
  auto w = weak();
  std::weak_ptr<toolkit::App*> app = ui.app.Handle();
  ui.clock.AfterFunc(kLingerFailed, [app, w, id] {
    if (auto a = app.lock())
      (*a)->RunOnMain([w, id] {
        if (auto p = w.lock()) p->removeLingered(id);
      });
  });
}

void xferPane::removeLingered(uint64_t id) {
  // Tested again after the delay: a row restarted under this id in the meantime is no longer
  // finished and stays.
  if (!xferFinished(id)) return;
  xfers->erase(id);
  xferRelayout();
}

void xferPane::xferRemove(uint64_t id) {
  // A running row cannot be removed this way; only xferClear and the stale sweep take those.
  if (!xferFinished(id)) return;
  xfers->erase(id);
  xferRelayout();
}

void xferPane::xferClear() {
  // Drops running rows too. Events that still come for them are ignored until an upsert makes a
  // row again.
  xfers.reset();
  xferRelayout();
}

// Drops unfinished rows that have had no news for longer than kStaleAfter. Queued rows are spared,
// as they get no news while they wait; rows waiting for the devices' answers are not.
void xferPane::xferSweepStale() {
  if (!xfers) return;
  const base::TimePoint now = ui.clock.Now();
  const size_t before = xfers->size();
  std::erase_if(*xfers, [now](const auto& kv) {
    const xferRow& r = kv.second;
    return !r.done && r.state != "folder.queued" && now - r.updated > kStaleAfter;
  });
  if (xfers->size() != before) xferRelayout();
}

// Picks the rows for the page: sends, receives, both, or none outside the three modes. The
// pointers lead into xfers and hold only until a row is erased.
std::vector<const xferRow*> xferPane::visibleRows() const {
  std::vector<const xferRow*> out;
  if (!xfers) return out;
  for (const auto& [id, r] : *xfers) {
    bool shown = false;
    switch (ui.pageMode) {
      case pageSender:
        shown = r.dir == xferSend;
        break;
      case pageReceiver:
        shown = r.dir == xferRecv;
        break;
      case pageDuplex:
        shown = true;
        break;
      default:
        break;
    }
    if (shown) out.push_back(&r);
  }
  // Running rows come first, then queued ones, both oldest first, then finished ones, newest
  // first. Running 4, queued 5 and 6, finished 1 and 3 are listed as 4, 5, 6, 3, 1.
  auto rank = [](const xferRow* r) { return r->done ? 2 : r->state == "folder.queued" ? 1 : 0; };
  std::sort(out.begin(), out.end(), [&rank](const xferRow* a, const xferRow* b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return ra == 2 ? a->seq > b->seq : a->seq < b->seq;
  });
  return out;
}

// Prunes, then rebuilds the list. Pruning has to come before visibleRows, whose pointers an erase
// would leave dangling. Call this after any change to the set of rows or to their order.
void xferPane::xferRelayout() {
  if (!ui.xferBox) return;
  if (xfers) {
    // Finished sends beyond the newest few go, with their kept results.
    for (;;) {
      // Collected afresh in each round, which removes one row, the one with the lowest seq.
      std::vector<const xferRow*> doneSends;
      for (const auto& [id, r] : *xfers)
        if (r.done && r.dir == xferSend) doneSends.push_back(&r);
      if (doneSends.size() <= kKeptDoneSends) break;
      // The id is copied out because the row it comes from is erased next.
      const uint64_t oldest =
          (*std::min_element(doneSends.begin(), doneSends.end(),
                             [](const xferRow* a, const xferRow* b) { return a->seq < b->seq; }))
              ->id;
      xfers->erase(oldest);
      ui.xferResult.erase(oldest);
    }
  }
  const std::vector<const xferRow*> rows = visibleRows();
  std::vector<ObjectPtr> children;
  children.reserve(rows.size() + 1);
  for (const xferRow* r : rows) children.push_back(r->box);
  // All rows stay in the list; the note only tells how many lie beyond the first kRowsBeforeNote,
  // so two more give 2.
  if (rows.size() > kRowsBeforeNote) children.push_back(hintLabelText(Tn("xfer.more", int(rows.size() - kRowsBeforeNote))));
  ui.xferBox->SetObjects(std::move(children));
  ui.xferBox->Refresh();
  // Counts the objects in ui.xferBox, so it has to follow SetObjects.
  syncXferEmpty();
  if (ui.xferWrap) ui.xferWrap->Refresh();
  if (ui.xferLower) ui.xferLower->Refresh();
  // The tray shows the current transfer's line, which may have changed with the rows.
  if (ui.trayMenu) ui.buildTray();
}

void xferPane::xferRepaint() {
  // Each row's texts and colours were fixed when it was painted.
  if (xfers)
    for (auto& [id, r] : *xfers) paint(r);
  xferRelayout();
}

// Switches between the list card and the empty view. History entries count only in the modes that
// show them; in sender mode a full history still leaves the page empty.
void xferPane::syncXferEmpty() {
  if (!ui.xferEmpty) return;
  size_t n = ui.xferBox ? ui.xferBox->Objects().size() : 0;
  if (ui.pageMode == pageReceiver || ui.pageMode == pageDuplex) n += recvHist.size();
  if (n > 0) {
    // Hidden only when visible, which spares a refresh on every relayout.
    if (ui.xferEmpty->Visible()) {
      ui.xferEmpty->Hide();
      ui.xferEmpty->Refresh();
    }
    if (ui.xferCard) ui.xferCard->Show();
  } else {
    ui.xferEmpty->Show();
    if (ui.xferCard) ui.xferCard->Hide();
  }
  if (ui.xferHead) {
    // The heading goes when no role is set, or when a receiver has nothing to show; a sender or
    // duplex page keeps it even when empty.
    if (ui.pageMode == pageNone || (ui.pageMode == pageReceiver && n == 0))
      ui.xferHead->Hide();
    else
      ui.xferHead->Show();
  }
  if (ui.xferLowerPage) ui.xferLowerPage->Refresh();
}

// The running transfer with the lowest seq, whatever the page shows, or "" when none runs. Queued
// rows do not count.
std::string xferPane::xferCurrentText() const {
  if (!xfers) return "";
  const xferRow* cur = nullptr;
  for (const auto& [id, r] : *xfers)
    if (!r.done && r.state != "folder.queued" && (!cur || r.seq < cur->seq)) cur = &r;
  if (!cur) return "";
  return cur->title() + "  " + cur->stateText();
}

// ---- painting ----

void xferPane::paint(xferRow& r) {
  if (r.dir == xferSend)
    xferPaint(r);
  else
    paintDownRow(r);
}

void xferPane::xferPaint(xferRow& r) {
  // The order of the tests matters: a row that is not done is never judged by its result, which
  // may be left from an earlier run, and a Legacy result has no per-device answers, so it reads as
  // plainly sent.
  enum { queued, sending, waiting, failed, sent, allGot, someMissed } situation;
  if (r.state == "folder.queued")
    situation = queued;
  else if (!r.done)
    situation = r.state == "xfer.waitack" ? waiting : sending;
  else if (!r.result || r.result->Legacy)
    situation = r.state == "folder.failed" ? failed : sent;
  else
    situation = r.result->AllDelivered() ? allGot : someMissed;

  std::string title = r.label(), second = r.meta(), secondColor = "zephra.text3", bg;
  ObjectPtr right;
  // Built on demand, as doneAt has a meaning only for finished rows.
  auto when = [&] { return txt(fmtWhen(wallOf(r.doneAt), ui.clock.WallNow()), "zephra.text3", false, 12); };
  switch (situation) {
    case queued:
      second = T("folder.queued") + " · " + r.meta();
      break;
    case sending:
      right = percentText(r.percent);
      break;
    case waiting:
      second = T("xfer.waitack") + " · " + r.meta();
      break;
    case failed:
      title += " · " + T("folder.failed");
      secondColor = "zephra.warnFg";
      bg = "zephra.warnRow";
      right = when();
      break;
    case sent:
      title += " · " + T("xfer.sent");
      right = when();
      break;
    case allGot:
      title += " · " + Tn("xfer.alldone", int(r.result->Results.size()));
      right = when();
      break;
    case someMissed: {
      const SendResult& res = *r.result;
      title += " · " + Tf("xfer.some", res.Delivered(), int(res.Results.size()));
      std::vector<std::string> missed;
      for (const DeviceResult& d : res.Results)
        if (d.State != StateDelivered) missed.push_back(ui.devName(d.ID) + " " + deviceStateText(d));
      // Names each device that did not get the item, with its state, in place of the size.
      second = base::Join(missed, "、");
      secondColor = "zephra.warnFg";
      bg = "zephra.warnRow";
      if (res.Resendable) {
        auto w = ui.weak_from_this();
        // The button keeps the id and a weak UI, not the row, which may be pruned while the button
        // still exists.
        const uint64_t id = r.id;
        right = primaryFlat(T("xfer.resend"), [w, id] {
          if (auto u = w.lock()) u->resend(id);
        });
      } else {
        right = when();
      }
      break;
    }
  }

  std::vector<ObjectPtr> column{newFit(title, "zephra.text", true, 13)};
  if (situation == sending) column.push_back(progressLine(r.percent));
  column.push_back(newFit(second, secondColor, false, 12));
  // compText gives an empty note for a null info, so a note that is not empty proves r.comp can be
  // dereferenced.
  if (auto [note, color] = compText(r.comp.get(), r.total); !note.empty())
    column.push_back(newFlow(note, color, r.comp->Why == compDone, 12));  // wraps: its percentage stays
  std::vector<ObjectPtr> parts{r.block(44, 32, 6), vgap(situation == sending ? 3 : 1, std::move(column))};
  // Queued and waiting rows set nothing on the right and get two parts only.
  if (right) parts.push_back(right);
  r.box->SetObjects({historyRow(hrow(10, 1, std::move(parts)), bg, 8)});
  r.box->Refresh();
}

// Paints a receive that is running or failed; a successful one was erased by xferFinish before it
// could be painted.
void xferPane::paintDownRow(xferRow& r) {
  ObjectPtr column;
  if (r.state == "folder.failed") {
    // Nothing is coming any more: no percentage, no bar.
    column = vgap(1, {newFit(r.label(), "zephra.text", true, 13), newFit(T("folder.failed"), "zephra.text3", false, 12)});
  } else {
    auto top = hrow(8, 0, {newFit(r.label(), "zephra.text", true, 13), percentText(r.percent)});
    // The bytes so far are worked out from the percentage: 25 of 2000 bytes gives 500. Multiplying
    // first matters, since 25 / 100 in whole numbers is 0.
    const std::string second = Tf("recv.progress", humanSize(r.total * r.percent / 100), humanSize(r.total));
    column = vgap(3, {top, progressLine(r.percent), newFit(second, "zephra.text3", false, 12)});
  }
  r.box->SetObjects({historyRow(hrow(12, 1, {r.block(44, 44, 10), column}), "zephra.selRow", 10)});
  r.box->Refresh();
}

ObjectPtr historyRow(ObjectPtr content, const std::string& bgName, float vinset) {
  auto in = insets(std::move(content), vinset, 8, vinset, 8);
  // With no colour name the content keeps its insets but gets no background, so it lines up with
  // coloured rows.
  if (bgName.empty()) return in;
  return solidBox(in, bgName, 11);
}

ObjectPtr roundRect(const std::string& colorName, float radius) {
  auto r = toolkit::NewRectangle(cc(colorName));
  r->radius = radius;
  return r;
}

// The first object is the track at full size, the second the bar over it: 0.25 of a width of 200
// is 50. Fractions outside 0 to 1 are clamped, so the bar cannot leave the track.
void progressLayout::Arrange(const std::vector<ObjectPtr>& objects, toolkit::Size size) const {
  const float f = std::clamp(frac, 0.0f, 1.0f);
  if (objects.size() > 0) {
    objects[0]->Move({0, 0});
    objects[0]->Resize(size);
  }
  if (objects.size() > 1) {
    objects[1]->Move({0, 0});
    objects[1]->Resize({f * size.w, size.h});
  }
}

toolkit::Size progressLayout::MinSize(const std::vector<ObjectPtr>&) const { return {8, 4}; }

ObjectPtr progressLine(int64_t percent) {
  auto bar = newBox(std::make_shared<progressLayout>(float(percent) / 100.0f),
                    {roundRect("zephra.barOff", 4), roundRect("zephra.accent", 4)});
  auto floor = toolkit::NewRectangle(toolkit::kTransparent);
  floor->SetMinSize({0, 4});
  return newStack({floor, bar});
}

// 250 of 1000 bytes gives 25. Whole-number division would make 3 of 1000 a 0, so 1 is the least
// shown; an unknown original size gives 100.
int64_t compPercent(int64_t sentBytes, int64_t origBytes) {
  if (origBytes <= 0) return 100;
  return std::max<int64_t>(1, sentBytes * 100 / origBytes);
}

// Returns the note and its colour name, both empty when there is nothing to tell. Only compDone
// uses the sizes; the other reasons are fixed texts.
std::pair<std::string, std::string> compText(const CompressInfo* info, int64_t sentBytes) {
  if (!info || info->OrigBytes <= 0) return {};
  std::string before = humanSize(info->OrigBytes);
  if (info->OrigW > 0 && info->OrigH > 0) before = base::Sprintf("%d×%d · ", info->OrigW, info->OrigH) + before;
  switch (info->Why) {
    case compDone:
      return {Tf("comp.done", before, compPercent(sentBytes, info->OrigBytes)), "zephra.accent"};
    case compOff:
      return {T("comp.off"), "zephra.text3"};
    case compKeep:
      return {T("comp.keep"), "zephra.text3"};
    case compAlpha:
      return {T("comp.alpha"), "zephra.text3"};
    case compNoGain:
      return {T("comp.nogain"), "zephra.text3"};
  }
  return {};
}

// Gives "14:05" for today, the word for yesterday with the time, and "03-09 14:05" for any other
// day, in local time.
std::string fmtWhen(base::WallTime t, base::WallTime now) {
  auto local = [](base::WallTime w) {
    const std::time_t s = std::chrono::system_clock::to_time_t(w);
    std::tm tm{};
    localtime_r(&s, &tm);
    return tm;
  };
  const std::tm a = local(t), b = local(now);
  const std::string hm = base::Sprintf("%02d:%02d", a.tm_hour, a.tm_min);
  if (a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday) return hm;
  // The day before now's day, by the calendar.
  std::tm y = b;
  // On the 1st this makes day 0, which mktime turns into the last day of the month before. The -1
  // below lets it work out daylight saving for that day itself.
  y.tm_mday -= 1;
  y.tm_isdst = -1;
  const std::time_t ys = std::mktime(&y);
  std::tm yday{};
  localtime_r(&ys, &yday);
  // Only the day of the month is compared, so the 48 hours are needed too: when yesterday was 28
  // February, an item of 28 January has the same day number.
  if (now - t >= std::chrono::hours(48) || a.tm_mday != yday.tm_mday)
    return base::Sprintf("%02d-%02d ", a.tm_mon + 1, a.tm_mday) + hm;
  return T("when.yesterday") + " " + hm;
}

// ---- installation ----

namespace {
paneRegistry<xferPane> xferPanes;
}  // namespace

std::shared_ptr<xferPane> xferPaneOf(const UI& ui) {
  return xferPanes.find(ui);
}

// 0 when no pane is installed on ui.
double sendSpeedOf(const UI& ui) {
  auto p = xferPaneOf(ui);
  return p ? p->sendSpeed : 0;
}

// Registers the pane for xferPaneOf and sets the hooks through which xferApply and others reach
// it.
std::shared_ptr<xferPane> installXferPane(UI& ui) {
  auto p = std::make_shared<xferPane>(ui);
  xferPanes.put(ui, p);
  PaneHooks& h = ui.panes;
  // The hooks hold the pane; the pane refers back to the UI that holds the hooks.
  h.xferUpsert = [p](uint64_t id, int dir, const std::string& name, int64_t total, int percent,
                     const std::string& state, const std::optional<DeviceIDs>& targets) {
    p->xferUpsert(id, dir, name, total, percent, state, targets);
  };
  h.xferMeta = [p](const Event& ev) { p->xferMeta(ev); };
  h.xferProgress = [p](uint64_t id, int percent, const std::string& state) { p->xferProgress(id, percent, state); };
  h.xferFinish = [p](uint64_t id, bool ok) { p->xferFinish(id, ok); };
  h.xferSetResult = [p](uint64_t id, const SendResult& r) { p->xferSetResult(id, r); };
  h.xferFinished = [p](uint64_t id) { return p->xferFinished(id); };
  h.xferRemove = [p](uint64_t id) { p->xferRemove(id); };
  h.xferClear = [p] { p->xferClear(); };
  h.xferSweepStale = [p] { p->xferSweepStale(); };
  h.xferCurrentText = [p] { return p->xferCurrentText(); };
  h.xferRelayout = [p] { p->xferRelayout(); };
  h.xferRepaint = [p] { p->xferRepaint(); };
  h.addRecvHist = [p](const Event& ev) { p->addRecvHist(ev); };
  h.paintRecvHist = [p] { p->paintRecvHist(); };
  h.clearRecvHist = [p] {
    // The entries die here, so thumbnails still on their way find nothing to fill; the repaint
    // then empties the rows built from them.
    p->recvHist.clear();
    p->paintRecvHist();
  };
  h.sendSpeed = [p] { return p->sendSpeed; };
  // When the newest unfinished row last changed; none when every row is finished.
  h.xferLastActive = [p]() -> std::optional<base::TimePoint> {
    // Queued rows count as unfinished here, unlike in xferCurrentText.
    std::optional<base::TimePoint> last;
    if (!p->xfers) return last;
    for (const auto& [id, r] : *p->xfers)
      if (!r.done && (!last || r.updated > *last)) last = r.updated;
    return last;
  };
  // A plain pointer will do, since the hook is stored in the very UI it points to.
  UI* u = &ui;
  h.paintEmptyView = [u] { paintEmptyView(*u); };
  return p;
}

void installTransferRows(UI& ui) { installXferPane(ui); }

}  // namespace tandril
