#pragma once
// The clipboard back end on the Win32 clipboard calls: change detection by sequence
// number, reading file lists, encoded images, bitmaps and text, and writing received
// content in every representation other programs look for, with marker formats.
// It takes no lock of its own: callers hold clipMu around each operation that reads or
// writes the clipboard's content.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "client/media/imagefmt.h"
#include "platform/winclip.h"

namespace tandril {

// Serialises every read and write of the clipboard's content in the process.
extern std::mutex clipMu;

// A marker format written beside the content.
struct clipMark {
  std::string Name;
  base::Bytes Data;
};

// One poll's result; at most one of Paths, Image and Text is filled.
struct nativeClip {
  std::vector<std::string> Paths;
  std::string Format;                         // of Image
  std::shared_ptr<const base::Bytes> Image;   // encoded image
  std::string Text;                           // UTF-8
  std::vector<std::string> Types;             // marker formats found
};

struct PollResult {
  nativeClip clip;
  bool changed = false;
};

struct ImageWrite {
  std::vector<base::Bytes> payloads;  // encoded images now on the clipboard
  bool ok = false;
};

class clipBackend {
 public:
  virtual ~clipBackend() = default;
  // What is on the clipboard now is never reported.
  virtual void Init() = 0;
  virtual PollResult Poll() = 0;
  virtual PickedImage ReadImage() = 0;
  virtual base::Error WriteFiles(const std::vector<std::string>& paths, const std::vector<clipMark>& marks) = 0;
  virtual ImageWrite WriteImage(std::span<const uint8_t> data, const std::vector<clipMark>& marks) = 0;
  virtual base::Error WriteText(std::span<const uint8_t> utf8, const std::vector<clipMark>& marks) = 0;
  // A number that changes with every change of the clipboard's content; none when the back
  // end cannot tell.
  virtual std::optional<uint32_t> Sequence() { return std::nullopt; }
};

inline constexpr const char* kExcludeFormat = "ExcludeClipboardContentFromMonitorProcessing";

// ---- pure helpers of the clipboard layouts ----

struct DIBBlocks {
  base::Bytes dib;    // 40-byte header + pixels
  base::Bytes dibv5;  // 124-byte header + the same pixels
};
// 32-bit bottom-up BGRA bitmaps of the image; fails outside 1..kMaxDIBSide pixels per side.
base::Result<DIBBlocks> encodeDIB(const Image& img);

// A CF_HDROP block of wide names; a path holding a NUL fails.
base::Result<base::Bytes> hdropBlock(const std::vector<std::string>& paths);
// The names of a CF_HDROP block, in order (wide or 8-bit lists; bounds checked).
std::vector<std::string> hdropNames(std::span<const uint8_t> block);
// CF_UNICODETEXT data up to its first 0 unit, as UTF-8; none when no unit was taken.
std::optional<std::string> unicodeText(std::span<const uint8_t> data);
// The paths whose file-system status can be read, in order.
std::vector<std::string> usablePaths(const std::vector<std::string>& paths);

// The back end on a WinClipboard. The ten formats are registered on construction.
class nativeBackend : public clipBackend {
 public:
  nativeBackend(platform::WinClipboard& clip, base::Clock& clock);

  void Init() override;
  PollResult Poll() override { return pollClipboardNative(); }
  PickedImage ReadImage() override { return readNativeImage(); }
  base::Error WriteFiles(const std::vector<std::string>& paths, const std::vector<clipMark>& marks) override {
    return writeClipboardFiles(paths, marks);
  }
  ImageWrite WriteImage(std::span<const uint8_t> data, const std::vector<clipMark>& marks) override {
    return writeImageNative(data, marks);
  }
  base::Error WriteText(std::span<const uint8_t> utf8, const std::vector<clipMark>& marks) override {
    return writeClipboardText(utf8, marks);
  }
  std::optional<uint32_t> Sequence() override { return clip_.GetClipboardSequenceNumber(); }

  PollResult pollClipboardNative();
  std::vector<std::string> readClipboardFiles();
  PickedImage readNativeImage();
  ImageWrite writeImageNative(std::span<const uint8_t> data, const std::vector<clipMark>& marks);
  base::Error writeClipboardFiles(const std::vector<std::string>& paths, const std::vector<clipMark>& marks);
  base::Error writeClipboardText(std::span<const uint8_t> utf8, const std::vector<clipMark>& marks);

  // ---- the screen-clip fallback's helpers; callers hold clipMu ----
  uint32_t sequenceNumber() { return clip_.GetClipboardSequenceNumber(); }
  // The best encoded image, else the image made of a device-independent bitmap; empty
  // when there is neither (or the clipboard stays busy).
  base::Bytes readClipboardImage();
  // The one representation to put back: the file list, else the encoded image or the
  // bitmap's image, else non-empty text; empty when there is none of them.
  nativeClip snapshotClipboard();
  // Writes the snapshot back without marker formats; an empty one empties the clipboard.
  // Both count as this program's own write.
  void restoreClipboard(const nativeClip& snap);
  // Runs fn with the clipboard open; false (fn not run) when it could not be opened.
  bool runtimeLockedClipboard(const std::function<void()>& fn);

  uint32_t lastSeq() const { return lastSeq_.load(); }
  // Registered numbers, in registration order ("PNG" ... "ExcludeClipboard...").
  const std::array<platform::ClipFormat, 10>& formats() const { return fmt_; }

 private:
  platform::ClipFormat registerFormat(const std::string& name);
  bool openClipboardRetry();
  // False when the write did not reach the clipboard.
  bool closeAfterOwnWrite();
  base::Error setData(platform::ClipFormat f, std::span<const uint8_t> data);
  void setMarks(const std::vector<clipMark>& marks);
  bool pollClipboardChanged(nativeClip& out);  // false: the clipboard stayed busy
  // None: busy. seq: the sequence number while the clipboard was open.
  std::optional<std::vector<std::string>> readFiles(uint32_t* seq = nullptr);
  PickedImage readNativeImageLocked();
  PickedImage readDIBLocked();
  std::optional<std::string> readTextLocked();

  platform::WinClipboard& clip_;
  base::Clock& clock_;
  std::array<platform::ClipFormat, 10> fmt_{};
  std::atomic<uint32_t> lastSeq_{0};
};

// The process's back end on the system clipboard; the first call registers the formats
// (made at start-up, before any other use of the clipboard).
nativeBackend& NativeBackend();

}  // namespace tandril
