/*
 * Tracks each routed transfer until its outcome per device can be reported, then keeps unconfirmed
 * outcomes open for late receipts. trackStart opens a track, trackSent marks the payload as out
 * and starts the receipt timer, and handleRouted and handleAck add the answers. Either
 * maybeFinish, once the answers are in, or trackTimeout hands the track to finishTrack, which
 * turns it into a SendResult event. Methods with Locked in their name need trackMu held, and
 * events are reported with it released.
 */
#include "client/engine/engine_route.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/task.h"
#include "client/engine/engine.h"
#include "client/engine/protocol.h"

namespace tandril {

// ---- results ----

bool SendResult::Unconfirmed() const {
  return std::any_of(Results.begin(), Results.end(), [](const DeviceResult& r) { return r.State == StateUnconfirmed; });
}

int SendResult::Delivered() const {
  return int(std::count_if(Results.begin(), Results.end(), [](const DeviceResult& r) { return r.State == StateDelivered; }));
}

DeviceIDs SendResult::Missing() const {
  DeviceIDs out;
  for (const auto& r : Results)
    if (r.State != StateDelivered) out.push_back(r.ID);
  return out;
}

// A legacy result has no entries per device to judge, so it counts as delivered.
bool SendResult::AllDelivered() const { return Legacy || Missing().empty(); }

// ---- messages ----

std::string xferHex(uint64_t id) {
  uint8_t b[8];
  // The highest byte goes first: id 258 gives b[6] = 1 and b[7] = 2, so the text is twelve zeros
  // and then 0102.
  for (int i = 0; i < 8; i++) b[i] = uint8_t(id >> (56 - 8 * i));
  return base::ToHex(b);
}

std::optional<uint64_t> parseXferHex(std::string_view text) {
  auto b = base::FromHex(text);
  if (!b || b->size() != 8) return std::nullopt;
  return readU64(b->data());
}

base::Bytes routeFrame(uint64_t id, const DeviceIDs& targets) {
  nlohmann::json m;
  m["t"] = "route";
  m["to"] = nlohmann::json::array();
  for (int64_t d : targets) m["to"].push_back(d);
  m["x"] = xferHex(id);
  std::string s = base::Dump(m);
  return base::Bytes(s.begin(), s.end());
}

base::Bytes ackFrame(uint64_t id, bool ok, std::string_view reason) {
  nlohmann::json m;
  if (!reason.empty()) m["err"] = std::string(reason);
  m["ok"] = ok;
  m["t"] = "ack";
  m["x"] = xferHex(id);
  std::string s = base::Dump(m);
  return base::Bytes(s.begin(), s.end());
}

std::optional<ctrlFrame> parseCtrlFrame(std::span<const uint8_t> msg) {
  auto doc = base::Parse(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& j = *doc;
  ctrlFrame f;
  auto t = base::GetOptional<std::string>(j, "t");
  auto x = base::GetOptional<std::string>(j, "x");
  auto to = base::GetOptional<DeviceIDs>(j, "to");
  auto from = base::GetOptional<int64_t>(j, "from");
  auto sent = base::GetOptional<DeviceIDs>(j, "sent");
  auto offline = base::GetOptional<DeviceIDs>(j, "offline");
  auto ok = base::GetOptional<bool>(j, "ok");
  auto err = base::GetOptional<std::string>(j, "err");
  // Each value is optional twice: the outer level is empty for a wrong type, the inner one for a
  // missing key. Only the first fails the message. A missing "from" becomes 0, which handleAck
  // ignores, and a missing "ok" is taken there as true.
  if (!t || !x || !to || !from || !sent || !offline || !ok || !err) return std::nullopt;
  f.t = t->value_or("");
  f.x = *x;
  f.to = *to;
  f.from = from->value_or(0);
  f.sent = *sent;
  f.offline = *offline;
  f.ok = *ok;
  f.err = err->value_or("");
  return f;
}

base::Duration ackWait(int64_t b) {
  if (b < 0) b = 0;
  const int64_t sec = 1000000000;
  // The wait is 30 s, plus 1 s per 204800 bytes, plus 1 s per 16384 bytes of the first 1048576.
  // For b = 1048576 that is 5.12 + 64 + 30 = 99.12 s; above that size only the first term grows.
  int64_t ns = b * sec / 204800 + std::min<int64_t>(b, 1048576) * sec / 16384 + 30 * sec;
  return base::Duration(ns);
}

// ---- tracks ----

deliveryTracks::~deliveryTracks() {
  std::lock_guard<std::mutex> l(trackMu);
  for (auto& [id, t] : tracks) stopTimerLocked(t);
}

void deliveryTracks::stopTimerLocked(sendTrack& t) {
  if (t.timer) t.timer->Stop();
  t.timer.reset();
  // Stop can come after the timer has already started its task; with the generation at 0,
  // trackTimeout ignores that task.
  t.timerGen = 0;
}

void deliveryTracks::armLocked(sendTrack& t, base::Duration d) {
  stopTimerLocked(t);
  uint64_t gen = t.timerGen = ++timerSeq;
  uint64_t id = t.id;
  // The engine is kept alive while the timer's action runs on its own task.
  std::weak_ptr<Engine> owner = e_.weak_from_this();
  // An engine that no shared_ptr owns gives an expired pointer from the start, and its timers must
  // still work. With shared set, a failed lock means the engine is gone and the action must not
  // touch this.
  bool shared = !owner.expired();
  t.timer = e_.clock().AfterFunc(d, [this, owner, shared, id, gen] {
    std::shared_ptr<Engine> keep = owner.lock();
    if (shared && !keep) return;
    base::Go("送达计时", [this, keep, id, gen] { trackTimeout(id, gen); });
  });
}

void deliveryTracks::trackStart(const transfer& tr) {
  std::lock_guard<std::mutex> l(trackMu);
  auto it = tracks.find(tr.id);
  // A second start of the same id replaces the whole track, receipts included, so the old timer
  // has to go first.
  if (it != tracks.end()) stopTimerLocked(it->second);
  sendTrack t;
  t.id = tr.id;
  t.kind = tr.kind;
  t.bytes = tr.bytes;
  t.name = tr.name;
  t.path = tr.path;
  t.flags = tr.flags;
  t.batch = (tr.flags & flagBatch) != 0;
  t.targets = tr.targets.value_or(DeviceIDs{});
  tracks[tr.id] = std::move(t);
}

void deliveryTracks::trackSent(uint64_t id, int64_t bytes) {
  {
    std::lock_guard<std::mutex> l(trackMu);
    auto it = tracks.find(id);
    if (it == tracks.end()) return;
    sendTrack& t = it->second;
    t.doneAt = e_.clock().Now();
    t.sentSeq = ++sentSeq;
    // If the relay has already answered "routed", the full receipt wait applies. Otherwise the
    // send ends as legacy after kNoRouteWait, unless handleRouted re-arms the timer before that.
    armLocked(t, t.routedAt ? ackWait(bytes) : kNoRouteWait);
  }
  // All answers may already be in. maybeFinish locks trackMu again, so the block above has to
  // release it first.
  maybeFinish(id);
}

bool deliveryTracks::trackAbort(uint64_t id) {
  std::lock_guard<std::mutex> l(trackMu);
  auto it = tracks.find(id);
  if (it == tracks.end()) return false;
  // Without doneAt, maybeFinish and unanswered pass over this track, but it stays in the map so
  // that the transfer can be sent again.
  it->second.doneAt.reset();
  stopTimerLocked(it->second);
  return true;
}

std::vector<std::shared_ptr<transfer>> deliveryTracks::unanswered(size_t most) const {
  std::vector<const sendTrack*> open;
  std::vector<std::shared_ptr<transfer>> out;
  std::lock_guard<std::mutex> l(trackMu);
  for (const auto& [id, t] : tracks)
    if (!t.finished && t.doneAt) open.push_back(&t);
  std::sort(open.begin(), open.end(), [](const sendTrack* a, const sendTrack* b) { return a->sentSeq < b->sentSeq; });
  // The front holds the oldest sends: sentSeq 7, 3, 5 with most = 2 leaves 3 and 5. The pointers
  // lead into tracks, so the copies are made under the same lock.
  if (open.size() > most) open.resize(most);
  for (const sendTrack* t : open) {
    auto tr = std::make_shared<transfer>();
    tr->id = t->id;
    tr->kind = t->kind;
    tr->flags = t->flags;
    tr->bytes = t->bytes;
    tr->name = t->name;
    tr->path = t->path;
    tr->targets = t->targets;
    out.push_back(std::move(tr));
  }
  return out;
}

void deliveryTracks::trackDrop(uint64_t id) {
  std::lock_guard<std::mutex> l(trackMu);
  auto it = tracks.find(id);
  if (it == tracks.end() || it->second.finished) return;
  stopTimerLocked(it->second);
  tracks.erase(it);
}

void deliveryTracks::handleRouted(const ctrlFrame& m) {
  auto id = m.x ? parseXferHex(*m.x) : std::nullopt;
  if (!id) return;
  e_.serverRoutes = true;
  {
    std::lock_guard<std::mutex> l(trackMu);
    auto it = tracks.find(*id);
    if (it != tracks.end() && !it->second.finished) {
      sendTrack& t = it->second;
      t.routedAt = e_.clock().Now();
      const DeviceIDs sent = m.sent.value_or(DeviceIDs{});
      t.sent = std::set<int64_t>(sent.begin(), sent.end());
      t.offline = m.offline.value_or(DeviceIDs{});
      // Replaces the short wait for this answer with the receipt wait, counted from now. If the
      // payload is still going out, trackSent arms the timer later.
      if (t.doneAt) armLocked(t, ackWait(t.bytes));
    }
  }
  maybeFinish(*id);
}

void deliveryTracks::handleAck(const ctrlFrame& m) {
  auto id = m.x ? parseXferHex(*m.x) : std::nullopt;
  if (!id || m.from == 0) return;
  bool ok = m.ok.value_or(true);
  std::string reason = ok ? "" : m.err;
  DeviceState state = ok ? StateDelivered : StateFailed;
  {
    std::unique_lock<std::mutex> l(trackMu);
    auto it = tracks.find(*id);
    if (it == tracks.end() || it->second.finished) {
      l.unlock();
      lateAck(*id, m.from, state, reason);
      return;
    }
    // A receipt may come before the routed answer or before trackSent, and waits here until the
    // track can finish. A second one from the same device replaces the first.
    it->second.acks[m.from] = DeviceResult{m.from, state, reason};
  }
  maybeFinish(*id);
}

void deliveryTracks::maybeFinish(uint64_t id) {
  {
    std::lock_guard<std::mutex> l(trackMu);
    auto it = tracks.find(id);
    if (it == tracks.end()) return;
    const sendTrack& t = it->second;
    // Finishing before the timer takes three things: the payload is out, the relay has answered,
    // and every device in sent has a receipt. With sent {4, 9}, a receipt from 4 leaves the track
    // open until 9 answers; an empty sent finishes at once.
    if (t.finished || !t.doneAt || !t.routedAt) return;
    for (int64_t d : t.sent)
      if (!t.acks.count(d)) return;
  }
  finishTrack(id, false);
}

void deliveryTracks::trackTimeout(uint64_t id, uint64_t gen) {
  bool legacy;
  {
    std::lock_guard<std::mutex> l(trackMu);
    auto it = tracks.find(id);
    // A timer that was stopped or re-armed after it fired does nothing.
    if (it == tracks.end() || gen == 0 || it->second.timerGen != gen) return;
    legacy = !it->second.routedAt;
  }
  finishTrack(id, legacy);
}

void deliveryTracks::finishTrack(uint64_t id, bool legacy) {
  SendResult res;
  {
    std::lock_guard<std::mutex> l(trackMu);
    auto it = tracks.find(id);
    // maybeFinish and trackTimeout can both get here for one track. Whichever locks first removes
    // it and the other returns, so the first result goes out once.
    if (it == tracks.end() || it->second.finished) return;
    it->second.finished = true;
    stopTimerLocked(it->second);
    sendTrack t = std::move(it->second);
    tracks.erase(it);

    res.ID = t.id;
    res.Kind = t.kind;
    res.Bytes = t.bytes;
    res.Name = t.name;
    res.Batch = t.batch;
    res.Targets = t.targets;
    res.Legacy = legacy;
    if (!legacy) {
      for (int64_t d : t.targets) {
        auto a = t.acks.find(d);
        if (a != t.acks.end()) {
          res.Results.push_back(a->second);
          continue;
        }
        // A receipt outranks the relay's lists. With targets {1, 2, 3}, sent {1, 2} and an ok
        // receipt from 1 alone, the results are delivered, unconfirmed and offline.
        bool off = !t.sent.count(d) || std::find(t.offline.begin(), t.offline.end(), d) != t.offline.end();
        res.Results.push_back(DeviceResult{d, off ? StateOffline : StateUnconfirmed, ""});
      }
      if (res.Unconfirmed()) {
        auto now = e_.clock().Now();
        pruneLateLocked(now);
        // Stored under the same lock that removed the track, so a receipt arriving meanwhile finds
        // either the track or this entry.
        lateRes[id] = lateResult{res, now};
      }
    }
  }
  bool keep = res.Unconfirmed();
  report(std::move(res));
  if (!keep) return;
  // A receipt that came while the first result was on its way is reported after it.
  std::optional<SendResult> update;
  {
    std::lock_guard<std::mutex> l(trackMu);
    auto it = lateRes.find(id);
    if (it == lateRes.end()) return;
    // From here on lateAck reports changes itself. One made earlier was only marked dirty, and
    // goes out below as a late update.
    it->second.firstOut = true;
    if (!it->second.dirty) return;
    it->second.dirty = false;
    update = it->second.res;
    update->Late = true;
    if (!update->Unconfirmed()) lateRes.erase(it);
  }
  report(std::move(*update));
}

void deliveryTracks::lateAck(uint64_t id, int64_t device, DeviceState state, const std::string& reason) {
  SendResult res;
  {
    std::lock_guard<std::mutex> l(trackMu);
    pruneLateLocked(e_.clock().Now());
    auto it = lateRes.find(id);
    if (it == lateRes.end()) return;
    bool changed = false;
    for (auto& r : it->second.res.Results) {
      // Only an unconfirmed entry can change, so a repeated receipt or one from a device listed as
      // offline causes no event.
      if (r.ID != device || r.State != StateUnconfirmed) continue;
      r.State = state;
      r.Err = reason;
      changed = true;
    }
    if (!changed) return;
    if (!it->second.firstOut) {
      it->second.dirty = true;
      return;
    }
    res = it->second.res;
    res.Late = true;
    if (!res.Unconfirmed()) lateRes.erase(it);
  }
  report(std::move(res));
}

void deliveryTracks::pruneLateLocked(base::TimePoint now) {
  for (auto it = lateRes.begin(); it != lateRes.end();) {
    // The age runs from the first result, and updates do not renew it. Pruning happens only when a
    // result is stored or a late receipt comes, so lateResults can still count expired entries.
    if (now - it->second.at > kLateKeep)
      it = lateRes.erase(it);
    else
      ++it;
  }
}

void deliveryTracks::report(SendResult res) {
  res.Resendable = e_.seams.canResend ? e_.seams.canResend(e_, res.ID) : false;
  Event ev;
  ev.Kind = EvSendResult;
  ev.ID = res.ID;
  ev.ItemKind = res.Kind;
  ev.Bytes = res.Bytes;
  ev.Text = res.Name;
  ev.Batch = res.Batch;
  // Moves res away, so the event's own fields have to be copied from it before this.
  ev.Result = std::make_shared<const SendResult>(std::move(res));
  e_.emit(std::move(ev));
}

size_t deliveryTracks::openTracks() const {
  std::lock_guard<std::mutex> l(trackMu);
  return tracks.size();
}

size_t deliveryTracks::lateResults() const {
  std::lock_guard<std::mutex> l(trackMu);
  return lateRes.size();
}

}  // namespace tandril
