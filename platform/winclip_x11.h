#pragma once
// The clipboard calls on the X11 CLIPBOARD selection, for a desktop where other programs
// copy and paste through X.
//
// Formats and targets: "PNG" and "image/png" are image/png, the JPEG, GIF and WebP names
// their image types, CF_TIFF image/tiff, CF_DIB (or CF_DIBV5 without one; a DIBV5 written
// beside a DIB is not kept) image/bmp, CF_UNICODETEXT
// UTF8_STRING and text/plain;charset=utf-8, CF_HDROP text/uri-list (and, when written,
// x-special/gnome-copied-files); any other registered name is the atom of that name.
//
// The sequence number moves when another client takes the selection or gives it up
// (XFixes), and once for each write of ours. A write makes this client the owner when
// CloseClipboard takes the selection; when it cannot (the connection is lost), the content
// is dropped and CloseClipboard fails, the clipboard closed all the same. An owner: its
// own thread serves the content, large data in INCR steps, for as long as it lives or
// until another client takes the selection. A read converts the selection on that thread
// and gives the owner `readTimeout` for each step; an owner that does not answer in time
// leaves the content unread and the number moves again, so that the next poll tries
// again. Foreign data that is too large or not what its target says is refused with a
// log line and treated as absent; so is each file of a list whose name is not UTF-8 (the
// list's names are UTF-16), the rest of the list read.
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/winclip.h"

namespace platform {

struct X11ClipboardOptions {
  std::string display;                       // empty: $DISPLAY
  base::Clock* clock = nullptr;              // read time-outs; unset: the real clock
  base::Duration readTimeout = std::chrono::seconds(5);  // a busy desktop's owner may pause
  std::function<void(const std::string&)> log;  // unset: lines are dropped
};

// Opens a connection of its own; an error when the display cannot be opened or lacks
// XFixes.
base::Result<std::unique_ptr<WinClipboard>> NewX11Clipboard(X11ClipboardOptions opts = {});

// ---- file lists as text ----

// "file://" URIs of absolute paths, one per line, each ended by CR LF.
std::string FileURIList(const std::vector<std::string>& paths);
// "copy", then one URI per line.
std::string GnomeCopiedFiles(const std::vector<std::string>& paths);
// The local paths of a text/uri-list. Blank lines and "#" comments are skipped; any other
// line that is not a local absolute file URI (host empty or "localhost", percent escapes
// well formed, no NUL) refuses the whole list with the reason.
base::Result<std::vector<std::string>> ParseFileURIList(std::string_view list);
// The local paths of an x-special/gnome-copied-files list: "copy" or "cut" on its first
// line, then URIs read as ParseFileURIList reads them.
base::Result<std::vector<std::string>> ParseGnomeCopiedFiles(std::string_view list);

// ---- what a selection owner answers ----

// The atoms of a TARGETS reply: its 32-bit items; none unless it holds whole ones.
std::vector<uint32_t> TargetAtoms(uint8_t format, std::span<const uint8_t> value);
// The size an owner announces for an INCR transfer: the value's first 32-bit item, 0 when
// it has none.
uint32_t IncrAnnounced(std::span<const uint8_t> value);
// Adds one INCR chunk to what a read of at most cap bytes holds; false, with data as it
// was, when the chunk does not fit.
bool AddIncrChunk(base::Bytes& data, std::span<const uint8_t> chunk, size_t cap);

}  // namespace platform
