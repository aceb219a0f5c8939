#include "client/engine/engine_files.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/chan.h"
#include "base/task.h"
#include "client/clip/clipboard.h"
#include "client/clip/clipconflict.h"
#include "client/core/i18n.h"
#include "client/engine/loopguard.h"
#include "client/engine/protocol.h"
#include "client/media/fileread.h"
#include "client/media/filesave.h"
#include "base/pathutf8.h"

namespace tandril {

namespace {

namespace fs = std::filesystem;

constexpr base::Duration kFileQueueWait = std::chrono::seconds(30);
// Files from this size on are digested as they are read, on tasks of their own.
constexpr size_t kDigestApart = 1 << 20;

double filesMib(int64_t n) { return double(n) / 1048576.0; }

struct fileInfo {
  std::string path;
  std::string name;
  int64_t size = 0;
};

std::string joined(const std::vector<Words>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p();
  }
  return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> splitConflictToolFiles(
    const std::vector<std::string>& paths) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& p : paths) (isConflictToolPath(p) ? out.first : out.second).push_back(p);
  return out;
}

std::string fileBaseName(const fs::path& p) {
  std::string name = base::PathToUTF8(p.filename());
  if (name.empty()) name = base::PathToUTF8(p.parent_path().filename());
  return name.empty() ? base::PathToUTF8(p) : name;
}

namespace {

// A digest taken on a task of its own over the bytes of a buffer from `from` on, as a read
// puts them in place.
class readFollower {
 public:
  using take = std::function<void(std::span<const uint8_t>)>;
  readFollower(size_t from, take update) : from_(from), update_(std::move(update)) {
    task_ = base::Task("文件摘要", [this] { complete_ = run(); });
  }
  ~readFollower() {
    end();
    task_.Join();
  }

  // On the reading task: (buffer, bytes in place) as the read goes on; (nullptr, 0) when
  // the buffer goes away, which waits until the digest lets go of it.
  void told(const uint8_t* buffer, size_t done) {
    std::unique_lock<std::mutex> l(mu_);
    if (!buffer) {
      gone_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return !hashing_; });
      return;
    }
    buffer_ = buffer;
    done_ = done;
    cv_.notify_all();
  }
  // No more is coming: the read returned.
  void end() {
    std::lock_guard<std::mutex> l(mu_);
    over_ = true;
    cv_.notify_all();
  }
  // Waits for the digest; true when it took every byte told (the buffer did not go away).
  bool finish() {
    end();
    task_.Join();
    return complete_;
  }

 private:
  bool run() {
    size_t at = from_;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return gone_ || over_ || (buffer_ && done_ > at); });
      if (gone_) return false;
      if (done_ <= at) return true;  // over, and all of it taken
      const uint8_t* buffer = buffer_;
      const size_t done = done_;
      hashing_ = true;
      l.unlock();
      update_(std::span(buffer + at, done - at));
      l.lock();
      hashing_ = false;
      cv_.notify_all();
      at = done;
    }
  }

  const size_t from_;
  const take update_;
  std::mutex mu_;
  std::condition_variable cv_;
  const uint8_t* buffer_ = nullptr;
  size_t done_ = 0;
  bool over_ = false, gone_ = false;
  bool hashing_ = false;  // the digest is reading the buffer
  bool complete_ = false;
  base::Task task_;  // last: it uses everything above
};

// The loop guard's SHA-256 of a file's bytes (the kind byte first), taken as the read puts
// them in place.
struct guardFollower {
  explicit guardFollower(size_t from) {
    const uint8_t kind = KindFile;
    sha.Update(std::span(&kind, 1));
    follower = std::make_unique<readFollower>(from, [this](std::span<const uint8_t> b) { sha.Update(b); });
  }
  base::Sha256 sha;
  std::unique_ptr<readFollower> follower;  // after sha: it goes first
};

}  // namespace

sealedFile sealCopiedFile(const base::Context& ctx, const Box& box, uint8_t flags, uint64_t id,
                          const std::string& name, const std::string& path, base::Clock& clock,
                          platform::FileAccess& fsa) {
  sealedFile out;
  auto field = EncodeFileName(name);
  const std::span<const uint8_t> prefix = field ? std::span<const uint8_t>(*field) : std::span<const uint8_t>();
  // A large file is digested as it is read, on two tasks: the loop guard's SHA-256 of its
  // bytes and the frames' BLAKE2b-256 of the whole payload; the frames are sealed once
  // both the read and the BLAKE2b-256 are done, and the SHA-256 goes on meanwhile. Small
  // files are digested here: for them a task costs more than it saves. A retry starts
  // over in a buffer of its own, and so do the digests.
  const fs::path file = base::PathFromUTF8(path);
  std::error_code ec;
  const auto hint = fs::file_size(file, ec);
  base::Blake2b256 blake;
  std::shared_ptr<guardFollower> guardSum;
  std::unique_ptr<readFollower> frameDigest;
  const auto start = [&] {
    guardSum = std::make_shared<guardFollower>(prefix.size());
    blake = base::Blake2b256();
    frameDigest = std::make_unique<readFollower>(0, [&blake](std::span<const uint8_t> b) { blake.Update(b); });
  };
  platform::FileAccess::readProgress follow;
  if (!ec && hint >= kDigestApart)
    follow = [&](const uint8_t* buffer, size_t done) {
      if (!buffer) {
        if (guardSum) guardSum->follower->told(nullptr, 0);
        if (frameDigest) frameDigest->told(nullptr, 0);
        guardSum.reset();
        frameDigest.reset();
        return;
      }
      if (!guardSum) start();
      guardSum->follower->told(buffer, done);
      frameDigest->told(buffer, done);
    };
  auto read = readFileRetry(ctx, prefix, file, clock, fsa, kMaxReadBytes, follow);
  if (!read) {
    if (guardSum) follow(nullptr, 0);  // a failure that did not say so
    out.readErr = read.error();
    return out;
  }
  out.payload = std::make_shared<const base::Bytes>(std::move(read).value());
  out.fieldBytes = prefix.size();
  out.sendable = field.ok() && int64_t(out.payload->size()) <= maxItemBytes;
  if (!out.sendable) {
    if (guardSum) follow(nullptr, 0);  // the digests stop where they are
    return out;
  }
  out.guardBytes = contentDigestBytes(KindFile, *out.payload);
  // A read that was not followed (small, or empty by the time it was read) is digested here.
  if (!guardSum) {
    out.guard = guardDigest(contentDigest(KindFile, *out.payload));
    out.frames = SealFrames(box, KindFile, flags, id, *out.payload);
    return out;
  }
  if (frameDigest->finish())
    out.frames = SealFrames(box, KindFile, flags, id, *out.payload, asDigest(blake.Final()));
  else
    out.frames = SealFrames(box, KindFile, flags, id, *out.payload);
  // The payload stays while the digest reads it.
  out.guard = guardDigest([sum = std::move(guardSum), payload = out.payload] {
    return sum->follower->finish() ? asDigest(sum->sha.Final()) : contentDigest(KindFile, *payload);
  });
  return out;
}

void sendFiles(Engine& e, const base::Context& ctx, const std::shared_ptr<const Box>& box,
               const std::vector<std::string>& paths, const std::shared_ptr<OutboundQueue>& outbound, bool forced,
               platform::FileAccess& fsa) {
  auto [tool, rest] = splitConflictToolFiles(paths);
  if (!tool.empty()) {
    e.log("%s", Tn("engine.clipconflict.skip", int(tool.size())));
    warnClipConflict(e);
    if (rest.empty()) return;
  }

  std::vector<fileInfo> files;
  std::vector<Words> skipped;
  int64_t total = 0;
  for (const auto& p : rest) {
    const fs::path path = base::PathFromUTF8(p);
    const std::string name = fileBaseName(path);
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
      skipped.push_back([name] { return Tf("engine.fileisunreadable", name); });
      continue;
    }
    if (fs::is_directory(st)) {
      skipped.push_back([name] { return Tf("engine.fileisdir", name); });
      continue;
    }
    // Pipes and devices have no size to send and would block the read.
    const auto size = fs::is_regular_file(st) ? fs::file_size(path, ec) : 0;
    if (ec || !fs::is_regular_file(st)) {
      skipped.push_back([name] { return Tf("engine.fileisunreadable", name); });
      continue;
    }
    if (int64_t(size) > maxSendFileBytes) {
      skipped.push_back([name, mib = filesMib(int64_t(size))] { return Tf("engine.filetoobig", name, mib, 128); });
      continue;
    }
    files.push_back({p, name, int64_t(size)});
    total += int64_t(size);
  }
  if (!skipped.empty())
    e.warnKey("engine.someskipped", [skipped] { return Tn("engine.someskipped", int(skipped.size()), joined(skipped)); });
  if (files.empty()) return;

  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  for (const auto& f : files) {
    names.push_back(f.name);
    sizes.push_back(f.size);
  }
  PickRequest req;
  req.Kind = KindFile;
  req.Bytes = total;
  req.Names = names;
  auto [targets, ok] = e.targetsFor(ctx, forced, std::move(req));
  if (!ok) {
    if (!ctx.Done()) e.log("%s", T("engine.pickcanceled"));
    return;
  }

  if (e.needsAsk(total)) {
    SendAsk ask;
    ask.Kind = KindFile;
    ask.Total = total;
    ask.Names = names;
    ask.Sizes = sizes;
    ask.Targets = targets;
    auto [answer, yes] = e.confirm(ctx, ask);
    if (ctx.Done()) return;  // a stop while the question was open sends nothing
    if (!yes) {
      e.log("%s", T("engine.fileskipped"));
      return;
    }
    if (targets && !answer.empty()) targets = answer;
  }
  const uint8_t flags = targets ? flagRouted : 0;

  for (const auto& f : files) {
    if (ctx.Done()) return;
    const uint64_t id = newXferID();
    sealedFile sealed = sealCopiedFile(ctx, *box, flags, id, f.name, f.path, e.clock(), fsa);
    if (sealed.readErr) {
      if (ctx.Done()) return;
      e.warnKey("", [name = f.name, err = sealed.readErr] { return fileReadFailMsg(name, err); });
      continue;
    }
    if (!sealed.sendable) {
      e.log("%s", Tf("engine.filetoobig", f.name, filesMib(int64_t(sealed.payload->size() - sealed.fieldBytes)), 128));
      continue;
    }
    const std::shared_ptr<const base::Bytes>& payload = sealed.payload;
    // The guard decides before anything is reported; a refused file's frames go unused.
    // While the guard's digest is still being taken, a file of a length that nothing on
    // the guard's record has passes without it, as the guard would let it whatever its
    // digest: its frames go meanwhile, and its last frame waits until the send is on
    // record, so that nothing of it can come back before the guard knows it.
    // A send counts as a repeat only once it was queued (countOutgoing below).
    const bool early = sealed.guard.pending() && e.outgoingClear(sealed.guardBytes);
    if (!early && !e.checkOutgoing(sealed.guard.get(), sealed.guardBytes, ctx)) continue;
    auto& frames = sealed.frames;
    if (!frames) {
      e.log("%s", Tf("engine.encfailed", frames.error()));
      continue;
    }
    // Closed once the send is on record, or will never be: on every way out.
    auto recorded = std::make_shared<base::Chan<bool>>(1);
    struct closeOnExit {
      base::Chan<bool>& c;
      ~closeOnExit() { c.Close(); }
    } closeRecorded{*recorded};

    // What the user sees is the file's own size; the name field is not part of it.
    const int64_t fileBytes = int64_t(payload->size() - sealed.fieldBytes);
    Event start;
    start.Kind = EvSendStart;
    start.ID = id;
    start.ItemKind = KindFile;
    start.Bytes = fileBytes;
    start.Text = f.name;
    start.Targets = targets.value_or(DeviceIDs{});
    e.emit(std::move(start));

    auto t = std::make_shared<transfer>();
    t->id = id;
    t->kind = KindFile;
    t->flags = 0;
    t->frames = std::move(frames).value();
    t->bytes = fileBytes;
    t->name = f.name;
    t->targets = targets;
    t->payload = payload;
    if (early) t->beforeLast = [recorded] { recorded->Pop(); };

    auto limit = base::Context::WithTimeout(ctx, kFileQueueWait, e.clock());
    const base::PushStatus st = outbound->Push(std::move(t), limit);
    limit.Cancel();
    if (st == base::PushStatus::Ok) {
      e.countOutgoing(sealed.guard.get(), sealed.guardBytes);
      continue;
    }
    // The start was reported: end its row.
    Event failed;
    failed.Kind = EvSendFailed;
    failed.ID = id;
    failed.ItemKind = KindFile;
    failed.Text = f.name;
    e.emit(std::move(failed));
    if (ctx.Done()) return;
    e.log("%s", T("engine.queuefull"));
  }
}

bool Recopy(Engine& e, uint64_t id, platform::FileAccess& fsa) {
  auto item = e.recent.find(id);
  std::shared_ptr<Clipboard> clip = e.clipboard();
  if (!item || !clip) return false;
  if (!item->path.empty()) return !clip->WriteFiles({item->path});
  if (item->Kind == KindFile) {
    if (!item->data) return false;
    auto f = DecodeFilePayload(*item->data);
    if (!f) return false;
    auto saved = saveIncomingFile(f->name, f->content, fsa);
    if (!saved) return false;
    return !clip->WriteFiles({*saved});
  }
  if (!item->data || item->data->empty()) return false;
  clip->Write(item->Kind, *item->data);
  return true;
}

}  // namespace tandril
