// Resends of routed transfers and the recent-item queries of the engine.
#include "client/core/i18n.h"
#include "client/engine/engine.h"

namespace tandril {

namespace {
constexpr base::Duration kResendQueueWait = std::chrono::seconds(30);
constexpr size_t kRecentShown = 6;
}  // namespace

// Only a transfer with targets gets a record. It is what Resend and the reconnect path later
// rebuild the transfer from, so it holds the payload or path but no sealed frames.
void Engine::rememberSend(const transfer& t) {
  if (!t.targets) return;
  resendRec rec;
  rec.kind = t.kind;
  // Bit 0 is cleared and the other flags are kept: 0x05 is stored as 0x04.
  rec.flags = uint8_t(t.flags & ~0x01);
  rec.payload = t.payload;
  rec.path = t.path;
  rec.name = t.name;
  rec.bytes = t.bytes;
  resends.remember(t.id, std::move(rec));
}

bool Engine::canResend(uint64_t id) { return resends.find(id).has_value(); }

// Frames are sealed for one id, so they are built anew here: Resend passes a fresh id, a reconnect
// the transfer's old one. A null payload is sealed as empty bytes.
base::Result<frameList> resealItem(const Box& box, const resendRec& rec, uint64_t id) {
  static const base::Bytes kNone;
  return SealFrames(box, rec.kind, uint8_t(rec.flags | flagRouted), id, rec.payload ? *rec.payload : kNone);
}

base::Error Engine::Resend(uint64_t id, const DeviceIDs& devices) {
  auto rec = resends.find(id);
  if (!rec) return errResendExpired;
  // Checked after the lookup, so an expired id fails even with no devices.
  if (devices.empty()) return {};
  RunFields run = runFields();
  if (!run.ctx || !run.box || !run.outbound) return base::Error(T("folder.notrunning"));

  auto t = std::make_shared<transfer>();
  t->id = newXferID();
  t->kind = rec->kind;
  t->flags = rec->flags;
  t->bytes = rec->bytes;
  t->name = rec->name;
  t->path = rec->path;
  t->payload = rec->payload;
  t->targets = devices;
  // A transfer with a path goes without frames; pump streams it when its turn comes.
  if (t->path.empty()) {
    auto frames = resealItem(*run.box, *rec, t->id);
    if (!frames) return frames.error();
    t->frames = std::move(frames).value();
  }

  Event start;
  start.Kind = EvSendStart;
  start.Resend = true;
  start.ID = t->id;
  start.ItemKind = t->kind;
  start.Bytes = t->bytes;
  start.Text = t->name;
  start.Targets = devices;
  start.Batch = (rec->flags & flagBatch) != 0;
  emit(std::move(start));

  // Push takes t over, so the failure event below needs the id saved here and the other fields
  // from rec.
  const uint64_t newID = t->id;
  auto limit = base::Context::WithTimeout(*run.ctx, kResendQueueWait, clock());
  // A full queue blocks the caller for up to 30 seconds, less if the run ends.
  const base::PushStatus st = run.outbound->Push(std::move(t), limit);
  limit.Cancel();
  if (st == base::PushStatus::Ok) return {};
  // The start was reported: end its row.
  Event failed;
  failed.Kind = EvSendFailed;
  failed.ID = newID;
  failed.ItemKind = rec->kind;
  failed.Text = rec->name;
  failed.Batch = (rec->flags & flagBatch) != 0;
  emit(std::move(failed));
  // Tells a stopped run from a queue that stayed full.
  if (run.ctx->Done()) return run.ctx->Err();
  return base::Error(T("engine.queuefull"));
}

bool Engine::CanRecopy(uint64_t id) const {
  auto it = recent.find(id);
  // An item exactly maxAge old still counts, as in Recent.
  return it && clock().Now() - it->At <= recentItems::maxAge;
}

std::vector<RecentItem> Engine::Recent() const {
  const base::TimePoint now = clock().Now();
  std::vector<RecentItem> out;
  for (auto& it : recent.items()) {
    if (out.size() == kRecentShown) break;
    // Items past maxAge take no place in the limit: of eight with two too old, six are returned.
    if (now - it.At <= recentItems::maxAge) out.push_back(std::move(it));
  }
  return out;
}

}  // namespace tandril
