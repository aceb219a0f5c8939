/*
 * Moves bytes to and from a Win32-style clipboard, and supplies an in-process clipboard that keeps
 * the same rules without the operating system. A write runs in a fixed order: open with retries,
 * empty, allocate and fill a block, hand it over, close. SharedHandle is one program's view of a
 * SharedClipboard, whose single mutex guards formats, blocks, owner and sequence number, so
 * handles may be used from several threads. WinPortableClipboard puts one-call image and text
 * writes on top, and the first use of System() settles which clipboard the process has.
 */
#include "platform/winclip.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/chan.h"
#include "base/format.h"
#include "base/utf.h"

namespace platform {

// ---- helpers on any implementation ----

bool OpenClipboardRetry(WinClipboard& clip, base::Clock& clock, int attempts, base::Duration wait) {
  // The pause follows every failed attempt, so 8 attempts with 15 ms each cost 120 ms on the clock
  // before false comes back. With attempts at 0 or below the clipboard is not touched.
  for (int i = 0; i < attempts; i++) {
    if (clip.OpenClipboard()) return true;
    base::Timer t(clock, wait);
    t.C().Pop();
  }
  return false;
}

// The bytes are copied while the block is locked, because the block stays the clipboard's and can
// go away once the clipboard is closed or emptied.
base::Bytes GetClipboardBytes(WinClipboard& clip, ClipFormat format) {
  const GlobalHandle h = clip.GetClipboardData(format);
  if (h == 0) return {};
  const uint8_t* p = clip.GlobalLock(h);
  if (p == nullptr) return {};
  // On Win32 a block can be larger than what was asked for, so the copy may end in bytes the
  // writer never set.
  const size_t n = clip.GlobalSize(h);
  base::Bytes out(p, p + n);
  clip.GlobalUnlock(h);
  return out;
}

// Ownership turns on SetClipboardData: before it succeeds the block is ours and each failure path
// frees it, afterwards it must not be freed here. That is why filling and unlocking come first.
base::Result<GlobalHandle> SetClipboardBlock(WinClipboard& clip, ClipFormat format, size_t size,
                                             const std::function<void(uint8_t*)>& fill) {
  const GlobalHandle h = clip.GlobalAlloc(GMEM_MOVEABLE, size);
  if (h == 0) return base::Error("GlobalAlloc failed");
  uint8_t* p = clip.GlobalLock(h);
  // Null is also the answer for an empty block, so it counts as a failure only when there are
  // bytes to fill; a block of size 0 still goes on the clipboard.
  if (p == nullptr && size != 0) {
    clip.GlobalFree(h);
    return base::Error("GlobalLock failed");
  }
  if (size != 0) fill(p);
  if (p != nullptr) clip.GlobalUnlock(h);
  if (clip.SetClipboardData(format, h) == 0) {
    clip.GlobalFree(h);
    return base::Error(base::Sprintf("SetClipboardData(%d) failed", format));
  }
  return h;
}

// Block size and copy length are the same span length. For an empty span fill is not called, so
// memcpy never gets a null pointer.
base::Error SetClipboardBytes(WinClipboard& clip, ClipFormat format, std::span<const uint8_t> data) {
  auto h = SetClipboardBlock(clip, format, data.size(), [&](uint8_t* p) { std::memcpy(p, data.data(), data.size()); });
  return h ? base::Error() : h.error();
}

// The bytes C3 A9 (é) give E9 00 00 00: the unit 0x00E9 low byte first, then the closing unit.
// Empty text gives the two zero bytes alone.
base::Bytes UnicodeTextBlock(std::span<const uint8_t> utf8) {
  const std::u16string units =
      base::ToUTF16(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
  base::Bytes le;
  le.reserve((units.size() + 1) * 2);
  for (char16_t u : units) {
    le.push_back(static_cast<uint8_t>(u & 0xFF));
    le.push_back(static_cast<uint8_t>(u >> 8));
  }
  le.push_back(0);
  le.push_back(0);
  return le;
}

// ---- the shared in-process clipboard ----

namespace {

// Touches A to Z only, so the result does not depend on the locale and the bytes of non-ASCII
// characters pass unchanged.
std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Precondition: b holds at least at + 4 bytes. The bytes 28 00 00 00 read as 40.
uint32_t le32(const base::Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void putLE32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint32_t kBIBitfields = 3;
// A bitmap's first DWORD holds the size of its own header, which is how the two kinds are told
// apart.
constexpr size_t kInfoHeader = 40, kV5Header = 124;

// Whether convertDIB can make the other one of CF_DIB and CF_DIBV5 of src: a 40-byte
// header (with its masks) for a DIBV5, a whole V5 header for a DIB.
bool convertibleDIB(ClipFormat want, const base::Bytes& src) {
  // The size and compression fields lie within the first 40 bytes, so a shorter block is turned
  // away before le32 reads them.
  if (src.size() < kInfoHeader) return false;
  const uint32_t size = le32(src, 0);
  // With masks the source needs 40 + 12 = 52 bytes; convertDIB copies up to that offset without
  // testing again.
  if (want == CF_DIBV5) return size == kInfoHeader && src.size() >= kInfoHeader + (le32(src, 16) == kBIBitfields ? 12 : 0);
  return size >= kV5Header && src.size() >= size;
}

// The other one of CF_DIB and CF_DIBV5 made of a convertible bitmap, as the system makes
// it: the header fields kept, the colour masks moved between the V5 header and the three
// DWORDs after a 40-byte header, palette and pixels as they are.
base::Bytes convertDIB(ClipFormat want, const base::Bytes& src) {
  // Precondition: convertibleDIB(want, src) holds, since the offsets below rely on it.
  const uint32_t size = le32(src, 0);
  const bool bitfields = le32(src, 16) == kBIBitfields;
  if (want == CF_DIBV5) {
    const size_t masks = bitfields ? 12 : 0;
    base::Bytes out(kV5Header, 0);
    std::copy(src.begin(), src.begin() + kInfoHeader, out.begin());
    putLE32(out, 0, uint32_t(kV5Header));
    // The V5 header keeps the red, green and blue masks at offsets 40 to 51, the same place they
    // have behind a 40-byte header.
    if (bitfields) std::copy(src.begin() + kInfoHeader, src.begin() + kInfoHeader + 12, out.begin() + 40);
    putLE32(out, 56, 0x73524742);  // LCS_sRGB
    putLE32(out, 108, 4);          // LCS_GM_IMAGES
    // Palette and pixels start at 52 in a source with masks, else at 40. A 60-byte source with
    // masks becomes 124 + 8 = 132 bytes.
    out.insert(out.end(), src.begin() + kInfoHeader + masks, src.end());
    return out;
  }
  base::Bytes out(src.begin(), src.begin() + kInfoHeader);
  putLE32(out, 0, uint32_t(kInfoHeader));
  if (bitfields) out.insert(out.end(), src.begin() + 40, src.begin() + 52);
  // Skips by the size the header states, not by 124, so a longer header is dropped whole.
  out.insert(out.end(), src.begin() + size, src.end());
  return out;
}

// The format a bitmap format is made of when only the other one is on the clipboard.
ClipFormat dibSource(ClipFormat f) {
  if (f == CF_DIB) return CF_DIBV5;
  if (f == CF_DIBV5) return CF_DIB;
  return 0;
}

}  // namespace

// One program on the shared clipboard. Each override takes the shared mutex itself and then uses
// helpers that expect it held; the mutex is not recursive, so one override must not call another.
class SharedHandle : public WinClipboard {
 public:
  SharedHandle(std::shared_ptr<SharedClipboard> c, uint64_t program) : c_(std::move(c)), program_(program) {}
  ~SharedHandle() override {
    // A program that ends gives the clipboard up.
    std::lock_guard<std::mutex> l(c_->mu_);
    // Compares the program and not the thread, as the handle may be destroyed on another thread
    // than the one that opened the clipboard.
    if (c_->owner_ && c_->owner_->program == program_) c_->owner_.reset();
  }

  ClipFormat RegisterClipboardFormatW(std::u16string_view name) override {
    std::lock_guard<std::mutex> l(c_->mu_);
    if (c_->failRegister_ || name.empty() || name.size() > 255) return 0;
    const std::string utf8 = base::FromUTF16(name);
    const std::string key = lowerASCII(utf8);
    // Lookup goes by the lower-case key while names_ keeps the first spelling: after "PNG",
    // registering "png" gives the same number and FormatName still says "PNG".
    auto it = c_->byName_.find(key);
    if (it != c_->byName_.end()) return it->second;
    if (c_->nextFormat_ == 0) return 0;  // the range is used up
    const ClipFormat f = c_->nextFormat_;
    // After 0xFFFF the counter becomes 0, which stops new names; names already registered keep
    // their numbers.
    c_->nextFormat_ = f == 0xFFFF ? 0 : f + 1;
    c_->byName_[key] = f;
    c_->names_[f] = utf8;
    return f;
  }

  uint32_t GetClipboardSequenceNumber() override {
    std::lock_guard<std::mutex> l(c_->mu_);
    return c_->seq_;
  }

  bool IsClipboardFormatAvailable(ClipFormat format) override {
    std::lock_guard<std::mutex> l(c_->mu_);
    return c_->setData(format) != 0 || c_->bitmapSource(format) != nullptr;
  }

  bool OpenClipboard() override {
    std::lock_guard<std::mutex> l(c_->mu_);
    c_->openCalls_++;
    const SharedClipboard::Owner me{program_, std::this_thread::get_id()};
    // Opening again from the same program and thread succeeds. Nothing is counted, so one
    // CloseClipboard ends it.
    if (c_->owner_ && !(*c_->owner_ == me)) return false;
    c_->owner_ = me;
    return true;
  }

  bool CloseClipboard() override {
    std::lock_guard<std::mutex> l(c_->mu_);
    if (!c_->heldBy(program_)) return false;
    c_->owner_.reset();
    return true;
  }

  bool EmptyClipboard() override {
    std::lock_guard<std::mutex> l(c_->mu_);
    if (!c_->heldBy(program_)) return false;
    while (!c_->data_.empty()) c_->dropDataLocked(c_->data_.front().first);
    // One step for the whole clear, even of an empty clipboard. The SetClipboardData that follows
    // adds its own, so a successful replaceWith moves the number by 2.
    c_->seq_++;
    return true;
  }

  GlobalHandle GetClipboardData(ClipFormat format) override {
    std::lock_guard<std::mutex> l(c_->mu_);
    if (!c_->heldBy(program_)) return 0;
    if (const GlobalHandle h = c_->setData(format)) return h;
    return c_->synthesizeLocked(format);
  }

  GlobalHandle SetClipboardData(ClipFormat format, GlobalHandle mem) override {
    std::lock_guard<std::mutex> l(c_->mu_);
    // Refusals come before any change, so on 0 the old data stands and mem is still the caller's.
    if (!c_->heldBy(program_) || format == 0 || mem == 0 || !c_->blocks_.count(mem) ||
        c_->failSet_.count(format))
      return 0;
    c_->dropDataLocked(format);
    c_->data_.emplace_back(format, mem);
    c_->seq_++;
    return mem;
  }

  GlobalHandle GlobalAlloc(uint32_t, size_t bytes) override {
    std::lock_guard<std::mutex> l(c_->mu_);
    if (c_->failAlloc_) return 0;
    auto b = std::make_shared<SharedClipboard::Block>();
    b->bytes.resize(bytes);
    // Handles count up and are not given out twice, so a stale one finds no block instead of a
    // newer one.
    const GlobalHandle h = c_->nextHandle_++;
    c_->blocks_[h] = std::move(b);
    return h;
  }

  uint8_t* GlobalLock(GlobalHandle mem) override {
    std::lock_guard<std::mutex> l(c_->mu_);
    auto it = c_->blocks_.find(mem);
    if (c_->failLock_ || it == c_->blocks_.end() || it->second->bytes.empty()) return nullptr;
    it->second->locks++;
    return it->second->bytes.data();
  }

  bool GlobalUnlock(GlobalHandle mem) override {
    std::lock_guard<std::mutex> l(c_->mu_);
    auto it = c_->blocks_.find(mem);
    if (it == c_->blocks_.end() || it->second->locks == 0) return false;
    // As on Win32, the result tells whether the block is still locked: false after the last unlock
    // is the normal end.
    return --it->second->locks > 0;
  }

  size_t GlobalSize(GlobalHandle mem) override {
    std::lock_guard<std::mutex> l(c_->mu_);
    auto it = c_->blocks_.find(mem);
    return it == c_->blocks_.end() ? 0 : it->second->bytes.size();
  }

  GlobalHandle GlobalFree(GlobalHandle mem) override {
    std::lock_guard<std::mutex> l(c_->mu_);
    const bool onClipboard =
        std::any_of(c_->data_.begin(), c_->data_.end(), [&](const auto& d) { return d.second == mem; });
    const bool made = std::any_of(c_->synth_.begin(), c_->synth_.end(), [&](const auto& d) { return d.second == mem; });
    if (onClipboard || made || !c_->blocks_.erase(mem)) return mem;
    return 0;
  }

 private:
  std::shared_ptr<SharedClipboard> c_;
  uint64_t program_;
};

std::shared_ptr<SharedClipboard> SharedClipboard::Create() {
  return std::shared_ptr<SharedClipboard>(new SharedClipboard());
}

std::unique_ptr<WinClipboard> SharedClipboard::Handle() {
  uint64_t program;
  {
    std::lock_guard<std::mutex> l(mu_);
    program = nextProgram_++;
  }
  // shared_from_this needs an owning shared_ptr, which the private constructor and Create() make
  // sure of.
  return std::make_unique<SharedHandle>(shared_from_this(), program);
}

bool SharedClipboard::heldBy(uint64_t program) const {
  return owner_ && owner_->program == program && owner_->thread == std::this_thread::get_id();
}

GlobalHandle SharedClipboard::setData(ClipFormat format) const {
  for (const auto& [f, h] : data_)
    if (f == format) return h;
  return 0;
}

// The pointer leads into blocks_, so it is good only while mu_ is held and that block is not
// dropped.
const base::Bytes* SharedClipboard::bitmapSource(ClipFormat format) const {
  const ClipFormat from = dibSource(format);
  const GlobalHandle h = from ? setData(from) : 0;
  auto it = h ? blocks_.find(h) : blocks_.end();
  if (it == blocks_.end() || !convertibleDIB(format, it->second->bytes)) return nullptr;
  return &it->second->bytes;
}

// Converts at the first request and keeps the block in synth_ for later ones. The sequence number
// stays, because the content has not changed.
GlobalHandle SharedClipboard::synthesizeLocked(ClipFormat format) {
  if (auto it = synth_.find(format); it != synth_.end()) return it->second;
  const base::Bytes* src = bitmapSource(format);
  if (src == nullptr) return 0;
  auto b = std::make_shared<Block>();
  b->bytes = convertDIB(format, *src);
  const GlobalHandle h = nextHandle_++;
  blocks_[h] = std::move(b);
  synth_[format] = h;
  return h;
}

void SharedClipboard::dropDataLocked(ClipFormat format) {
  // What was made of a bitmap goes with it.
  if (const ClipFormat other = dibSource(format)) {
    // Both sides are cleared: setting CF_DIBV5 must also remove a CF_DIBV5 made earlier from
    // CF_DIB, or that block would linger behind the new one.
    for (ClipFormat f : {format, other}) {
      if (auto it = synth_.find(f); it != synth_.end()) {
        blocks_.erase(it->second);
        synth_.erase(it);
      }
    }
  }
  for (auto it = data_.begin(); it != data_.end(); ++it) {
    if (it->first != format) continue;
    blocks_.erase(it->second);
    // The erase invalidates the iterator, and a format occurs only once in data_, so the search
    // ends here.
    data_.erase(it);
    return;
  }
}

std::vector<ClipFormat> SharedClipboard::Formats() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<ClipFormat> out;
  for (const auto& d : data_) out.push_back(d.first);
  return out;
}

std::optional<base::Bytes> SharedClipboard::Data(ClipFormat format) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [f, h] : data_) {
    if (f != format) continue;
    auto it = blocks_.find(h);
    if (it != blocks_.end()) return it->second->bytes;
  }
  return std::nullopt;
}

std::string SharedClipboard::FormatName(ClipFormat format) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = names_.find(format);
  return it == names_.end() ? std::string() : it->second;
}

int SharedClipboard::OpenCalls() const {
  std::lock_guard<std::mutex> l(mu_);
  return openCalls_;
}

void SharedClipboard::FailRegister(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  failRegister_ = on;
}

void SharedClipboard::FailSetData(ClipFormat format, bool on) {
  std::lock_guard<std::mutex> l(mu_);
  if (on)
    failSet_.insert(format);
  else
    failSet_.erase(format);
}

void SharedClipboard::FailAlloc(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  failAlloc_ = on;
}

void SharedClipboard::FailLock(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  failLock_ = on;
}

size_t SharedClipboard::LiveBlocks() const {
  std::lock_guard<std::mutex> l(mu_);
  return blocks_.size();
}

std::shared_ptr<SharedClipboard> SystemSharedClipboard() {
  static const std::shared_ptr<SharedClipboard> c = SharedClipboard::Create();
  return c;
}

namespace {
std::mutex systemMu;
std::unique_ptr<WinClipboard> systemClip;  // set once, kept for the life of the process
}  // namespace

bool SetSystemClipboard(std::unique_ptr<WinClipboard> clip) {
  std::lock_guard<std::mutex> l(systemMu);
  // Refusing a second clipboard keeps the reference handed out by System() valid for the rest of
  // the process.
  if (systemClip || !clip) return false;
  systemClip = std::move(clip);
  return true;
}

WinClipboard& WinClipboard::System() {
  std::lock_guard<std::mutex> l(systemMu);
  if (!systemClip) systemClip = SystemSharedClipboard()->Handle();
  return *systemClip;
}

// ---- the portable layer ----

namespace {
constexpr int kOpenAttempts = 8;
constexpr base::Duration kOpenWait = std::chrono::milliseconds(15);
}  // namespace

WinPortableClipboard::WinPortableClipboard(WinClipboard& clip, base::Clock& clock) : clip_(clip), clock_(clock) {}

base::Error WinPortableClipboard::Init() {
  std::lock_guard<std::mutex> l(mu_);
  // A repeated call keeps the number. After a failed registration png_ is still 0, so the next
  // call tries again.
  if (png_ != 0) return {};
  png_ = clip_.RegisterClipboardFormatW(u"PNG");
  if (png_ == 0) return base::Error("clipboard format PNG cannot be registered");
  return {};
}

base::Error WinPortableClipboard::replaceWith(ClipFormat format, std::span<const uint8_t> data) {
  if (!OpenClipboardRetry(clip_, clock_, kOpenAttempts, kOpenWait)) return base::Error("clipboard busy");
  base::Error err;
  if (!clip_.EmptyClipboard())
    err = base::Error("EmptyClipboard failed");
  else
    err = SetClipboardBytes(clip_, format, data);
  // Closing happens whatever went wrong before, or others would stay locked out; an earlier error
  // takes precedence over a failed close.
  if (!clip_.CloseClipboard() && !err) err = base::Error("CloseClipboard failed");
  return err;
}

base::Error WinPortableClipboard::WriteImage(std::span<const uint8_t> png) {
  ClipFormat f;
  {
    // Only the number is read under mu_, which is not held through the retries that follow.
    std::lock_guard<std::mutex> l(mu_);
    f = png_;
  }
  if (f == 0) return base::Error("clipboard not initialised");
  return replaceWith(f, png);
}

base::Error WinPortableClipboard::WriteText(std::span<const uint8_t> utf8) {
  return replaceWith(CF_UNICODETEXT, UnicodeTextBlock(utf8));
}

PortableClipboard& PortableClipboard::System() {
  static WinPortableClipboard p(WinClipboard::System(), base::Clock::Real());
  return p;
}

}  // namespace platform
