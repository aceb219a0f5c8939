#include "client/engine/engine_batch.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/chan.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/pathutf8.h"
#include "base/task.h"
#include "client/core/i18n.h"
#include "client/engine/engine_files.h"
#include "client/engine/protocol.h"

namespace tandril {

namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 65536;
// Frames sealed ahead of the connection's writes while a file streams.
constexpr size_t kSealAhead = 8;
// Files of at most this many frames are sealed by the writer itself.
constexpr uint32_t kSealInline = 2;
// Small files of a batch: at most this size, and up to this many on the outbound queue.
constexpr int64_t kAheadFileBytes = 64 << 10;
constexpr size_t kFilesAhead = 64;

double mib(int64_t n) { return double(n) / 1048576.0; }

bool skippedName(const std::string& name) {
  if (!name.empty() && name[0] == '.') return true;
  auto lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return lower == "desktop.ini" || lower == "thumbs.db";
}

struct walker {
  fs::path root;
  scanResult& out;
  bool tooMany = false;

  // Relative path with "/" between the path's own components; a "\" inside a name stays.
  std::string rel(const fs::path& p) {
    fs::path r = p.lexically_relative(root);
    if (r.empty() || *r.begin() == "..") return "";
    std::string s;
    for (const auto& part : r) {
      if (!s.empty()) s += '/';
      s += base::PathToUTF8(part);
    }
    return s;
  }

  void walk(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      out.skipped.push_back(Tf("engine.fileisunreadable", fileBaseName(dir)));
      return;
    }
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    if (ec) out.skipped.push_back(Tf("engine.fileisunreadable", fileBaseName(dir)));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return base::PathToUTF8(a.path().filename()) < base::PathToUTF8(b.path().filename()); });
    for (const auto& en : entries) {
      if (tooMany) return;
      const std::string name = base::PathToUTF8(en.path().filename());
      std::error_code sec;
      const fs::file_status st = en.symlink_status(sec);
      if (sec) {
        out.skipped.push_back(Tf("engine.fileisunreadable", name));
        continue;
      }
      if (skippedName(name)) continue;
      if (fs::is_directory(st)) {
        walk(en.path());
        continue;
      }
      if (!fs::is_regular_file(st)) continue;
      const auto size = fs::file_size(en.path(), sec);
      if (sec) {
        out.skipped.push_back(Tf("engine.fileisunreadable", name));
        continue;
      }
      if (int64_t(size) > maxSendFileBytes) {
        out.skipped.push_back(Tf("engine.filetoobig", name, mib(int64_t(size)), 128));
        continue;
      }
      if (out.files.size() >= maxBatchFiles) {
        tooMany = true;
        return;
      }
      std::string r = rel(en.path());
      if (r.empty()) continue;
      out.files.push_back({base::PathToUTF8(en.path()), std::move(r), int64_t(size)});
    }
  }
};

streamResult fileFailure(base::Error err) { return {std::move(err), true}; }

}  // namespace

scanResult ScanFolder(const std::string& root) {
  scanResult out;
  std::error_code ec;
  const fs::file_status st = fs::status(base::PathFromUTF8(root), ec);
  if (ec || !fs::exists(st)) {
    out.err = base::Error("cannot read " + root + (ec ? ": " + ec.message() : ": no such file or folder"));
    return out;
  }
  if (!fs::is_directory(st)) {
    out.err = base::Error(root + " is not a folder");
    return out;
  }
  walker w{base::PathFromUTF8(root), out};
  w.walk(w.root);
  if (w.tooMany) out.skipped.push_back(Tf("engine.batchtoomany", int(maxBatchFiles)));
  std::sort(out.files.begin(), out.files.end(), [](const BatchFile& a, const BatchFile& b) { return a.Rel < b.Rel; });
  return out;
}

std::pair<std::vector<BatchFile>, std::vector<std::string>> GatherDropped(const std::vector<std::string>& paths) {
  std::vector<BatchFile> files;
  std::vector<std::string> skipped;
  for (const auto& p : paths) {
    const fs::path path = base::PathFromUTF8(p);
    const std::string name = fileBaseName(path);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
      skipped.push_back(Tf("engine.fileisunreadable", name));
      continue;
    }
    if (fs::is_directory(st)) {
      scanResult r = ScanFolder(p);
      if (r.err) {
        skipped.push_back(Tf("engine.fileisunreadable", name));
        continue;
      }
      skipped.insert(skipped.end(), r.skipped.begin(), r.skipped.end());
      for (auto& f : r.files) files.push_back({std::move(f.Path), name + "/" + f.Rel, f.Size});
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const auto size = fs::file_size(path, ec);
    if (ec) {
      skipped.push_back(Tf("engine.fileisunreadable", name));
      continue;
    }
    if (int64_t(size) > maxSendFileBytes) {
      skipped.push_back(Tf("engine.filetoobig", name, mib(int64_t(size)), 128));
      continue;
    }
    files.push_back({p, name, int64_t(size)});
  }
  if (files.size() > maxBatchFiles) {
    skipped.push_back(Tf("engine.batchtoomany", int(maxBatchFiles)));
    files.resize(maxBatchFiles);
  }
  return {std::move(files), std::move(skipped)};
}

std::pair<int, base::Error> SendBatch(Engine& e, const std::vector<BatchFile>& files) {
  Engine::RunFields run = e.runFields();
  if (!run.ctx || !run.outbound) return {0, base::Error(T("folder.notrunning"))};
  if (e.sendOff.load()) return {0, base::Error(T("folder.recvmode"))};
  if (e.peerAbsent()) return {0, base::Error(T("engine.nopeer"))};
  // Claimed in one step: two batches started together cannot both pass.
  bool idle = false;
  if (!e.batchBusy.compare_exchange_strong(idle, true)) return {0, base::Error(T("folder.busy"))};
  struct release {
    std::atomic<bool>& busy;
    ~release() { busy.store(false); }
  } released{e.batchBusy};

  PickRequest req;
  req.Kind = KindFile;
  auto [targets, ok] = e.targetsFor(*run.ctx, false, std::move(req));
  (void)ok;  // not forced: no quick pick, so always ok
  const uint8_t flags = targets ? uint8_t(flagBatch | flagRouted) : flagBatch;

  std::vector<uint64_t> ids;
  for (const auto& f : files) {
    ids.push_back(newXferID());
    Event ev;
    ev.Kind = EvQueued;
    ev.ID = ids.back();
    ev.ItemKind = KindFile;
    ev.Batch = true;
    ev.Bytes = f.Size;
    ev.Text = f.Rel;
    ev.Targets = targets.value_or(DeviceIDs{});
    e.emit(std::move(ev));
  }
  size_t inRun = 0;
  for (size_t i = 0; i < files.size(); i++) {
    auto t = std::make_shared<transfer>();
    t->id = ids[i];
    t->kind = KindFile;
    t->flags = flags;
    t->bytes = files[i].Size;
    t->name = files[i].Rel;
    t->path = files[i].Path;
    t->targets = targets;
    // Small files go in runs: once one found room, up to kFilesAhead small ones follow it
    // past the queue's capacity, so that the writer takes them without a hand-off each. The
    // next run waits for room like any other transfer, a copied item's included.
    const bool small = files[i].Size <= kAheadFileBytes;
    if (small && inRun > 0 && inRun < kFilesAhead &&
        run.outbound->TryPushUpTo(t, kFilesAhead) == base::PushStatus::Ok) {
      inRun++;
      continue;
    }
    if (run.outbound->Push(std::move(t), *run.ctx) == base::PushStatus::Ok) {
      inRun = small ? 1 : 0;
      continue;
    }
    // Stopped: the rows reported as queued end here.
    for (size_t j = i; j < files.size(); j++) {
      Event ev;
      ev.Kind = EvSendFailed;
      ev.ID = ids[j];
      ev.ItemKind = KindFile;
      ev.Batch = true;
      ev.Text = files[j].Rel;
      e.emit(std::move(ev));
    }
    base::Error err = run.ctx->Err();
    return {int(i), err ? err : base::Error(T("folder.notrunning"))};
  }
  return {int(files.size()), {}};
}

streamResult sendStream(Engine& e, const RunArgs& a, const transfer& t,
                        const std::function<base::Error(std::span<const uint8_t>)>& writeFrame,
                        platform::FileAccess& fsa) {
  auto opened = fsa.OpenRead(base::PathFromUTF8(t.path));
  if (!opened) return fileFailure(opened.error());
  platform::FileReader& in = **opened;
  const std::string& name = t.name;
  auto field = EncodeFileName(name);
  if (!field) return fileFailure(field.error());
  const base::Bytes& header = *field;
  const int64_t size = in.Size();
  const int64_t total = size + int64_t(header.size());
  if (total > maxItemBytes)
    return fileFailure(base::Error(Tf("engine.filetoobig", name, mib(size), 128)));
  const base::Error changed("file changed while sending");

  // Digest pass: exactly the described size, then the end of the file.
  base::Blake2b256 h;
  h.Update(header);
  // No piece is larger than the file and its name field.
  base::Bytes buf(size_t(std::min<int64_t>(int64_t(kChunk), total)));
  int64_t seen = 0;
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return fileFailure(n.error());
    if (*n == 0) break;
    seen += int64_t(*n);
    if (seen > size) return fileFailure(changed);
    h.Update(std::span(buf).first(*n));
  }
  if (seen != size) return fileFailure(changed);
  Digest digest{};
  const base::Bytes sum = h.Final();
  std::copy_n(sum.begin(), std::min(sum.size(), digest.size()), digest.begin());
  if (base::Error err = in.Rewind()) return fileFailure(err);

  const uint32_t n = chunkCount(uint64_t(total));
  struct piece {
    base::Bytes frame;
    int64_t done = 0;
    base::Error failed;  // of the file
  };
  // Reads and seals the pieces in order; storage handed in is reused for the frame.
  int64_t done = 0;
  size_t headerLeft = header.size();
  uint32_t index = 0;
  const auto nextPiece = [&, digest](base::Bytes reuse) -> piece {
    const auto fail = [](base::Error err) { return piece{{}, 0, std::move(err)}; };
    // Every piece but the last is full; the last holds exactly what is left.
    const size_t want = size_t(std::min<int64_t>(int64_t(kChunk), total - done));
    const size_t fromHeader = std::min(headerLeft, want);
    std::copy_n(header.end() - ptrdiff_t(headerLeft), fromHeader, buf.begin());
    headerLeft -= fromHeader;
    size_t got = fromHeader;
    while (got < want) {
      auto r = in.Read(std::span(buf).subspan(got, want - got));
      if (!r) return fail(r.error());
      if (*r == 0) break;
      got += *r;
    }
    if (got < want) return fail(changed);  // the file shrank
    done += int64_t(got);
    if (index + 1 == n) {
      uint8_t probe;
      auto more = in.Read(std::span(&probe, 1));
      if (!more) return fail(more.error());
      if (*more != 0) return fail(changed);  // the file grew
    }
    auto frame = buildFrame(*a.box, KindFile, t.flags, t.id, index, n, uint64_t(total), digest,
                            std::span(buf).first(got), std::move(reuse));
    if (!frame) return fail(frame.error());
    index++;
    return piece{std::move(frame).value(), done, {}};
  };

  int lastPercent = -1;
  // Writes one sealed piece and reports the progress; false when it ends the transfer.
  streamResult result;
  const auto put = [&](const piece& p) -> bool {
    if (p.failed) {
      result = fileFailure(p.failed);
      return false;
    }
    if (base::Error err = writeFrame(p.frame)) {
      result = {err, false};
      return false;
    }
    // The file's own bytes, as its queued and sent reports count them: not the name field.
    const int64_t fileDone = std::max<int64_t>(p.done - int64_t(header.size()), 0);
    const int percent = size > 0 ? int(fileDone * 100 / size) : 100;
    if (percent != lastPercent) {
      lastPercent = percent;
      Event ev;
      ev.Kind = EvSendProgress;
      ev.ID = t.id;
      ev.ItemKind = KindFile;
      ev.Batch = true;
      ev.Bytes = fileDone;
      ev.Percent = percent;
      ev.Text = name;
      e.emit(std::move(ev));
    }
    return true;
  };

  // A small file is sealed here, piece after write: a task of its own would cost more
  // than its sealing.
  if (n <= kSealInline) {
    base::Bytes reuse;
    while (index < n) {
      piece p = nextPiece(std::move(reuse));
      if (!put(p)) return result;
      reuse = std::move(p.frame);
    }
    return {};
  }

  // A larger one is read and sealed on a task of its own, a few frames ahead of the writes.
  base::Chan<piece> ahead(kSealAhead);
  // Written frames go back to the sealer, whose next frames reuse their storage.
  base::Chan<base::Bytes> spent(kSealAhead + 2);
  auto stop = base::Context::WithCancel(base::Context::Background());
  base::Task sealer("分片加密", [&] {
    while (index < n) {
      piece p = nextPiece(spent.TryPop().value_or(base::Bytes()));
      const bool failed = bool(p.failed);
      if (ahead.Push(std::move(p), stop) != base::PushStatus::Ok || failed) return;
    }
    ahead.Close();
  });
  // Every way out stops the sealer before it is joined.
  struct stopFirst {
    base::Context& stop;
    base::Task& sealer;
    ~stopFirst() {
      stop.Cancel();
      sealer.Join();
    }
  } stopped{stop, sealer};

  while (auto p = ahead.Pop()) {
    if (!put(*p)) return result;
    spent.TryPush(std::move(p->frame));
  }
  return {};
}

}  // namespace tandril
