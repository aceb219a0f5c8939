/*
 * Reads and writes the Windows clipboard as file lists, encoded images, bitmaps and Unicode text.
 * Free functions build and parse the byte layouts; nativeBackend opens the clipboard, uses them
 * and closes it again. Polling prefers files, then encoded images, then bitmaps, then text, while
 * writing empties the clipboard, puts on the content and adds the marks last. Methods ending in
 * Locked expect the clipboard to be open and leave it open. lastSeq_ joins the two directions: a
 * finished write stores its sequence number there, so that polling does not report it as news.
 */
#include "client/clip/winclip.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/pathutf8.h"
#include "base/utf.h"
#include "client/core/crashlog.h"
#include "client/media/dib.h"

namespace tandril {

// The back end does not take this lock itself. Callers such as screenClipCapture hold it over a
// group of back end calls, and since the mutex is not recursive, locking it in here would deadlock
// them.
std::mutex clipMu;

namespace {

using platform::ClipFormat;

constexpr int kOpenAttempts = 8;
const base::Error kCloseFailed("CloseClipboard failed: the content did not reach the clipboard");
constexpr base::Duration kOpenWait = std::chrono::milliseconds(15);

// Registered at start, in this order.
constexpr const char* kFormatNames[10] = {
    "PNG", "image/png", "JFIF", "JPEG", "image/jpeg", "GIF", "image/gif", "image/webp",
    "Preferred DropEffect", kExcludeFormat,
};
// Positions in kFormatNames, and so in fmt_; they must change together with the order of the
// names.
enum : size_t { fPNG = 0, fJFIF = 2, fGIF = 5, fWebP = 7, fDropEffect = 8, fExclude = 9 };
// The image format that data under each of the first eight names must hold.
constexpr const char* kNativeImageFormats[8] = {"png", "png", "jpeg", "jpeg", "jpeg", "gif", "gif", "webp"};

void putU16(base::Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void putU32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getU32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::shared_ptr<const base::Bytes> share(base::Bytes b) { return std::make_shared<const base::Bytes>(std::move(b)); }

constexpr size_t kDIBHeader = 40, kDIBV5Header = 124;

bool bitmapSizeOK(const Image& img) { return img.w >= 1 && img.w <= kMaxDIBSide && img.h >= 1 && img.h <= kMaxDIBSide; }
size_t bitmapBytes(const Image& img) { return size_t(img.w) * size_t(img.h) * 4; }

// The 40-byte DIB or 124-byte DIBV5 header of the image's bitmap.
base::Bytes bitmapHeader(const Image& img, bool v5) {
  const size_t size = v5 ? kDIBV5Header : kDIBHeader;
  base::Bytes b(size, 0);
  putU32(b, 0, uint32_t(size));
  putU32(b, 4, uint32_t(img.w));
  // A positive height means rows stored bottom-up, which is the order bitmapPixels writes.
  putU32(b, 8, uint32_t(img.h));
  putU16(b, 12, 1);
  putU16(b, 14, 32);
  putU32(b, 16, v5 ? 3 : 0);
  putU32(b, 20, uint32_t(bitmapBytes(img)));
  if (v5) {
    // Masks for red, green, blue and alpha, read as little-endian numbers, so they match bytes in
    // the order blue, green, red, alpha. Only the longer header has them, which is why its
    // compression field is 3 (bit fields) and the plain one's is 0.
    putU32(b, 40, 0x00FF0000);
    putU32(b, 44, 0x0000FF00);
    putU32(b, 48, 0x000000FF);
    putU32(b, 52, 0xFF000000);
    putU32(b, 56, 0x73524742);  // LCS_sRGB
  }
  return b;
}

// The image's pixels as the bitmaps hold them: rows bottom-up, each pixel blue, green,
// red, alpha.
void bitmapPixels(const Image& img, uint8_t* out) {
  const size_t rowBytes = size_t(img.w) * 4;
  for (int y = 0; y < img.h; y++) {
    // In a picture three rows high, row 0 lands at row 2 of the output. out must have room for
    // bitmapBytes(img).
    uint8_t* dst = out + size_t(img.h - 1 - y) * rowBytes;
    const uint8_t* s = img.at(0, y);
    for (size_t x = 0; x < rowBytes; x += 4) {
      dst[x + 0] = s[x + 2];
      dst[x + 1] = s[x + 1];
      dst[x + 2] = s[x + 0];
      dst[x + 3] = s[x + 3];
    }
  }
}

// A block of the header and pixels bytes, the pixels laid out in place by fill, put under
// the format: its handle, or 0 when it is not on the clipboard (the block is freed).
platform::GlobalHandle setBitmap(platform::WinClipboard& clip, ClipFormat f, const base::Bytes& header, size_t pixels,
                                 const std::function<void(uint8_t*)>& fill) {
  auto h = platform::SetClipboardBlock(clip, f, header.size() + pixels, [&](uint8_t* p) {
    std::copy(header.begin(), header.end(), p);
    fill(p + header.size());
  });
  return h ? *h : 0;
}

}  // namespace

// ---- layouts ----

base::Result<DIBBlocks> encodeDIB(const Image& img) {
  if (!bitmapSizeOK(img)) return base::Error("bitmap size out of range");
  DIBBlocks out;
  out.dib = bitmapHeader(img, false);
  out.dib.resize(kDIBHeader + bitmapBytes(img));
  bitmapPixels(img, out.dib.data() + kDIBHeader);
  out.dibv5 = bitmapHeader(img, true);
  // Both blocks hold the same pixels, so they are copied from behind the first header. A 1 × 1
  // image gives 44 and 128 bytes.
  out.dibv5.insert(out.dibv5.end(), out.dib.begin() + kDIBHeader, out.dib.end());
  return out;
}

// A 20-byte header holding the list's offset and the wide-character flag, then each name with a
// closing zero, then one more zero. For C:\a that is 20 + 8 + 2 + 2 = 32 bytes. A zero inside a
// path would cut the name short, so such a path fails the whole block.
base::Result<base::Bytes> hdropBlock(const std::vector<std::string>& paths) {
  base::Bytes b(20, 0);
  putU32(b, 0, 20);
  putU32(b, 16, 1);
  auto unit = [&](char16_t u) {
    b.push_back(static_cast<uint8_t>(u & 0xFF));
    b.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (const std::string& p : paths) {
    if (p.find('\0') != std::string::npos) return base::Error("invalid argument");
    for (char16_t u : base::ToUTF16(p)) unit(u);
    unit(0);
  }
  unit(0);
  return b;
}

std::vector<std::string> hdropNames(std::span<const uint8_t> block) {
  std::vector<std::string> out;
  if (block.size() < 20) return out;
  const size_t off = getU32(block, 0);
  const bool wide = getU32(block, 16) != 0;
  // The offset comes from whichever program filled the clipboard, so one pointing into the header
  // or past the end gives an empty list.
  if (off < 20 || off >= block.size()) return out;
  if (wide) {
    std::u16string name;
    for (size_t i = off; i + 1 < block.size(); i += 2) {
      const char16_t u = char16_t(block[i] | block[i + 1] << 8);
      if (u != 0) {
        name.push_back(u);
        continue;
      }
      if (name.empty()) break;  // the closing empty name
      out.push_back(base::FromUTF16(name));
      name.clear();
    }
  } else {
    std::string name;
    for (size_t i = off; i < block.size(); i++) {
      if (block[i] != 0) {
        name.push_back(static_cast<char>(block[i]));
        continue;
      }
      if (name.empty()) break;
      out.push_back(base::ToValidUTF8(name));
      name.clear();
    }
  }
  return out;  // a name cut off by the end of the block is left out
}

std::optional<std::string> unicodeText(std::span<const uint8_t> data) {
  std::u16string units;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t u = char16_t(data[i] | data[i + 1] << 8);
    if (u == 0) break;
    units.push_back(u);
  }
  if (units.empty()) return std::nullopt;
  return base::FromUTF16(units);
}

std::vector<std::string> usablePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::error_code ec;
    // status gets an error code so that an unreachable path is dropped instead of throwing. ec is
    // tested after the call has filled it.
    if (!p.empty() && std::filesystem::exists(std::filesystem::status(base::PathFromUTF8(p), ec)) && !ec) out.push_back(p);
  }
  return out;
}

// ---- the back end ----

nativeBackend::nativeBackend(platform::WinClipboard& clip, base::Clock& clock) : clip_(clip), clock_(clock) {
  for (size_t i = 0; i < fmt_.size(); i++) fmt_[i] = registerFormat(kFormatNames[i]);
}

ClipFormat nativeBackend::registerFormat(const std::string& name) {
  return clip_.RegisterClipboardFormatW(base::ToUTF16(name));
}

// Content already on the clipboard counts as seen; the first poll reports only what changes after
// this.
void nativeBackend::Init() { lastSeq_.store(clip_.GetClipboardSequenceNumber()); }

bool nativeBackend::openClipboardRetry() {
  return platform::OpenClipboardRetry(clip_, clock_, kOpenAttempts, kOpenWait);
}

bool nativeBackend::closeAfterOwnWrite() {
  const bool ok = clip_.CloseClipboard();
  // Read after the close, so the number covers the whole write and polling finds nothing new until
  // the clipboard changes again.
  lastSeq_.store(clip_.GetClipboardSequenceNumber());
  return ok;
}

base::Error nativeBackend::setData(ClipFormat f, std::span<const uint8_t> data) {
  return platform::SetClipboardBytes(clip_, f, data);
}

void nativeBackend::setMarks(const std::vector<clipMark>& marks) {
  for (const clipMark& m : marks) {
    const ClipFormat f = registerFormat(m.Name);
    if (f == 0) continue;
    // The content is already in place, so a failed mark is logged and does not undo the write.
    if (base::Error err = setData(f, m.Data)) Logf("剪贴板标记 %s 没加上(内容已写入):%v", m.Name, err);
  }
}

PollResult nativeBackend::pollClipboardNative() {
  const uint32_t seq = clip_.GetClipboardSequenceNumber();
  uint32_t prev = lastSeq_.load();
  if (seq == prev) return {};
  lastSeq_.store(seq);
  PollResult r;
  if (!pollClipboardChanged(r.clip)) {
    // Busy: the next poll reads this change again.
    uint32_t expect = seq;
    // With 41 seen before and 42 now, 41 is put back so that the next poll tries again. The
    // exchange happens only while the value is still 42; a write of our own that stored 43
    // meanwhile is not overwritten.
    lastSeq_.compare_exchange_strong(expect, prev);
    return {};
  }
  // The marker does not stop the reading: the content is reported together with it, and Types
  // tells the caller.
  if (fmt_[fExclude] != 0 && clip_.IsClipboardFormatAvailable(fmt_[fExclude])) r.clip.Types = {kExcludeFormat};
  r.changed = true;
  return r;
}

bool nativeBackend::pollClipboardChanged(nativeClip& out) {
  // The content read is that of the sequence number seen while the clipboard is open: a
  // change made while this poll waited to open is not read a second time.
  uint32_t seen = 0;
  if (clip_.IsClipboardFormatAvailable(platform::CF_HDROP)) {
    auto files = readFiles(&seen);
    if (!files) return false;
    auto usable = usablePaths(*files);
    // A file list with no existing path is not the end: the clipboard is opened again below and
    // searched for an image or text.
    if (!usable.empty()) {
      out.Paths = std::move(usable);
      lastSeq_.store(seen);
      return true;
    }
  }
  if (!openClipboardRetry()) return false;
  seen = clip_.GetClipboardSequenceNumber();
  lastSeq_.store(seen);
  PickedImage img = readNativeImageLocked();
  if (!img.data) img = readDIBLocked();
  std::optional<std::string> text;
  if (!img.data) text = readTextLocked();
  clip_.CloseClipboard();
  if (img.data) {
    out.Format = std::move(img.format);
    out.Image = std::move(img.data);
  } else if (text) {
    out.Text = std::move(*text);
  }
  // Also true when nothing readable was found; false is kept for a clipboard that could not be
  // opened, which makes the poll retry.
  return true;
}

// nullopt means the clipboard was busy, an empty list that it was opened and gave no names.
// readClipboardFiles merges the two.
std::optional<std::vector<std::string>> nativeBackend::readFiles(uint32_t* seq) {
  if (!openClipboardRetry()) return std::nullopt;
  if (seq) *seq = clip_.GetClipboardSequenceNumber();
  std::vector<std::string> names;
  if (clip_.GetClipboardData(platform::CF_HDROP) != 0)
    names = hdropNames(platform::GetClipboardBytes(clip_, platform::CF_HDROP));
  clip_.CloseClipboard();
  return names;
}

std::vector<std::string> nativeBackend::readClipboardFiles() { return readFiles().value_or(std::vector<std::string>{}); }

PickedImage nativeBackend::readNativeImageLocked() {
  std::vector<imageCandidate> candidates;
  std::vector<std::string_view> taken;
  for (size_t i = 0; i < 8; i++) {
    const std::string_view want = kNativeImageFormats[i];
    // One candidate per image format: once PNG has given valid data, image/png is skipped, but
    // data that fails the sniff below leaves the next name a chance.
    if (fmt_[i] == 0 || std::find(taken.begin(), taken.end(), want) != taken.end() ||
        !clip_.IsClipboardFormatAvailable(fmt_[i]))
      continue;
    base::Bytes data = platform::GetClipboardBytes(clip_, fmt_[i]);
    if (sniffImageFormat(data) != want) continue;
    candidates.push_back({std::string(want), share(std::move(data))});
    taken.push_back(want);
  }
  return pickBestImage(candidates);
}

PickedImage nativeBackend::readNativeImage() {
  for (size_t i = 0; i < 8; i++) {
    if (fmt_[i] == 0 || !clip_.IsClipboardFormatAvailable(fmt_[i])) continue;
    if (!openClipboardRetry()) return {};
    // One available name is enough to open the clipboard; this call then goes through all eight
    // itself, so the loop ends here.
    PickedImage img = readNativeImageLocked();
    clip_.CloseClipboard();
    return img;
  }
  return {};
}

PickedImage nativeBackend::readDIBLocked() {
  // DIBV5 comes first because its header can describe alpha. A block that cannot be decoded or
  // encoded passes the turn to the next.
  for (ClipFormat f : {platform::CF_DIBV5, platform::CF_DIB}) {
    if (!clip_.IsClipboardFormatAvailable(f)) continue;
    const base::Bytes data = platform::GetClipboardBytes(clip_, f);
    if (data.empty()) continue;
    auto decoded = decodeDIB(data);
    if (!decoded) continue;
    if (decoded->embedded) {
      std::string format = sniffImageFormat(*decoded->embedded);
      return {std::move(format), share(std::move(*decoded->embedded))};
    }
    if (!decoded->image) continue;
    auto png = encodePNG(*decoded->image);
    if (!png) continue;
    return {"png", share(std::move(*png))};
  }
  return {};
}

std::optional<std::string> nativeBackend::readTextLocked() {
  if (!clip_.IsClipboardFormatAvailable(platform::CF_UNICODETEXT)) return std::nullopt;
  const base::Bytes data = platform::GetClipboardBytes(clip_, platform::CF_UNICODETEXT);
  return unicodeText(data);
}

ImageWrite nativeBackend::writeImageNative(std::span<const uint8_t> data, const std::vector<clipMark>& marks) {
  DecodedImage dec = decodeImage(data);
  if (dec.err) return {};
  // An image the bitmaps cannot hold is not written here at all (the writer then puts it
  // on as PNG), so no PNG copy is made for nothing.
  if (!bitmapSizeOK(dec.image)) return {};
  // Made before the clipboard is opened, so other programs are not shut out during the encoding. A
  // PNG source needs no copy, as it goes on under that format itself.
  std::optional<base::Bytes> pngCopy;
  if (dec.format != "png") {
    if (auto png = encodePNG(dec.image)) pngCopy = std::move(*png);
  }
  if (!openClipboardRetry()) return {};
  clip_.EmptyClipboard();

  ImageWrite out;
  ClipFormat own = 0;
  if (dec.format == "gif") own = fmt_[fGIF];
  else if (dec.format == "png") own = fmt_[fPNG];
  else if (dec.format == "jpeg") own = fmt_[fJFIF];
  else if (dec.format == "tiff") own = platform::CF_TIFF;
  else if (dec.format == "webp") own = fmt_[fWebP];
  // payloads keeps the encoded bytes that did get onto the clipboard. A format not listed above
  // leaves own at 0, and the picture goes on as PNG and bitmaps.
  if (own != 0 && !setData(own, data)) out.payloads.emplace_back(data.begin(), data.end());
  if (pngCopy && !setData(fmt_[fPNG], *pngCopy)) out.payloads.push_back(std::move(*pngCopy));
  // The bitmaps are laid out in their blocks, and the decoded picture goes once the first
  // holds the pixels: a large image is in memory at most twice.
  const size_t pixels = bitmapBytes(dec.image);
  const platform::GlobalHandle v5 = setBitmap(clip_, platform::CF_DIBV5, bitmapHeader(dec.image, true), pixels,
                                              [&](uint8_t* p) { bitmapPixels(dec.image, p); });
  const uint8_t* v5pixels = v5 != 0 ? clip_.GlobalLock(v5) : nullptr;
  // Built while dec.image still has its width and height. The next line clears the picture if the
  // DIBV5 block could be locked; otherwise the second bitmap still needs its pixels.
  const base::Bytes dibHead = bitmapHeader(dec.image, false);
  if (v5pixels != nullptr) dec.image = Image();
  const bool dib = setBitmap(clip_, platform::CF_DIB, dibHead, pixels, [&](uint8_t* p) {
                     if (v5pixels != nullptr)
                       std::copy(v5pixels + kDIBV5Header, v5pixels + kDIBV5Header + pixels, p);
                     else
                       bitmapPixels(dec.image, p);
                   }) != 0;
  if (v5pixels != nullptr) clip_.GlobalUnlock(v5);
  // One form on the clipboard is enough for success, but a failed close below turns it into an
  // empty result.
  out.ok = v5 != 0 || dib || !out.payloads.empty();
  if (out.ok) setMarks(marks);
  if (!closeAfterOwnWrite()) return {};
  return out;
}

base::Error nativeBackend::writeClipboardFiles(const std::vector<std::string>& paths,
                                               const std::vector<clipMark>& marks) {
  // The list's names are UTF-16: a path of other bytes cannot be put on it.
  std::vector<std::string> names;
  for (const std::string& p : paths) {
    if (base::ValidUTF8(p))
      names.push_back(p);
    else
      Logf("这个文件的名字不是 UTF-8,没放上剪贴板:%s", base::ToValidUTF8(p));
  }
  // Names that cannot be used are left out one by one; when none remains, the call fails before
  // touching the clipboard.
  if (names.empty() && !paths.empty()) return base::Error("no file name is UTF-8");
  auto block = hdropBlock(names);
  if (!block) return block.error();
  if (!openClipboardRetry()) return base::Error("clipboard busy");
  clip_.EmptyClipboard();
  if (base::Error err = setData(platform::CF_HDROP, *block)) {
    clip_.CloseClipboard();
    return err;
  }
  const uint8_t copy[4] = {1, 0, 0, 0};  // DROPEFFECT_COPY
  // Asks the program that pastes to copy the files, not move them. It is a hint, so its result is
  // not checked.
  setData(fmt_[fDropEffect], copy);
  setMarks(marks);
  if (!closeAfterOwnWrite()) return kCloseFailed;
  return {};
}

base::Error nativeBackend::writeClipboardText(std::span<const uint8_t> utf8, const std::vector<clipMark>& marks) {
  const base::Bytes units = platform::UnicodeTextBlock(utf8);
  if (!openClipboardRetry()) return base::Error("clipboard busy");
  clip_.EmptyClipboard();
  if (base::Error err = setData(platform::CF_UNICODETEXT, units)) {
    clip_.CloseClipboard();
    return err;
  }
  setMarks(marks);
  if (!closeAfterOwnWrite()) return kCloseFailed;
  return {};
}

nativeBackend& NativeBackend() {
  // Built on the first call, with the formats registered then; later calls share it.
  static nativeBackend b(platform::WinClipboard::System(), base::Clock::Real());
  return b;
}

// ---- the screen-clip fallback's helpers ----

bool nativeBackend::runtimeLockedClipboard(const std::function<void()>& fn) {
  // fn runs with the clipboard open, so it may use the Locked readers but must not open or close
  // it. false means fn did not run.
  if (!openClipboardRetry()) return false;
  fn();
  clip_.CloseClipboard();
  return true;
}

base::Bytes nativeBackend::readClipboardImage() {
  // This opens and closes the clipboard itself, so it stays outside the locked section below. An
  // empty return covers both no image and a busy clipboard.
  PickedImage img = readNativeImage();
  if (img.data && !img.data->empty()) return *img.data;
  base::Bytes out;
  runtimeLockedClipboard([&] {
    PickedImage dib = readDIBLocked();
    if (dib.data) out = *dib.data;
  });
  return out;
}

// Keeps one kind of content, in the order polling uses, so a copy holding both a picture and text
// comes back as the picture.
nativeClip nativeBackend::snapshotClipboard() {
  nativeClip snap;
  if (clip_.IsClipboardFormatAvailable(platform::CF_HDROP)) {
    snap.Paths = readClipboardFiles();
    if (!snap.Paths.empty()) return snap;
  }
  runtimeLockedClipboard([&] {
    PickedImage img = readNativeImageLocked();
    if (!img.data || img.data->empty()) img = readDIBLocked();
    if (img.data && !img.data->empty()) {
      snap.Format = img.format;
      snap.Image = img.data;
      return;
    }
    if (auto t = readTextLocked(); t && !t->empty()) snap.Text = *t;
  });
  return snap;
}

// Nothing is written with marks, and a completed write stores its sequence number, so polling does
// not take the restored content for a new copy. An empty snap empties the clipboard, which removes
// the picture the tool left.
void nativeBackend::restoreClipboard(const nativeClip& snap) {
  if (!snap.Paths.empty()) {
    writeClipboardFiles(snap.Paths, {});
  } else if (snap.Image && !snap.Image->empty()) {
    writeImageNative(*snap.Image, {});
  } else if (!snap.Text.empty()) {
    writeClipboardText(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(snap.Text.data()), snap.Text.size()), {});
  } else if (openClipboardRetry()) {
    clip_.EmptyClipboard();
    closeAfterOwnWrite();
  }
}

}  // namespace tandril
