#pragma once
// The Win32 clipboard and global-memory calls behind an interface of our own, with their
// Windows semantics: one owner at a time (a program's thread that opened it), a busy
// clipboard while another program holds it open, a sequence number that moves on every
// change, registered format numbers, and data by format in global memory blocks.
//
// SharedClipboard is an in-process clipboard with those semantics; every Handle() on it
// is one program. Unless the program sets another (SetSystemClipboard), the system
// clipboard is such a shared clipboard; the X11 form (winclip_x11.h) bridges to the desktop,
// and on Windows the Win32 form (winclip_windows.h) is the system's clipboard itself.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace platform {

using ClipFormat = uint32_t;
// Standard formats (windows.h has them as macros).
#ifndef CF_DIB
inline constexpr ClipFormat CF_TIFF = 6;
inline constexpr ClipFormat CF_DIB = 8;
inline constexpr ClipFormat CF_UNICODETEXT = 13;
inline constexpr ClipFormat CF_HDROP = 15;
inline constexpr ClipFormat CF_DIBV5 = 17;
#endif
// Registered formats are numbered from here.
inline constexpr ClipFormat kFirstRegisteredFormat = 0xC000;

// A global memory block; 0 is no block.
using GlobalHandle = uint64_t;
#ifndef GMEM_MOVEABLE
inline constexpr uint32_t GMEM_MOVEABLE = 2;
#endif

class WinClipboard {
 public:
  virtual ~WinClipboard() = default;

  // The format number of a name (case-insensitive; the same name gives the same number);
  // 0 on failure.
  virtual ClipFormat RegisterClipboardFormatW(std::u16string_view name) = 0;
  virtual uint32_t GetClipboardSequenceNumber() = 0;
  // Works without opening the clipboard.
  virtual bool IsClipboardFormatAvailable(ClipFormat format) = 0;

  // Opens with no owner window: the calling thread of this program holds it until
  // CloseClipboard. Fails while another program or thread holds it open.
  virtual bool OpenClipboard() = 0;
  // Closes even when it fails: false when the caller had not opened it, or when content
  // written during this opening could not be published (a desktop form that lost its
  // connection).
  virtual bool CloseClipboard() = 0;
  // Needs the clipboard open by the caller; drops every format.
  virtual bool EmptyClipboard() = 0;
  // Needs the clipboard open by the caller. The block stays the clipboard's: lock and
  // read it, never free it. 0 when the format is absent.
  virtual GlobalHandle GetClipboardData(ClipFormat format) = 0;
  // Needs the clipboard open by the caller. On success the clipboard owns the block
  // (the handle is returned); on failure (0) it stays the caller's.
  virtual GlobalHandle SetClipboardData(ClipFormat format, GlobalHandle mem) = 0;

  virtual GlobalHandle GlobalAlloc(uint32_t flags, size_t bytes) = 0;
  // Null on failure, and for an empty block.
  virtual uint8_t* GlobalLock(GlobalHandle mem) = 0;
  virtual bool GlobalUnlock(GlobalHandle mem) = 0;
  virtual size_t GlobalSize(GlobalHandle mem) = 0;
  // 0 on success; the handle when it could not be freed.
  virtual GlobalHandle GlobalFree(GlobalHandle mem) = 0;

  // This program's view of the system clipboard.
  static WinClipboard& System();
};

// OpenClipboard, up to `attempts` times; after each failed attempt (the last one too)
// waits `wait` on the clock. True at the first success.
bool OpenClipboardRetry(WinClipboard& clip, base::Clock& clock, int attempts, base::Duration wait);

// A copy of the format's block: empty when the format is absent, its block cannot be
// locked or is empty. Needs the clipboard open.
base::Bytes GetClipboardBytes(WinClipboard& clip, ClipFormat format);

// Puts the bytes under the format in a new moveable block. Needs the clipboard open.
// Errors: "GlobalAlloc failed", "GlobalLock failed", "SetClipboardData(%d) failed"; the
// block is freed on failure.
base::Error SetClipboardBytes(WinClipboard& clip, ClipFormat format, std::span<const uint8_t> data);
// The same for a block of `size` bytes that fill writes in place (not called for 0 bytes):
// the block's handle, now the clipboard's.
base::Result<GlobalHandle> SetClipboardBlock(WinClipboard& clip, ClipFormat format, size_t size,
                                             const std::function<void(uint8_t*)>& fill);

// CF_UNICODETEXT data of UTF-8 text: UTF-16 little-endian with one closing 0 unit; each
// byte that is not part of valid UTF-8 becomes U+FFFD.
base::Bytes UnicodeTextBlock(std::span<const uint8_t> utf8);

// The in-process clipboard shared by several programs (handles).
class SharedClipboard : public std::enable_shared_from_this<SharedClipboard> {
 public:
  static std::shared_ptr<SharedClipboard> Create();

  // A new program on this clipboard. The handle keeps the clipboard alive.
  std::unique_ptr<WinClipboard> Handle();

  // ---- inspection and failure injection (tests) ----
  // Formats on the clipboard in the order they were set, and a format's bytes (read
  // without opening).
  std::vector<ClipFormat> Formats() const;
  std::optional<base::Bytes> Data(ClipFormat format) const;
  // The registered name of a number; empty for standard or unknown numbers.
  std::string FormatName(ClipFormat format) const;
  // Number of OpenClipboard calls, successful or not.
  int OpenCalls() const;
  // Registration fails for every name.
  void FailRegister(bool on);
  // SetClipboardData of this format fails.
  void FailSetData(ClipFormat format, bool on);
  // GlobalAlloc fails / GlobalLock fails.
  void FailAlloc(bool on);
  void FailLock(bool on);
  // Global blocks not yet freed (by their owner or by the clipboard).
  size_t LiveBlocks() const;

 private:
  friend class SharedHandle;
  SharedClipboard() = default;

  struct Block {
    base::Bytes bytes;
    int locks = 0;
  };
  struct Owner {
    uint64_t program = 0;
    std::thread::id thread;
    bool operator==(const Owner&) const = default;
  };

  bool heldBy(uint64_t program) const;  // caller holds mu_
  void dropDataLocked(ClipFormat format);
  // CF_DIB and CF_DIBV5 are each made of the other when only one was set, as the system
  // does; the caller holds mu_.
  GlobalHandle setData(ClipFormat format) const;
  // The set bitmap the format can be made of; null when there is none.
  const base::Bytes* bitmapSource(ClipFormat format) const;
  GlobalHandle synthesizeLocked(ClipFormat format);

  mutable std::mutex mu_;
  uint64_t nextProgram_ = 1;
  GlobalHandle nextHandle_ = 1;
  uint32_t seq_ = 1;
  ClipFormat nextFormat_ = kFirstRegisteredFormat;
  std::map<std::string, ClipFormat> byName_;    // lower-case name
  std::map<ClipFormat, std::string> names_;     // as first registered
  std::map<GlobalHandle, std::shared_ptr<Block>> blocks_;
  std::vector<std::pair<ClipFormat, GlobalHandle>> data_;  // in the order set
  std::map<ClipFormat, GlobalHandle> synth_;                // made of the other bitmap
  std::optional<Owner> owner_;
  int openCalls_ = 0;
  bool failRegister_ = false;
  bool failAlloc_ = false;
  bool failLock_ = false;
  std::set<ClipFormat> failSet_;
};

// The system clipboard itself, for tests that play another program on it.
std::shared_ptr<SharedClipboard> SystemSharedClipboard();

// The desktop's clipboard: the X11 CLIPBOARD selection when $DISPLAY names a display that
// can be opened (winclip_x11.h), otherwise a new program on the in-process clipboard; on
// Windows the Win32 clipboard. Lines about the choice and about refused foreign data go to log.
std::unique_ptr<WinClipboard> NewSystemClipboard(std::function<void(const std::string&)> log = {});
// Makes clip what WinClipboard::System() returns for the rest of the process. Call it
// once at start-up, before anything uses the clipboard; false (and clip is dropped) once
// System() has been used or a clipboard was set already.
bool SetSystemClipboard(std::unique_ptr<WinClipboard> clip);

// The portable clipboard access layer: a second, simpler path that writes an image
// (as PNG) or text.
class PortableClipboard {
 public:
  virtual ~PortableClipboard() = default;
  virtual base::Error Init() = 0;
  virtual base::Error WriteImage(std::span<const uint8_t> png) = 0;
  virtual base::Error WriteText(std::span<const uint8_t> utf8) = 0;

  // The layer on the system clipboard.
  static PortableClipboard& System();
};

// The portable layer on the Win32 calls: an image goes under "PNG", text under
// CF_UNICODETEXT; each write replaces the clipboard's content.
class WinPortableClipboard : public PortableClipboard {
 public:
  WinPortableClipboard(WinClipboard& clip, base::Clock& clock);
  base::Error Init() override;
  base::Error WriteImage(std::span<const uint8_t> png) override;
  base::Error WriteText(std::span<const uint8_t> utf8) override;

 private:
  base::Error replaceWith(ClipFormat format, std::span<const uint8_t> data);

  WinClipboard& clip_;
  base::Clock& clock_;
  std::mutex mu_;
  ClipFormat png_ = 0;
};

}  // namespace platform
