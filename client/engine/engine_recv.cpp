#include "client/engine/engine_recv.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/crypto.h"
#include "base/pathutf8.h"
#include "base/task.h"
#include "client/clip/clipboard.h"
#include "client/core/crashlog.h"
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

namespace {

// What a connection's large files may hold in pieces opened but not yet digested and
// written, all of them together.
constexpr size_t kPiecesAhead = size_t(8) << 20;

}  // namespace

// The bytes a connection's readers hand on to digests and writers: a piece takes its size
// while it lives, and the reader waits while the budget is spent. What takes the pieces
// never waits for the reader, so the wait always ends. The storage of a piece that went
// is kept for the next ones (as many as the budget holds of full pieces): fresh storage
// for every piece costs page faults and returns to the system, over and over.
class pieceBudget : public std::enable_shared_from_this<pieceBudget> {
 public:
  explicit pieceBudget(size_t bytes) : left_(bytes), keep_(bytes / chunkSize) {}
  // A copy of the piece, its size taken from the budget until it goes.
  std::shared_ptr<const base::Bytes> hold(std::span<const uint8_t> piece) {
    const size_t n = piece.size();
    std::unique_ptr<base::Bytes> bytes;
    {
      std::unique_lock<std::mutex> l(mu_);
      freed_.wait(l, [&] { return left_ >= n; });
      left_ -= n;
      if (!spare_.empty()) {
        bytes = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!bytes) bytes = std::make_unique<base::Bytes>();
    bytes->assign(piece.begin(), piece.end());
    return std::shared_ptr<const base::Bytes>(bytes.release(), [self = shared_from_this(), n](const base::Bytes* b) {
      self->give(std::unique_ptr<base::Bytes>(const_cast<base::Bytes*>(b)), n);
    });
  }

 private:
  void give(std::unique_ptr<base::Bytes> b, size_t n) {
    {
      std::lock_guard<std::mutex> l(mu_);
      left_ += n;
      if (spare_.size() < keep_ && b->capacity() <= chunkSize) spare_.push_back(std::move(b));
    }
    freed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable freed_;
  size_t left_;
  const size_t keep_;
  std::vector<std::unique_ptr<base::Bytes>> spare_;
};

// A file transfer written to disk as it arrives: the name field is read from the first
// bytes and the content goes into a spool, published only once the transfer has passed
// its checks; dropped unpublished, it leaves nothing behind. The loop-guard digest is
// taken on the way. A failure to write is kept and reported in the place a save failure
// always had: after the other checks.
class fileSpool : public pieceSink {
 public:
  // budget: a large file, whose frames' digest, loop-guard digest and writes each go on a
  // task of their own, side by side, while the reader goes on opening the next pieces; none
  // waits for another, and the pieces between them come out of the connection's budget.
  // folders: where the connection's batch files went so far.
  fileSpool(bool batch, std::shared_ptr<pieceBudget> budget, platform::FileAccess& fs, batchFolders& folders)
      : batch_(batch), fs_(fs), folders_(folders), budget_(std::move(budget)) {
    const uint8_t kind = KindFile;
    sha_.Update(std::span(&kind, 1));
    if (!budget_) return;
    writer_ = base::Task("接收写入", [this] {
      while (auto p = toWrite_.Pop())
        if (!dropped_.load()) write(std::span<const uint8_t>(*p->bytes).subspan(p->from));
    });
    digester_ = base::Task("接收摘要", [this] {
      while (auto p = toDigest_.Pop())
        if (!dropped_.load()) sha_.Update(std::span<const uint8_t>(*p->bytes).subspan(p->from));
    });
    checker_ = base::Task("接收校验", [this] {
      while (auto p = toCheck_.Pop())
        if (!dropped_.load()) frames_.Update(*p->bytes);
    });
  }
  ~fileSpool() override {
    dropped_.store(true);
    finishWrites();
    finishDigest();
    toCheck_.Close();
    checker_.Join();
  }

  bool DigestsFrames() const override { return checker_.Joinable(); }
  Digest FrameDigest() override {
    toCheck_.Close();
    checker_.Join();
    return asDigest(frames_.Final());
  }

  void Put(std::span<const uint8_t> piece) override {
    const size_t from = takeName(piece);
    const size_t digestFrom = batch_ ? 0 : from;  // a batch file's digest covers its path too
    if (!budget_) {
      if (digestFrom < piece.size()) sha_.Update(piece.subspan(digestFrom));
      if (spooling_) write(piece.subspan(from));
      return;
    }
    auto bytes = budget_->hold(piece);
    toCheck_.Push({bytes, 0});
    if (digestFrom < piece.size()) toDigest_.Push({bytes, digestFrom});
    if (spooling_ && from < piece.size()) toWrite_.Push({bytes, from});
  }

  // Waits until every piece is on disk (or its write failed); before save().
  void finishWrites() {
    toWrite_.Close();
    writer_.Join();
  }
  // Whether the digest of a large file may still be under way.
  bool digestApart() const { return digester_.Joinable(); }

  // Whether the payload held its whole name field.
  bool wellFormed() const { return named_; }
  // As the receive path digests a payload held in memory: a batch file whole, a single
  // file without its name, a malformed payload whole. Waits for the digest.
  Digest digest() {
    finishDigest();
    if (!batch_ && !named_) return payloadDigest(KindFile, head_);
    return asDigest(sha_.Final());
  }
  // The length digest() covers after the kind byte.
  int64_t digestBytes() const { return batch_ || !named_ ? int64_t(head_.size()) + content_ : content_; }
  const std::vector<std::string>& parts() const { return parts_; }
  const std::string& name() const { return name_; }
  int64_t contentBytes() const { return content_; }

  base::Result<std::string> save() {
    finishWrites();
    if (failed_) return failed_;
    if (!spool_) return base::Error("file was not written");
    return batch_ ? publishBatchFile(parts_, *spool_, fs_, &folders_) : publishIncomingFile(name_, *spool_, fs_);
  }

 private:
  void finishDigest() {
    toDigest_.Close();
    digester_.Join();
  }

  // Reads the name field from the piece; where in it the content begins (its size: none).
  size_t takeName(std::span<const uint8_t> piece) {
    const size_t size = piece.size();
    while (!named_ && !piece.empty()) {
      const size_t want = head_.size() < 2 ? 2 : 2 + nameLen();
      const size_t n = std::min(want - head_.size(), piece.size());
      head_.insert(head_.end(), piece.begin(), piece.begin() + ptrdiff_t(n));
      piece = piece.subspan(n);
      if (head_.size() >= 2 && head_.size() == 2 + nameLen()) named();
    }
    if (!named_) return size;
    content_ += int64_t(piece.size());
    return size - piece.size();
  }

  // Only once the spool was made; on the writer for a large file.
  void write(std::span<const uint8_t> content) {
    if (content.empty() || !spool_) return;
    if (base::Error err = spool_->Write(content)) {
      failed_ = err;
      spool_.reset();
    }
  }

  size_t nameLen() const { return size_t(head_[0]) << 8 | head_[1]; }

  void named() {
    named_ = true;
    const std::string_view raw(reinterpret_cast<const char*>(head_.data() + 2), head_.size() - 2);
    if (batch_) {
      auto parts = sanitizeRelPath(raw);
      if (!parts) {
        failed_ = parts.error();
        return;
      }
      parts_ = std::move(*parts);
    } else {
      name_ = sanitizeFileName(raw);
    }
    if ((failed_ = batch_ ? folders_.makeRoot(fs_) : fs_.MakeDirs(receiveDirPath(), kFolderMode))) return;
    auto spool = fs_.CreateSpool(batch_ ? batchFilePath(parts_, fs_, &folders_) : incomingFilePath(name_), kFileMode);
    if (!spool) {
      failed_ = spool.error();
      return;
    }
    spool_ = std::move(spool).value();
    spooling_ = true;
  }

  const bool batch_;
  platform::FileAccess& fs_;
  batchFolders& folders_;
  // The reader's:
  base::Bytes head_;  // the name field, until it is whole
  bool named_ = false;
  std::vector<std::string> parts_;
  std::string name_;
  int64_t content_ = 0;
  bool spooling_ = false;  // the spool was made: content goes to it
  // The digest's, and the writer's once the spool is made (by the reader, before the
  // first content is handed on).
  base::Sha256 sha_;
  std::unique_ptr<platform::SpoolFile> spool_;
  base::Error failed_;
  struct piece {
    std::shared_ptr<const base::Bytes> bytes;
    size_t from = 0;
  };
  // The frames' digest, on its task.
  base::Blake2b256 frames_;
  // Pieces on their way to each task; the budget bounds them all.
  const std::shared_ptr<pieceBudget> budget_;
  base::Chan<piece> toCheck_{kPiecesAhead / chunkSize};
  base::Chan<piece> toDigest_{kPiecesAhead / chunkSize};
  base::Chan<piece> toWrite_{kPiecesAhead / chunkSize};
  std::atomic<bool> dropped_{false};
  base::Task writer_;  // last: they use everything above
  base::Task digester_;
  base::Task checker_;
};

namespace {

// A file saved and shown ahead of its digest: its length is held in the receipts' log from
// here on, and on every way out (a fault included) the digest goes on record, with the
// saved copy as it was right after its save, before the length is let go.
class earlySave {
 public:
  earlySave(Engine& e, fileSpool& f, int64_t digested) : e_(e), f_(f), digested_(digested) {
    e_.recvLog.hold(digested_);
  }
  ~earlySave() {
    const Digest digest = f_.digest();
    e_.countIncoming(digest, digested_);
    if (saved_) e_.rememberRecvFile(std::move(*saved_), digest, digested_);
    e_.recvLog.release(digested_);
  }
  earlySave(const earlySave&) = delete;
  earlySave& operator=(const earlySave&) = delete;

  // Right after the save: what a later change of the file is told from.
  void saved(const std::filesystem::path& path) { saved_ = stampFile(path); }

 private:
  Engine& e_;
  fileSpool& f_;
  const int64_t digested_;
  std::optional<recvFileStamp> saved_;
};

}  // namespace

frameReader::frameReader(Engine& e, const RunArgs& a, platform::FileAccess& fs)
    : e_(e), a_(a), fs_(fs), as_(a.box, e.clock()) {
  // Files go to disk as they arrive, unless receiving is off: then they are refused at
  // the end and kept in memory meanwhile, as other items are.
  auto budget = std::make_shared<pieceBudget>(kPiecesAhead);
  as_.StreamTo([this, budget](uint64_t, uint8_t kind, bool batch, int64_t total) -> std::shared_ptr<pieceSink> {
    if (kind != KindFile || e_.recvOff.load()) return nullptr;
    return std::make_shared<fileSpool>(batch, total >= kAnnounceBytes ? budget : nullptr, fs_, folders_);
  });
}

void frameReader::onFrame(base::Bytes&& frame) {
  uint8_t flags = 0;
  uint64_t id = 0;
  if (frame.size() >= frameHeaderLen) {
    flags = frame[2];
    id = readU64(frame.data() + 3);
  }
  const bool routed = (flags & flagRouted) != 0;
  // A transfer that already finished here (frames recorded and played again, or sent
  // again by a sender whose connection broke before its receipt came): dropped, its last
  // frame answered as the transfer was answered in this run.
  if (id != 0 && e_.finished.seen(id, e_.clock().WallNow())) {
    if (routed && (flags & flagLast)) {
      if (auto was = e_.finished.answerOf(id)) queueAck(id, was->ok, was->reason);
    }
    return;
  }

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
    // Pieces out of turn beyond the connection's room are no key's fault: the item could
    // not be checked, and the warning says why.
    if (r.err.Is(errTooFarAhead))
      e_.warnKey("engine.outoforder");
    else
      e_.log("%s", T("engine.undecrypt"));
    if (routed && id != 0) ack(id, false, r.err.Is(errDigestMismatch) ? ackDigest : ackDecrypt);
    return;
  }
  if (!r.progress) return;
  const Progress& p = *r.progress;
  const bool complete = r.payload != nullptr || r.sink != nullptr;
  if (complete) {
    if (base::Error err = e_.finished.note(p.ID, e_.clock().WallNow())) e_.log("%s", err.Text());
  }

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
  if (r.sink) {
    applySpooled(p, static_cast<fileSpool&>(*r.sink), routed);
    return;
  }
  const base::Bytes& payload = *r.payload;
  const Digest digest = p.Batch ? payloadDigest(KindFile, payload) : contentDigest(r.kind, payload);
  const int64_t digested = p.Batch ? int64_t(payload.size()) : contentDigestBytes(r.kind, payload);
  if (!e_.noteIncomingDigest(digest, digested)) {
    if (routed) ack(id, true, "");
    return;
  }
  if (r.kind == KindFile && p.Batch) {
    auto dec = DecodeBatchPayload(payload);
    if (!dec && dec.error().Is(kPathTooLong)) {
      saveFailed(p, p.Name, int64_t(payload.size()), dec.error(), routed);
      return;
    }
    if (!dec) {
      undecodable(p.ID, routed);
      return;
    }
    applyBatchFile(p, dec->parts, int64_t(dec->content.size()), digest, digested, routed,
                   [&] { return saveBatchFile(dec->parts, dec->content, fs_); });
  } else if (r.kind == KindFile) {
    auto dec = DecodeFilePayload(payload);
    if (!dec) {
      undecodable(p.ID, routed);
      return;
    }
    applyFile(p, dec->name, int64_t(dec->content.size()), digest, digested, routed,
              [&] { return saveIncomingFile(dec->name, dec->content, fs_); });
  } else {
    applyImage(p, r.payload, digest, routed);
  }
}

void frameReader::applySpooled(const Progress& p, fileSpool& f, bool routed) {
  f.finishWrites();
  const int64_t digested = f.digestBytes();
  const saveFn save = [&] { return f.save(); };
  // A large file that the guard lets in whatever its digest, and of which no copy can be
  // here, is saved and shown while its digest is still being taken; the digest goes on
  // record once taken, and until then a send of content of its length waits for it.
  if (f.digestApart() && f.wellFormed() && e_.incomingClear(digested)) {
    earlySave early(e_, f, digested);
    const saveFn stamped = [&] {
      auto saved = f.save();
      if (saved) early.saved(base::PathFromUTF8(*saved));
      return saved;
    };
    if (p.Batch)
      applyBatchFile(p, f.parts(), f.contentBytes(), std::nullopt, digested, routed, stamped);
    else
      applyFile(p, f.name(), f.contentBytes(), std::nullopt, digested, routed, stamped);
    return;
  }
  const Digest digest = f.digest();
  if (!e_.noteIncomingDigest(digest, digested)) {
    if (routed) ack(p.ID, true, "");
    return;
  }
  if (!f.wellFormed()) {
    undecodable(p.ID, routed);
    return;
  }
  if (p.Batch)
    applyBatchFile(p, f.parts(), f.contentBytes(), digest, digested, routed, save);
  else
    applyFile(p, f.name(), f.contentBytes(), digest, digested, routed, save);
}

void frameReader::undecodable(uint64_t id, bool routed) {
  e_.log("%s", T("engine.undecrypt"));
  if (routed) ack(id, false, ackDecrypt);
}

void frameReader::ack(uint64_t id, bool ok, std::string_view reason) {
  e_.finished.answered(id, ok, reason);
  queueAck(id, ok, reason);
}

void frameReader::queueAck(uint64_t id, bool ok, std::string_view reason) {
  if (a_.ctrl->TryPushUpTo(ackFrame(id, ok, reason), kQueuedReceipts) == base::PushStatus::Full)
    Logf("receipt of %s dropped: %d receipts wait for the writer", xferHex(id), int(kQueuedReceipts));
}

void frameReader::saveFailed(const Progress& p, const std::string& name, int64_t bytes, const base::Error& err,
                             bool routed) {
  Event ev;
  ev.Kind = EvError;
  ev.ID = p.ID;
  ev.Says = [err] { return Tf("engine.filesavefail", err); };
  ev.Text = ev.Says();
  ev.ItemKind = KindFile;
  ev.Batch = p.Batch;
  ev.Preview = name;
  ev.Bytes = bytes;
  ev.Path = receiveDir();
  ev.Reason = err.Text();
  e_.emit(std::move(ev));
  if (routed) ack(p.ID, false, ackSave);
}

std::optional<std::string> frameReader::place(const Progress& p, const std::string& name, int64_t bytes,
                                              const std::optional<Digest>& digest, int64_t digested, bool routed,
                                              const saveFn& save) {
  if (digest) {
    if (auto have = e_.recentRecvFile(*digest)) {
      std::string path = base::PathToUTF8(*have);
      e_.log("%s", Tf("engine.recvdup.file", path));
      return path;
    }
  }
  auto saved = save();
  if (!saved) {
    saveFailed(p, name, bytes, saved.error(), routed);
    return std::nullopt;
  }
  if (digest) e_.rememberRecvFile(base::PathFromUTF8(*saved), *digest, digested);
  return *saved;
}

void frameReader::applyBatchFile(const Progress& p, const std::vector<std::string>& parts, int64_t bytes,
                                        const std::optional<Digest>& digest, int64_t digested, bool routed,
                                        const saveFn& save) {
  auto path = place(p, joinParts(parts), bytes, digest, digested, routed, save);
  if (!path) return;
  e_.emit(fileEvent(p, bytes, joinParts(parts), *path));
  if (routed) ack(p.ID, true, "");
}

void frameReader::applyFile(const Progress& p, const std::string& name, int64_t bytes,
                                   const std::optional<Digest>& digest, int64_t digested, bool routed,
                                   const saveFn& save) {
  auto placed = place(p, name, bytes, digest, digested, routed, save);
  if (!placed) return;
  const std::string& path = *placed;
  bool pasted = a_.clip && !a_.clip->WriteReceivedFile(path);
  Event ev = fileEvent(p, bytes, name, path);
  ev.PasteOK = pasted;
  e_.emit(std::move(ev));
  RecentItem it;
  it.ID = p.ID;
  it.Kind = KindFile;
  it.Bytes = bytes;
  it.Name = name;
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
  if (e_.picLog.isEcho(print, digest, echoWay::received)) {
    e_.warnImageEcho(true);
    if (routed) ack(p.ID, true, "");
    return;
  }
  e_.picLog.add({print}, {digest}, echoWay::received);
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
