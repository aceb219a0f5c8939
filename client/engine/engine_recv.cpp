#include "client/engine/engine_recv.h"

#include <algorithm>

#include "client/clip/clipboard.h"
#include "client/core/i18n.h"
#include "client/engine/protocol.h"
#include "client/media/filesave.h"
#include "client/media/imageecho.h"
#include "client/media/imagefmt.h"

namespace tandril {

namespace {

std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool once(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

Event progressEvent(EventKind kind, const Progress& p, int64_t bytes) {
  Event ev;
  ev.Kind = kind;
  ev.ID = p.ID;
  ev.ItemKind = p.Kind;
  ev.Bytes = bytes;
  ev.Text = p.Name;
  ev.Batch = p.Batch;
  if (kind == EvRecvProgress) ev.Percent = p.Percent;
  return ev;
}

Event fileEvent(const Progress& p, int64_t bytes, std::string name, std::string path) {
  Event ev;
  ev.Kind = EvRecvFile;
  ev.ID = p.ID;
  ev.ItemKind = KindFile;
  ev.Percent = 100;
  ev.Bytes = bytes;
  ev.Text = std::move(name);
  ev.Path = std::move(path);
  ev.Batch = p.Batch;
  return ev;
}

}  // namespace

frameReader::frameReader(Engine& e, const RunArgs& a, platform::FileAccess& fs)
    : e_(e), a_(a), fs_(fs), as_(a.box, e.clock()) {}

void frameReader::onFrame(base::Bytes&& frame) {
  uint8_t flags = 0;
  uint64_t id = 0;
  if (frame.size() >= frameHeaderLen) {
    flags = frame[2];
    id = readU64(frame.data() + 3);
  }
  const bool routed = (flags & flagRouted) != 0;

  if ((flags & flagLast) && e_.notPart.load() && !(routed && e_.serverRoutes.load())) {
    if (once(e_.notPartWarned)) e_.log("%s", T("engine.notpart.recv"));
    if (routed) ack(id, false, ackIgnored);
    // The transfer cannot complete any more: its chunks go now.
    as_.Drop(id);
    announced_.erase(id);
    return;
  }

  FeedResult r = as_.Feed(frame);
  if (r.err) {
    // Every frame of a transfer under another key fails alike: one report and one
    // acknowledgement per transfer.
    if (std::find(refused_.begin(), refused_.end(), id) != refused_.end()) return;
    refused_.push_back(id);
    if (refused_.size() > maxRefused) refused_.pop_front();
    e_.log("%s", T("engine.undecrypt"));
    if (routed && id != 0) ack(id, false, r.err.Is(errDigestMismatch) ? ackDigest : ackDecrypt);
    return;
  }
  if (!r.progress) return;
  const Progress& p = *r.progress;
  const bool complete = r.payload != nullptr;

  if (r.kind == KindText) {
    if (!complete) return;
    if (once(e_.textDropWarned)) e_.log("%s", T("engine.textrecv"));
    if (routed) ack(id, false, ackNoText);
    return;
  }
  if (e_.recvOff.load()) {
    if (!complete) return;
    if (e_.paused.load()) {
      if (once(e_.pausedWarned)) e_.log("%s", T("engine.paused"));
      if (routed) ack(id, false, ackPaused);
    } else {
      if (once(e_.recvOffWarned)) e_.log("%s", T("engine.sendonly"));
      if (routed) ack(id, false, ackIgnored);
    }
    return;
  }
  if (!complete) {
    if (p.Total >= kAnnounceBytes) {
      if (announced_.insert(p.ID).second) e_.emit(progressEvent(EvRecvStart, p, p.Total));
      e_.emit(progressEvent(EvRecvProgress, p, p.Done));
    }
    return;
  }

  announced_.erase(p.ID);
  const base::Bytes& payload = *r.payload;
  const Digest digest = p.Batch ? payloadDigest(KindFile, payload) : contentDigest(r.kind, payload);
  if (!e_.noteIncomingDigest(digest)) {
    if (routed) ack(id, true, "");
    return;
  }
  if (r.kind == KindFile && p.Batch)
    applyBatchFile(p, payload, digest, routed);
  else if (r.kind == KindFile)
    applyFile(p, payload, digest, routed);
  else
    applyImage(p, r.payload, digest, routed);
}

void frameReader::ack(uint64_t id, bool ok, std::string_view reason) { a_.ctrl->TryPush(ackFrame(id, ok, reason)); }

void frameReader::saveFailed(uint64_t id, const base::Error& err, bool routed) {
  Event ev;
  ev.Kind = EvError;
  ev.ID = id;
  ev.Text = Tf("engine.filesavefail", err);
  e_.emit(std::move(ev));
  if (routed) ack(id, false, ackSave);
}

void frameReader::applyBatchFile(const Progress& p, const base::Bytes& payload, const Digest& digest, bool routed) {
  auto dec = DecodeBatchPayload(payload);
  if (!dec) {
    e_.log("%s", T("engine.undecrypt"));
    if (routed) ack(p.ID, false, ackDecrypt);
    return;
  }
  const std::string shown = joinParts(dec->parts);
  std::string path;
  if (auto have = e_.recentRecvFile(digest)) {
    path = have->string();
    e_.log("%s", Tf("engine.recvdup.file", path));
  } else {
    auto saved = saveBatchFile(dec->parts, dec->content, fs_);
    if (!saved) {
      saveFailed(p.ID, saved.error(), routed);
      return;
    }
    path = *saved;
    e_.rememberRecvFile(path, digest);
  }
  e_.emit(fileEvent(p, int64_t(dec->content.size()), shown, path));
  if (routed) ack(p.ID, true, "");
}

void frameReader::applyFile(const Progress& p, const base::Bytes& payload, const Digest& digest, bool routed) {
  auto dec = DecodeFilePayload(payload);
  if (!dec) {
    e_.log("%s", T("engine.undecrypt"));
    if (routed) ack(p.ID, false, ackDecrypt);
    return;
  }
  std::string path;
  if (auto have = e_.recentRecvFile(digest)) {
    path = have->string();
    e_.log("%s", Tf("engine.recvdup.file", path));
  } else {
    auto saved = saveIncomingFile(dec->name, dec->content, fs_);
    if (!saved) {
      saveFailed(p.ID, saved.error(), routed);
      return;
    }
    path = *saved;
    e_.rememberRecvFile(path, digest);
  }
  bool pasted = a_.clip && !a_.clip->WriteFiles({path});
  Event ev = fileEvent(p, int64_t(dec->content.size()), dec->name, path);
  ev.PasteOK = pasted;
  e_.emit(std::move(ev));
  RecentItem it;
  it.ID = p.ID;
  it.Kind = KindFile;
  it.Bytes = int64_t(dec->content.size());
  it.Name = dec->name;
  it.At = e_.clock().Now();
  it.path = path;
  e_.rememberRecent(std::move(it));
  if (routed) ack(p.ID, true, "");
}

void frameReader::applyImage(const Progress& p, const std::shared_ptr<const base::Bytes>& payload, const Digest& digest,
                             bool routed) {
  const std::string label = imageLabel(sniffImageFormat(*payload));
  if (label.empty()) {
    e_.log("%s", T("engine.badimage"));
    if (routed) ack(p.ID, false, ackDecrypt);
    return;
  }
  printRef print = imagePrint(*payload);
  if (e_.picLog.isEcho(print, digest)) {
    e_.warnImageEcho(true);
    if (routed) ack(p.ID, true, "");
    return;
  }
  e_.picLog.add({print}, {digest});
  if (a_.clip) a_.clip->Write(KindImage, *payload);
  auto [w, h] = imageDims(*payload);
  Event ev;
  ev.Kind = EvReceived;
  ev.ID = p.ID;
  ev.ItemKind = KindImage;
  ev.Bytes = int64_t(payload->size());
  ev.Percent = 100;
  ev.Text = label;
  ev.Preview = recentName(KindImage, label, *payload);
  ev.Data = payload;
  ev.Width = w;
  ev.Height = h;
  e_.emit(std::move(ev));
  RecentItem it;
  it.ID = p.ID;
  it.Kind = KindImage;
  it.Bytes = int64_t(payload->size());
  it.Name = label;
  it.At = e_.clock().Now();
  it.data = payload;
  e_.rememberRecent(std::move(it));
  if (routed) ack(p.ID, true, "");
}

std::function<void(base::Bytes&&)> newFrameReader(Engine& e, const RunArgs& a, platform::FileAccess& fs) {
  auto r = std::make_shared<frameReader>(e, a, fs);
  return [r](base::Bytes&& frame) { r->onFrame(std::move(frame)); };
}

}  // namespace tandril
