/*
 * Takes items from the clipboard watch, drops those that must not go out, and turns each remaining
 * image into sealed frames on the outbound queue. collect runs the cheap tests in a fixed order
 * and passes file lists to the sendFiles seam and images to sendItem. sendItem then tests for
 * echoes, compresses, checks size and repeats, picks targets, seals and queues. The forced flag
 * from passManualGate travels along and marks an item let through in manual mode, which skips the
 * image echo test.
 */
#include "client/engine/engine_send.h"

#include "client/clip/clipboard.h"
#include "client/clip/clipmark.h"
#include "client/core/i18n.h"
#include "client/engine/protocol.h"
#include "client/media/imageecho.h"
#include "client/media/imagefmt.h"

namespace tandril {

namespace {

// The exchange succeeds for one caller even when several race, so a warning appears once until its
// flag is set back to false.
bool firstTime(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

double sendMib(size_t n) { return double(n) / 1048576.0; }

}  // namespace

std::string kindBlocked(const Engine& e, uint8_t kind) {
  if (kind == KindImage) return e.syncImages.load() ? "" : "engine.imagesoff";
  if (kind == KindFile) return e.syncFiles.load() ? "" : "engine.filesoff";
  return "engine.textoff";
}

std::pair<bool, bool> passManualGate(Engine& e, const ClipItem& item) {
  if (!e.manualMode.load()) return {true, false};
  // Asked before autoShot, so this call is also made for images that autoShot alone would let
  // through.
  if (e.consumeManualGate()) return {true, true};
  if (item.Kind == KindImage && e.autoShot.load()) return {true, true};
  return {false, false};
}

void collect(Engine& e, const RunArgs& a) {
  if (!a.clip) {
    // Without a clipboard there is nothing to watch, but the collector still lasts until the run
    // ends instead of returning early.
    a.ctx.Wait();
    return;
  }
  auto items = a.clip->Watch(a.ctx, true, true);
  for (;;) {
    std::optional<ClipItem> got;
    bool closed = false, stop = false;
    base::Select()
        .Done(a.ctx, [&] { stop = true; })
        .Recv(*items, [&](std::optional<ClipItem> v) {
          if (v)
            got = std::move(v);
          else
            closed = true;
        })
        .Wait();
    if (stop || closed) return;
    if (!got) continue;
    const ClipItem& item = *got;
    static const base::Bytes kNone;
    const base::Bytes& data = item.Data ? *item.Data : kNone;

    // Keeps received content from being sent back. This and the sendOff test come before the
    // manual gate, so an item dropped here does not use the gate up.
    if (item.Kind != KindFile && e.recvLog.seen(payloadDigest(item.Kind, data))) {
      e.log("%s", T("engine.echoskip"));
      continue;
    }
    if (e.sendOff.load()) {
      // One reason is given even if several apply: paused comes before notPart, and receive-only
      // is what remains. Each has its own flag, so a change of reason is still logged.
      if (e.paused.load()) {
        if (firstTime(e.pausedWarned)) e.log("%s", T("engine.paused"));
      } else if (e.notPart.load()) {
        if (firstTime(e.notPartWarned)) e.log("%s", T("engine.notpart"));
      } else if (firstTime(e.sendOffWarned)) {
        e.log("%s", T("engine.recvonly"));
      }
      continue;
    }
    if (!checkClipMarks(e, item)) continue;
    auto [pass, forced] = passManualGate(e, item);
    if (!pass) continue;
    if (std::string key = kindBlocked(e, item.Kind); !key.empty()) {
      // A kind that is switched off is skipped silently unless the item was let through in manual
      // mode.
      if (forced) e.warnKey(key);
      continue;
    }
    if (e.peerAbsent()) {
      if (firstTime(e.nopeerWarned)) e.warnKey("engine.nopeer");
      continue;
    }
    if (item.Kind == KindFile) {
      if (e.seams.sendFiles) e.seams.sendFiles(e, a.ctx, a.box, item.Paths, a.outbound, forced);
      continue;
    }
    // Only cancellation ends the collector; after a refusal such as "echo" or "queue full" it goes
    // on to the next item. The zero wait keeps a full queue from holding up the clipboard watch.
    if (sendItem(e, a.ctx, a.box, a.outbound, forced, base::Duration::zero(), item).Is(errSendCanceled)) return;
  }
}

base::Error sendItem(Engine& e, const base::Context& ctx, const std::shared_ptr<const Box>& box,
                     const std::shared_ptr<OutboundQueue>& outbound, bool forced, base::Duration wait,
                     const ClipItem& item) {
  if (item.Kind != KindImage) return base::Error("not an image");
  auto data = item.Data ? item.Data : std::make_shared<const base::Bytes>();
  std::string format = item.Format;

  printRef print = imagePrint(*data);
  const Digest digest = payloadDigest(KindImage, *data);
  if (!forced && e.picLog.isEcho(print, digest, echoWay::sent)) {
    e.warnImageEcho(false);
    return base::Error("echo");
  }

  auto comp = std::make_shared<CompressInfo>();
  comp->OrigBytes = int64_t(data->size());
  comp->Why = compOff;
  auto [ow, oh] = imageDims(*data);
  comp->OrigW = ow;
  comp->OrigH = oh;

  // Shares the original bytes until compression replaces them. The later payload == data tests
  // compare these pointers to decide whether the digest and print can be reused.
  std::shared_ptr<const base::Bytes> payload = data;
  if (e.compressImages.load()) {
    CompressResult c = compressImageWhy(data, item.Shot);
    comp->Why = c.why;
    if (c.why == compDone) {
      e.log("%s", Tf("engine.compressed", sendMib(data->size()), sendMib(c.data->size())));
      payload = c.data;
      format = c.format;
    }
  }

  // The cap applies to what would be sent, so an image above it still goes out if compression
  // brings it under.
  if (int64_t(payload->size()) > maxItemBytes) {
    e.warnKey("engine.toobig", [mib = sendMib(payload->size())] { return Tf("engine.toobig", mib, 128); });
    return base::Error("too big");
  }
  // One digest of the bytes sent serves the loop guard and the echo log. A send counts as
  // a repeat only once it was queued (countOutgoing below).
  const Digest sentDigest = payload == data ? digest : payloadDigest(KindImage, *payload);
  // A false result covers both a repeat and a canceled run, and the context tells them apart.
  if (!e.checkOutgoing(sentDigest, int64_t(payload->size()), ctx)) return ctx.Done() ? errSendCanceled : base::Error("loop");

  printRef sentPrint = payload == data ? print : imagePrint(*payload);
  // Records the image both as copied and as sent, since compression can make the two differ.
  e.picLog.add({print, sentPrint}, {digest, sentDigest}, echoWay::sent);

  const std::string label = imageLabel(format);
  auto [w, h] = imageDims(*payload);
  PickRequest req;
  req.Kind = KindImage;
  req.Bytes = int64_t(payload->size());
  req.Format = label;
  req.Width = w;
  req.Height = h;
  req.Preview = payload;
  auto [targets, ok] = e.targetsFor(ctx, forced, std::move(req));
  if (!ok) {
    if (ctx.Done()) return errSendCanceled;
    e.log("%s", T("engine.pickcanceled"));
    return base::Error("pick canceled");
  }

  const uint64_t id = newXferID();
  // The flag depends on whether a target list is present, not on its length: an empty list still
  // seals routed frames.
  auto frames = SealFrames(*box, KindImage, targets ? flagRouted : 0, id, *payload);
  if (!frames) {
    e.warnKey("engine.encfailed", [err = frames.error()] { return Tf("engine.encfailed", err); });
    return frames.error();
  }

  Event start;
  start.Kind = EvSendStart;
  start.ID = id;
  start.ItemKind = KindImage;
  start.Bytes = int64_t(payload->size());
  start.Text = label;
  start.Targets = targets.value_or(DeviceIDs{});
  start.Shot = item.Direct;
  start.Data = payload;
  start.Width = w;
  start.Height = h;
  start.Comp = comp;
  // Emitted before the push, because a queued transfer can be taken up by the writer at once and
  // its later events need this one first. From here on, a failure also has to emit EvSendFailed.
  e.emit(std::move(start));

  auto t = std::make_shared<transfer>();
  t->id = id;
  t->kind = KindImage;
  t->flags = 0;
  t->frames = std::move(frames).value();
  t->bytes = int64_t(payload->size());
  t->name = label;
  t->targets = std::move(targets);
  t->payload = payload;

  base::PushStatus st;
  if (wait > base::Duration::zero()) {
    auto limit = base::Context::WithTimeout(ctx, wait, e.clock());
    st = outbound->Push(std::move(t), limit);
    limit.Cancel();
  } else {
    // TryPush takes no context, so cancellation is tested separately.
    st = ctx.Done() ? base::PushStatus::Canceled : outbound->TryPush(std::move(t));
  }
  if (st == base::PushStatus::Ok) {
    e.countOutgoing(sentDigest, int64_t(payload->size()));
    return {};
  }
  // The start was reported: end its row.
  Event failed;
  failed.Kind = EvSendFailed;
  failed.ID = id;
  failed.ItemKind = KindImage;
  failed.Text = label;
  e.emit(std::move(failed));
  // A push that ran into its own time limit leaves ctx alive. With a 2 s wait on a full queue the
  // result is therefore "queue full", and errSendCanceled is kept for the end of the run.
  if (ctx.Done()) return errSendCanceled;
  e.log("%s", T("engine.queuefull"));
  return base::Error("queue full");
}

}  // namespace tandril
