#pragma once
// The engine's clipboard service: watches the clipboard and hands each new copy on as a
// ClipItem, after dropping what this program wrote itself (the echo guard), repeats of
// the same content within 2 s and all but the highest-ranking copy of a 400 ms burst;
// and puts received content on the clipboard, remembering what it wrote.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "client/clip/winclip.h"
#include "platform/winclip.h"

namespace tandril {

// One collected clipboard change.
struct ClipItem {
  uint8_t Kind = 0;                          // KindText, KindImage or KindFile
  std::shared_ptr<const base::Bytes> Data;   // text, encoded image, or the paths joined with "\n"
  std::vector<std::string> Paths;            // files only
  std::string Format;                        // images only
  bool Shot = false;                         // a screenshot
  bool Direct = false;                       // captured directly, not from the clipboard
  std::vector<std::string> Types;            // marker formats found with the content
};

// While set, the watcher's poller skips its passes (the screen-clip fallback sets it).
extern std::atomic<bool> pollPaused;

using Hash32 = std::array<uint8_t, 32>;

// CR LF pairs, then lone CRs, become LF; none when the data holds no CR.
std::optional<base::Bytes> normalizeNewlines(std::span<const uint8_t> data);
// SHA-256 of width, height (32-bit big-endian) and the straight RGBA pixels from the top;
// an image whose alpha is 0 everywhere hashes as opaque. None when it does not decode.
std::optional<Hash32> pixelHash(std::span<const uint8_t> encoded);
// File 2, image 1, anything else 0.
int itemRank(uint8_t kind);

// Hashes of content this program wrote, newest 32.
class echoGuard {
 public:
  void rememberHash(const Hash32& h);
  bool hitHash(const Hash32& h) const;
  void remember(uint8_t kind, std::span<const uint8_t> data);
  bool hit(uint8_t kind, std::span<const uint8_t> data) const;

 private:
  mutable std::mutex mu;
  std::deque<Hash32> seen;
};

// The merger of a watch: of the items arriving within 400 ms of the first, the highest
// ranking (the earliest of equal rank) goes to out; out is closed when ctx ends.
void runMerger(const base::Context& ctx, base::Clock& clock, base::Chan<ClipItem>& inbox, base::Chan<ClipItem>& out);

struct ClipboardDeps {
  // Each must outlive the Clipboard; unset ones take the process's own.
  clipBackend* backend = nullptr;
  platform::PortableClipboard* portable = nullptr;
  base::Clock* clock = nullptr;
  // Whether every path of a copied file list lies in the receive folder; unset: the
  // receive folder's own test.
  std::function<bool(const std::vector<std::string>&)> allInReceiveDir;
};

class Clipboard {
 public:
  explicit Clipboard(ClipboardDeps deps);
  ~Clipboard();  // ends and joins the watchers
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Starts watching; the queue (capacity 4) is closed when ctx ends.
  std::shared_ptr<base::Chan<ClipItem>> Watch(const base::Context& ctx, bool images, bool files);

  // A received image (kind 2) or text (any other kind), with the received marks.
  void Write(uint8_t kind, std::span<const uint8_t> data);
  // The same without marks (the local copy of a screenshot).
  void WriteOwn(uint8_t kind, std::span<const uint8_t> data);
  // A received file list, with the received marks.
  base::Error WriteFiles(const std::vector<std::string>& paths);
  // A file received on its own, with the received marks. Files of one copied list arrive
  // one by one: while the clipboard still holds the list written for the file received
  // before, and this one comes within 5 s of it, the list of both is written.
  base::Error WriteReceivedFile(const std::string& path);

 private:
  struct watch;
  void write(uint8_t kind, std::span<const uint8_t> data, const std::vector<clipMark>& marks);
  PollResult safePoll();
  bool isDuplicate(std::span<const uint8_t> data);
  void setLast(std::span<const uint8_t> data);
  void pollPass(bool images, bool files, base::Chan<ClipItem>& inbox);
  void poller(const base::Context& ctx, bool images, bool files, std::shared_ptr<base::Chan<ClipItem>> inbox);

  clipBackend& backend_;
  platform::PortableClipboard& portable_;
  base::Clock& clock_;
  std::function<bool(const std::vector<std::string>&)> allInReceiveDir_;

  echoGuard guard;
  std::mutex lastMu;
  std::optional<Hash32> last;
  base::TimePoint lastAt{};

  // The list WriteReceivedFile wrote last, when it wrote it and the clipboard's sequence
  // number after it.
  struct receivedList {
    std::vector<std::string> paths;
    base::TimePoint at{};
    uint32_t seq = 0;
  };
  std::mutex recvMu_;
  std::optional<receivedList> recvList_;

  std::mutex watchMu_;
  std::vector<std::unique_ptr<watch>> watches_;
};

// Initialises the portable clipboard layer (its error is returned) and makes a service
// with an empty guard.
base::Result<std::shared_ptr<Clipboard>> NewClipboard(ClipboardDeps deps = {});

}  // namespace tandril
