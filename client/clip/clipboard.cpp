/*
 * Watches the system clipboard for new content and writes content to it without reporting its own
 * writes as new. Each Watch runs two tasks: the poller reads the clipboard at intervals, drops
 * echoes and quick repeats and puts the rest into a small inbox, from which the merger forwards
 * the highest-ranking item of a short window to the returned channel. Writers record hashes in
 * guard and last, which the poller consults. Polls and writes take clipMu, so they do not overlap.
 * The tasks use the Clipboard itself, so its destructor cancels and joins them.
 */
#include "client/clip/clipboard.h"

#include <algorithm>

#include "base/crypto.h"
#include "client/clip/clipmark.h"
#include "client/core/crashlog.h"
#include "client/media/filesave.h"
#include "client/media/imagefmt.h"
#include "client/engine/protocol.h"

namespace tandril {

// While this is true the ticks go on but each pass returns before it reads the clipboard.
std::atomic<bool> pollPaused{false};

namespace {

// One image write can take several of these places: its bytes, its pixels, a PNG copy and each
// payload of the backend.
constexpr size_t kGuardHashes = 32;
constexpr base::Duration kPollEvery = std::chrono::milliseconds(500);
constexpr base::Duration kMergeWindow = std::chrono::milliseconds(400);
constexpr base::Duration kRepeatWithin = std::chrono::seconds(2);
constexpr base::Duration kJoinFilesWithin = std::chrono::seconds(5);
constexpr size_t kInbox = 2;
constexpr size_t kOutput = 4;

Hash32 sha(std::span<const uint8_t> data) {
  const base::Bytes d = base::Sha256Sum(data);
  Hash32 h{};
  std::copy_n(d.begin(), h.size(), h.begin());
  return h;
}

// Gives "/a\n/b" for the two paths /a and /b. Poller and writers both build file data here, so the
// same list in the same order yields the same hash; another order does not.
std::shared_ptr<const base::Bytes> joinPaths(const std::vector<std::string>& paths) {
  base::Bytes b;
  for (size_t i = 0; i < paths.size(); i++) {
    if (i > 0) b.push_back('\n');
    b.insert(b.end(), paths[i].begin(), paths[i].end());
  }
  return std::make_shared<const base::Bytes>(std::move(b));
}

}  // namespace

// ---- hashes ----

std::optional<base::Bytes> normalizeNewlines(std::span<const uint8_t> data) {
  // No carriage return means the normalized text equals the input; nullopt spares the callers a
  // copy and a second hash.
  if (std::find(data.begin(), data.end(), uint8_t('\r')) == data.end()) return std::nullopt;
  base::Bytes out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); i++) {
    if (data[i] != '\r') {
      out.push_back(data[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the line feed of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc" and not one line more.
    if (i + 1 < data.size() && data[i + 1] == '\n') i++;
  }
  return out;
}

// Hashes the decoded picture and not its file bytes, so an image that was losslessly re-encoded on
// its way through the clipboard still matches. Data that cannot be decoded gives nullopt, and then
// only the byte hash counts.
std::optional<Hash32> pixelHash(std::span<const uint8_t> encoded) {
  DecodedImage dec = decodeImage(encoded);
  if (dec.err) return std::nullopt;
  Image& img = dec.image;
  // Alpha is every fourth byte. If it is zero throughout, the picture is hashed as fully opaque,
  // so copies that differ only in all-zero versus all-255 alpha match.
  bool anyAlpha = false;
  for (size_t i = 3; i < img.pix.size(); i += 4) anyAlpha = anyAlpha || img.pix[i] != 0;
  if (!anyAlpha)
    for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  // The size is part of the hash because a 2x3 and a 3x2 picture can have the same 24 pixel bytes.
  const uint8_t dims[8] = {
      uint8_t(uint32_t(img.w) >> 24), uint8_t(uint32_t(img.w) >> 16), uint8_t(uint32_t(img.w) >> 8), uint8_t(img.w),
      uint8_t(uint32_t(img.h) >> 24), uint8_t(uint32_t(img.h) >> 16), uint8_t(uint32_t(img.h) >> 8), uint8_t(img.h),
  };
  base::Sha256 s;
  s.Update(dims);
  s.Update(img.pix);
  const base::Bytes d = s.Final();
  Hash32 h{};
  std::copy_n(d.begin(), h.size(), h.begin());
  return h;
}

int itemRank(uint8_t kind) {
  if (kind == KindFile) return 2;
  if (kind == KindImage) return 1;
  return 0;
}

// Takes mu itself, so callers must not hold it. A hash already stored keeps its place, and beyond
// 32 the oldest goes first.
void echoGuard::rememberHash(const Hash32& h) {
  std::lock_guard<std::mutex> l(mu);
  if (std::find(seen.begin(), seen.end(), h) != seen.end()) return;
  seen.push_back(h);
  while (seen.size() > kGuardHashes) seen.pop_front();
}

bool echoGuard::hitHash(const Hash32& h) const {
  std::lock_guard<std::mutex> l(mu);
  return std::find(seen.begin(), seen.end(), h) != seen.end();
}

// Stores the exact form and the normalized one. After "a\r\nb" was written, "a\nb" read back
// matches too. File lists get the exact hash alone.
void echoGuard::remember(uint8_t kind, std::span<const uint8_t> data) {
  rememberHash(sha(data));
  if (kind == KindText) {
    if (auto n = normalizeNewlines(data)) rememberHash(sha(*n));
  } else if (kind == KindImage) {
    if (auto p = pixelHash(data)) rememberHash(*p);
  }
}

// Normalizes the incoming side as well: if "a\nb" was remembered and the system returns "a\r\nb",
// the second lookup finds it. The costlier image decoding runs only when the byte hash misses.
bool echoGuard::hit(uint8_t kind, std::span<const uint8_t> data) const {
  if (hitHash(sha(data))) return true;
  if (kind == KindText) {
    auto n = normalizeNewlines(data);
    return n && hitHash(sha(*n));
  }
  if (kind == KindImage) {
    auto p = pixelHash(data);
    return p && hitHash(*p);
  }
  return false;
}

// ---- the service ----

struct Clipboard::watch {
  base::Context ctx;
  base::Task poller;
  base::Task merger;
};

Clipboard::Clipboard(ClipboardDeps deps)
    : backend_(deps.backend ? *deps.backend : NativeBackend()),
      portable_(deps.portable ? *deps.portable : platform::PortableClipboard::System()),
      clock_(deps.clock ? *deps.clock : base::Clock::Real()),
      allInReceiveDir_(deps.allInReceiveDir ? std::move(deps.allInReceiveDir) : allInReceiveDir) {}

// Cancels all watches before joining the first, so they wind down together. The list is swapped
// out so that watchMu_ is not held while joining.
Clipboard::~Clipboard() {
  std::vector<std::unique_ptr<watch>> ws;
  {
    std::lock_guard<std::mutex> l(watchMu_);
    ws.swap(watches_);
  }
  for (auto& w : ws) w->ctx.Cancel();
  ws.clear();  // joins
}

// Picks the portable clipboard by the same rule as the constructor, so the one initialized here is
// the one used later.
base::Result<std::shared_ptr<Clipboard>> NewClipboard(ClipboardDeps deps) {
  platform::PortableClipboard& portable = deps.portable ? *deps.portable : platform::PortableClipboard::System();
  if (base::Error err = portable.Init()) return err;
  return std::make_shared<Clipboard>(std::move(deps));
}

std::shared_ptr<base::Chan<ClipItem>> Clipboard::Watch(const base::Context& ctx, bool images, bool files) {
  auto out = std::make_shared<base::Chan<ClipItem>>(kOutput);
  auto inbox = std::make_shared<base::Chan<ClipItem>>(kInbox);
  backend_.Init();
  auto w = std::make_unique<watch>();
  w->ctx = base::Context::WithCancel(ctx);
  const base::Context wctx = w->ctx;
  w->poller = base::Task("剪贴板轮询", [this, wctx, images, files, inbox] { poller(wctx, images, files, inbox); });
  w->merger = base::Task("剪贴板监听", [this, wctx, inbox, out] { runMerger(wctx, clock_, *inbox, *out); });

  std::vector<std::unique_ptr<watch>> ended;
  {
    std::lock_guard<std::mutex> l(watchMu_);
    // Watches whose context has ended move to a local list, so joining their tasks happens after
    // watchMu_ is released. Finished watches are thus cleared at the next Watch or in the
    // destructor.
    auto done = std::stable_partition(watches_.begin(), watches_.end(), [](auto& x) { return !x->ctx.Done(); });
    std::move(done, watches_.end(), std::back_inserter(ended));
    watches_.erase(done, watches_.end());
    watches_.push_back(std::move(w));
  }
  ended.clear();  // joins watches whose context has ended
  return out;
}

void Clipboard::poller(const base::Context& ctx, bool images, bool files,
                       std::shared_ptr<base::Chan<ClipItem>> inbox) {
  // The first read comes with the first tick, 500 ms after the start, not at once.
  base::Ticker tick(clock_, kPollEvery);
  for (;;) {
    bool stop = false;
    base::Select().Done(ctx, [&] { stop = true; }).Recv(tick.C(), [](std::optional<base::TimePoint>) {}).Wait();
    if (stop) break;
    pollPass(images, files, *inbox);
  }
  tick.Stop();
}

// Files outrank an image and an image outranks text. If the highest kind present is not wanted,
// the pass ends; it does not fall back to the next one.
void Clipboard::pollPass(bool images, bool files, base::Chan<ClipItem>& inbox) {
  if (pollPaused.load()) return;
  PollResult r = safePoll();
  if (!r.changed) return;
  nativeClip& c = r.clip;
  ClipItem item;
  if (!c.Paths.empty()) {
    if (!files) return;
    if (allInReceiveDir_(c.Paths)) {
      Logf("跳过 %d 个接收目录里的文件:收到的副本不回传", c.Paths.size());
      return;
    }
    item.Kind = KindFile;
    item.Data = joinPaths(c.Paths);
    item.Paths = std::move(c.Paths);
  } else if (c.Image && !c.Image->empty()) {
    if (!images) return;
    item.Kind = KindImage;
    item.Data = c.Image;
    item.Format = c.Format;
  } else if (!c.Text.empty()) {
    item.Kind = KindText;
    item.Data = std::make_shared<const base::Bytes>(c.Text.begin(), c.Text.end());
  } else {
    return;
  }
  item.Types = std::move(c.Types);
  // The order matters: isDuplicate also records what it sees, so an echo caught by the guard
  // leaves the last content and its time untouched.
  if (guard.hit(item.Kind, *item.Data) || isDuplicate(*item.Data)) return;
  inbox.TryPush(std::move(item));
}

PollResult Clipboard::safePoll() {
  PollResult r;
  Recover("读剪贴板", [&] {
    std::lock_guard<std::mutex> l(clipMu);
    r = backend_.Poll();
  });
  return r;
}

void runMerger(const base::Context& ctx, base::Clock& clock, base::Chan<ClipItem>& inbox, base::Chan<ClipItem>& out) {
  // Closes the output on every way out of the function, so a reader sees the end of the stream.
  struct closer {
    base::Chan<ClipItem>& q;
    ~closer() { q.Close(); }
  } closeOut{out};
  std::optional<ClipItem> pending;
  std::optional<base::Timer> window;
  for (;;) {
    bool stop = false, fired = false;
    std::optional<ClipItem> got;
    base::Select sel;
    sel.Done(ctx, [&] { stop = true; });
    if (window) sel.Recv(window->C(), [&](std::optional<base::TimePoint>) { fired = true; });
    sel.Recv(inbox, [&](std::optional<ClipItem> v) { got = std::move(v); });
    sel.Wait();
    if (stop) return;
    if (fired) {
      window.reset();
      std::optional<ClipItem> item = std::move(pending);
      // A moved-from optional still holds a value. Without the reset, the next item would be
      // ranked against an emptied one and might be dropped.
      pending.reset();
      if (item && out.Push(std::move(*item), ctx) != base::PushStatus::Ok) return;
      continue;
    }
    if (!got) continue;
    // An equal rank keeps the earlier item. Text at 0 ms followed by files at 100 ms sends the
    // files; an image followed by text sends the image.
    if (!pending || itemRank(pending->Kind) < itemRank(got->Kind)) pending = std::move(got);
    // The window starts with its first item and is not extended: items at 0 and 300 ms are settled
    // at 400 ms.
    if (!window) window.emplace(clock, kMergeWindow);
  }
}

bool Clipboard::isDuplicate(std::span<const uint8_t> data) {
  const Hash32 h = sha(data);
  std::lock_guard<std::mutex> l(lastMu);
  const base::TimePoint now = clock_.Now();
  // A repeat renews the time, so the same content at 0, 1.5 and 3 s is dropped twice, although the
  // third comes 3 s after the first. At exactly 2 s it passes, and so does A after A, B, since
  // only the latest content is kept.
  if (last && *last == h && now - lastAt < kRepeatWithin) {
    lastAt = now;
    return true;
  }
  last = h;
  lastAt = now;
  return false;
}

void Clipboard::setLast(std::span<const uint8_t> data) {
  const Hash32 h = sha(data);
  std::lock_guard<std::mutex> l(lastMu);
  last = h;
  lastAt = clock_.Now();
}

void Clipboard::write(uint8_t kind, std::span<const uint8_t> data, const std::vector<clipMark>& marks) {
  Recover("写剪贴板", [&] {
    // Both records are made before the clipboard changes, because a poll may read the new content
    // as soon as clipMu is free.
    guard.remember(kind, data);
    setLast(data);
    std::lock_guard<std::mutex> l(clipMu);
    if (kind == KindImage) {
      ImageWrite r = backend_.WriteImage(data, marks);
      if (!r.ok) {
        // Whatever keeps the image off the clipboard is logged: the format, the size, why.
        auto refused = [&](const base::Error& why) {
          const std::string format = sniffImageFormat(data);
          Logf("图片放不上剪贴板(%s,%d 字节):%v", format.empty() ? "格式不明" : format, data.size(), why);
        };
        // The backend did not take the image, so it is converted to PNG for the portable
        // clipboard. The PNG's bytes differ from data, hence a hash of its own.
        if (auto png = toPNG(data)) {
          if (base::Error err = portable_.WriteImage(*png)) refused(err);
          guard.rememberHash(sha(*png));
        } else {
          refused(png.error());
        }
      }
      // These bytes are known only after the write, but clipMu is still held, so no poll can read
      // them before their hashes are stored.
      for (const base::Bytes& p : r.payloads) guard.rememberHash(sha(p));
      return;
    }
    if (backend_.WriteText(data, marks)) {
      if (base::Error err = portable_.WriteText(data)) Logf("写剪贴板失败:%v", err);
    }
  });
}

void Clipboard::Write(uint8_t kind, std::span<const uint8_t> data) { write(kind, data, currentReceivedMarks()); }

void Clipboard::WriteOwn(uint8_t kind, std::span<const uint8_t> data) { write(kind, data, {}); }

// Unlike write, hands a failure back to the caller instead of logging it.
base::Error Clipboard::WriteFiles(const std::vector<std::string>& paths) {
  const auto joined = joinPaths(paths);
  guard.remember(KindFile, *joined);
  setLast(*joined);
  std::lock_guard<std::mutex> l(clipMu);
  return backend_.WriteFiles(paths, currentReceivedMarks());
}

// Gathers files that arrive one by one into a single clipboard list. A file at 0 s, one at 4 s and
// one at 8 s end up together, since each write renews the time. recvMu_ and clipMu are never held
// together here.
base::Error Clipboard::WriteReceivedFile(const std::string& path) {
  std::optional<receivedList> prev;
  {
    std::lock_guard<std::mutex> l(recvMu_);
    prev = recvList_;
  }
  const base::TimePoint now = clock_.Now();
  bool holds = false;
  if (prev && now - prev->at <= kJoinFilesWithin) {
    std::lock_guard<std::mutex> l(clipMu);
    // An unchanged sequence number means the clipboard still holds the list written last; anything
    // copied since then starts a new list.
    holds = backend_.Sequence() == prev->seq;
  }
  std::vector<std::string> list;
  if (holds) list = std::move(prev->paths);
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);

  const auto joined = joinPaths(list);
  guard.remember(KindFile, *joined);
  setLast(*joined);
  base::Error err;
  std::optional<uint32_t> seq;
  {
    std::lock_guard<std::mutex> l(clipMu);
    err = backend_.WriteFiles(list, currentReceivedMarks());
    // Read under the same lock as the write, so no other write of this object can come between and
    // lend its number to this list.
    if (!err) seq = backend_.Sequence();
  }
  std::lock_guard<std::mutex> l(recvMu_);
  // After a failed write the list is forgotten, and the next file starts afresh.
  if (seq)
    recvList_ = receivedList{std::move(list), now, *seq};
  else
    recvList_.reset();
  return err;
}

}  // namespace tandril
