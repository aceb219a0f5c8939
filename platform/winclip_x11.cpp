/*
 * Bridges the Win32-style clipboard calls to the X11 CLIPBOARD selection, translating text, file
 * lists and images between Windows formats and X targets. A thread of its own, run(), handles the
 * X events, the reads and the transfers; callers hand it work through post() and call() and wait
 * on channels. What both sides need, such as the sequence number, blocks and caches, is guarded by
 * mu_, while offers and transfers belong to the X thread. Written content becomes visible to the
 * desktop only at CloseClipboard, and foreign content is fetched when asked for, whole or in INCR
 * steps.
 */
#include "platform/winclip_x11.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/chan.h"
#include "base/format.h"
#include "base/utf.h"

namespace platform {

// ---- file lists as text ----

namespace {

// The unreserved URI characters plus the slash, so that path separators stay as they are. Explicit
// ranges keep the locale out of it, and each byte of a non-ASCII character gets escaped.
bool uriKeep(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

std::string fileURI(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (uriKeep(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// prefix must already be lower case, as only s is folded.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// CRLF ends each line, the last one too, as text/uri-list has it.
std::string FileURIList(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += fileURI(p) + "\r\n";
  return out;
}

// Here the line feed goes before each URI and none closes the list, so two files give three lines:
// the verb and one for each file.
std::string GnomeCopiedFiles(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (const std::string& p : paths) out += "\n" + fileURI(p);
  return out;
}

namespace {

// The paths of URI lines; errors number the first line lineNo + 1.
base::Result<std::vector<std::string>> parseURILines(std::string_view list, size_t lineNo) {
  // All or nothing: one bad line fails the whole list, so a caller never gets part of a copy.
  // Blank lines and # lines are passed over but still counted in the line numbers.
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    lineNo++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!startsWithNoCase(line, "file://"))
      return base::Error(base::Sprintf("line %d is not a file URI", lineNo));
    std::string_view rest = line.substr(7);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return base::Error(base::Sprintf("line %d has no path", lineNo));
    const std::string_view host = rest.substr(0, slash);
    // The size test turns the prefix test into an exact match, so "localhost2" is another host.
    if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost")))
      return base::Error(base::Sprintf("line %d names another host", lineNo));
    rest = rest.substr(slash);
    std::string path;
    for (size_t i = 0; i < rest.size(); i++) {
      if (rest[i] != '%') {
        path.push_back(rest[i]);
        continue;
      }
      // Both digits must exist: an escape cut off at the end of the line gives -1 and an error,
      // with no read past the end. "%20" gives 2 * 16 + 0 = 32, a space.
      const int hi = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
      const int lo = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
      if (hi < 0 || lo < 0) return base::Error(base::Sprintf("line %d has a broken escape", lineNo));
      path.push_back(char(hi * 16 + lo));
      i += 2;
    }
    // "%00" would put a 0 into the name, and in a CF_HDROP block a 0 unit ends a name.
    if (path.find('\0') != std::string::npos) return base::Error(base::Sprintf("line %d holds a NUL", lineNo));
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> ParseFileURIList(std::string_view list) { return parseURILines(list, 0); }

base::Result<std::vector<std::string>> ParseGnomeCopiedFiles(std::string_view list) {
  const size_t nl = list.find('\n');
  std::string_view verb = list.substr(0, nl);
  if (!verb.empty() && verb.back() == '\r') verb.remove_suffix(1);
  if (verb != "copy" && verb != "cut") return base::Error("line 1 is neither copy nor cut");
  if (nl == std::string_view::npos) return std::vector<std::string>{};
  return parseURILines(list.substr(nl + 1), 1);
}

// Takes whole 32-bit atoms or nothing: 8 bytes give 2 atoms, 6 bytes give none. The server
// delivers format 32 in the client's byte order, so a plain copy is enough.
std::vector<uint32_t> TargetAtoms(uint8_t format, std::span<const uint8_t> value) {
  std::vector<uint32_t> atoms;
  if (format != 32 || value.empty() || value.size() % 4 != 0) return atoms;  // memcpy takes no null
  atoms.resize(value.size() / 4);
  std::memcpy(atoms.data(), value.data(), value.size());
  return atoms;
}

// A value under 4 bytes announces 0 and so passes the check against the cap; the steps themselves
// are measured again as they arrive.
uint32_t IncrAnnounced(std::span<const uint8_t> value) {
  uint32_t announced = 0;
  if (value.size() >= 4) std::memcpy(&announced, value.data(), 4);
  return announced;
}

bool AddIncrChunk(base::Bytes& data, std::span<const uint8_t> chunk, size_t cap) {
  // Room is reckoned as cap less the smaller of cap and size, so it cannot wrap below zero. With
  // cap 10 and 8 bytes held, 2 are left, and a chunk of 3 is refused with data unchanged.
  if (chunk.size() > cap - std::min(cap, data.size())) return false;
  data.insert(data.end(), chunk.begin(), chunk.end());
  return true;
}

// ---- the X11 clipboard ----

namespace {

constexpr size_t kMaxTargets = 1024;                   // atoms in a target list
// Also the cap for reading an image target, and the amount drainStep deletes from one property
// before giving that property up.
constexpr size_t kMaxImage = size_t(128) << 20;        // the largest payload we send
constexpr size_t kMaxText = size_t(16) << 20;
constexpr size_t kMaxURIList = size_t(1) << 20;
constexpr size_t kMaxOther = size_t(64) << 10;
constexpr size_t kServeChunk = size_t(256) << 10;      // larger data goes in INCR steps
constexpr size_t kMaxTransfers = 32;                   // INCR transfers served at once
// The time without a step after which run() forgets an outgoing transfer or a draining property.
constexpr auto kTransferIdle = std::chrono::seconds(30);
constexpr int kPropPool = 4;                           // properties reads rotate through
constexpr size_t kMaxPropPool = 64;                    // more while older ones drain

// An XFixes selection notice on the wire.
struct fixesSelectionNotify {
  uint8_t response_type;
  uint8_t subtype;
  uint16_t sequence;
  uint32_t window;
  uint32_t owner;
  uint32_t selection;
  uint32_t timestamp;
  uint32_t selection_timestamp;
  uint8_t pad[8];
};
// handle() casts raw 32-byte events to this struct, so its layout has to match the wire exactly.
static_assert(sizeof(fixesSelectionNotify) == 32);

std::string lowerAsciiName(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

using Shared = std::shared_ptr<const base::Bytes>;

Shared shareText(const std::string& s) { return std::make_shared<const base::Bytes>(s.begin(), s.end()); }

// The names of a wide CF_HDROP block (as our writers make it).
std::vector<std::string> hdropPaths(const base::Bytes& b) {
  std::vector<std::string> out;
  // 20 bytes is the DROPFILES header: the first DWORD is the offset of the names, and byte 16 is
  // nonzero when they are wide. Narrow names give an empty list.
  if (b.size() < 20) return out;
  const uint32_t off = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  if (off < 20 || off >= b.size() || b[16] == 0) return out;
  std::u16string name;
  // A 0 unit ends each name and an empty name ends the list. A name the block cuts off before its
  // 0 unit is left out.
  for (size_t i = off; i + 1 < b.size(); i += 2) {
    const char16_t u = char16_t(b[i] | b[i + 1] << 8);
    if (u != 0) {
      name.push_back(u);
      continue;
    }
    if (name.empty()) break;
    out.push_back(base::FromUTF16(name));
    name.clear();
  }
  return out;
}

// Builds what hdropPaths reads: header with offset 20 and the wide flag, each name with its 0
// unit, then one more 0 unit. The single name "/a" takes 20 + 4 + 2 + 2 = 28 bytes.
base::Bytes hdropOf(const std::vector<std::string>& paths) {
  base::Bytes b(20, 0);
  b[0] = 20;
  b[16] = 1;
  for (const std::string& p : paths) {
    for (char16_t u : base::ToUTF16(p)) b.push_back(uint8_t(u)), b.push_back(uint8_t(u >> 8));
    b.push_back(0), b.push_back(0);
  }
  b.push_back(0), b.push_back(0);
  return b;
}

// Stops at the first 0 unit, so whatever follows the terminator in the block does not reach the
// text.
std::string utf16Text(const base::Bytes& b) {
  std::u16string units;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    const char16_t u = char16_t(b[i] | b[i + 1] << 8);
    if (u == 0) break;
    units.push_back(u);
  }
  return base::FromUTF16(units);
}

// Whether data begins as an image of the given target must.
bool looksLike(std::string_view mime, const base::Bytes& d) {
  auto at = [&](size_t off, std::string_view sig) {
    return d.size() >= off + sig.size() && std::memcmp(d.data() + off, sig.data(), sig.size()) == 0;
  };
  if (mime == "image/png") return at(0, "\x89PNG\r\n\x1a\n");
  if (mime == "image/jpeg") return at(0, "\xFF\xD8\xFF");
  if (mime == "image/gif") return at(0, "GIF87a") || at(0, "GIF89a");
  if (mime == "image/webp") return at(0, "RIFF") && at(8, "WEBP");
  // More than 26 bytes are needed, the 14-byte file header and the smallest info header of 12,
  // since readForeign later cuts off the first 14.
  if (mime == "image/bmp") return at(0, "BM") && d.size() > 14 + 12;
  // These signatures contain a 0 byte, so the length is spelled out; a view of the bare literal
  // would end before it.
  if (mime == "image/tiff") return at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4));
  return true;
}

// The X name of a registered format name.
std::string targetName(const std::string& name) {
  // Several Windows names for one kind of image meet in a single MIME target. A name not listed
  // here becomes the X atom name as it stands, case included.
  const std::string l = lowerAsciiName(name);
  if (l == "png" || l == "image/png") return "image/png";
  if (l == "jfif" || l == "jpeg" || l == "image/jpeg") return "image/jpeg";
  if (l == "gif" || l == "image/gif") return "image/gif";
  return name;
}

class X11Clipboard;

}  // namespace

namespace {

struct readResult {
  // Failed is the default, so a plain readResult{} can be the answer wherever a read could not be
  // made.
  enum Outcome { Ok, Refused, TooLarge, TimedOut, Failed } status = Failed;
  base::Bytes data;
  xcb_atom_t type = 0;
  uint8_t format = 0;
};

// One conversion of the selection, run by the X thread.
struct readOp {
  xcb_atom_t target = 0;
  size_t cap = 0;
  // Room for one value plus TryPush lets the X thread deliver an answer without waiting, even when
  // the caller has given up.
  base::Chan<readResult> done{1};
  base::Chan<int> progress{1};
  // Set by a caller that timed out; startRead then skips the operation if it is still queued.
  std::atomic<bool> cancelled{false};
  // X thread only:
  xcb_atom_t prop = 0;
  bool incr = false;
  readResult r;
};

// A property of ours that a read gave up while its owner may still send into it: each
// value that comes is deleted until the owner's closing empty step, and only then is the
// property read into again.
struct drain {
  xcb_atom_t prop = 0;
  size_t bytes = 0;
  std::chrono::steady_clock::time_point active;
};

// A target we serve: head (a file header of a few bytes), then data, which the content
// we own shares.
struct offer {
  xcb_atom_t target;
  xcb_atom_t type;
  Shared data;
  base::Bytes head;

  size_t size() const { return head.size() + data->size(); }
  // Bytes [off, off + n), from data itself where they lie within it.
  const uint8_t* piece(size_t off, size_t n, base::Bytes& scratch) const {
    // With a 14-byte head, off 0 and n 100 put 14 head bytes and 86 data bytes into scratch, while
    // off 50 points at data + 36 without a copy. off + n must not exceed size(), and the pointer
    // is good only as long as scratch and data are.
    if (off >= head.size()) return data->data() + (off - head.size());
    const size_t inHead = std::min(n, head.size() - off);
    scratch.assign(head.begin() + long(off), head.begin() + long(off + inHead));
    scratch.insert(scratch.end(), data->begin(), data->begin() + long(n - inHead));
    return scratch.data();
  }
};

// One INCR transfer we serve.
struct transfer {
  xcb_window_t requestor = 0;
  xcb_atom_t prop = 0;
  // A copy of the offer. Its shared data keeps the bytes alive when the clipboard gets new content
  // in the middle of the transfer.
  offer what;
  size_t offset = 0;
  bool finished = false;  // the closing empty chunk was written
  std::chrono::steady_clock::time_point active;
};

// One program's clipboard on an X display; open() has to succeed before the other calls are used.
// The X thread takes mu_ itself, in sawChange and intern for instance, so no method may wait for
// that thread while holding mu_, or the two would block each other.
class X11Clipboard final : public WinClipboard {
 public:
  X11Clipboard(X11ClipboardOptions opts) : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : base::Clock::Real()) {}
  ~X11Clipboard() override { shutdown(); }

  base::Error open();

  // ---- WinClipboard ----
  ClipFormat RegisterClipboardFormatW(std::u16string_view name) override;
  uint32_t GetClipboardSequenceNumber() override;
  bool IsClipboardFormatAvailable(ClipFormat format) override;
  bool OpenClipboard() override;
  bool CloseClipboard() override;
  bool EmptyClipboard() override;
  GlobalHandle GetClipboardData(ClipFormat format) override;
  GlobalHandle SetClipboardData(ClipFormat format, GlobalHandle mem) override;
  GlobalHandle GlobalAlloc(uint32_t flags, size_t bytes) override;
  uint8_t* GlobalLock(GlobalHandle mem) override;
  bool GlobalUnlock(GlobalHandle mem) override;
  size_t GlobalSize(GlobalHandle mem) override;
  GlobalHandle GlobalFree(GlobalHandle mem) override;

 private:
  struct Block {
    base::Bytes bytes;
    int locks = 0;
  };

  void log(const std::string& line) {
    if (opts_.log) opts_.log(line);
  }
  void shutdown();
  xcb_atom_t intern(const std::string& name);
  // Runs fn on the X thread; false when the thread has ended.
  bool post(std::function<void()> fn);
  // Runs fn on the X thread and waits for it.
  bool call(std::function<void()> fn);
  void wake();

  // What a format is read from, in order of preference; empty: not on this desktop.
  std::vector<xcb_atom_t> sources(ClipFormat format);
  std::string formatName(ClipFormat format);
  size_t capOf(xcb_atom_t target);
  // The foreign owner's targets for the current number; none when unknown (no answer).
  std::optional<std::vector<xcb_atom_t>> targets();
  readResult fetch(xcb_atom_t target, size_t cap);
  // Marks the current content unread: the number moves at the next look.
  void markStale(const std::string& why);
  std::optional<base::Bytes> readForeign(ClipFormat format);
  std::vector<offer> offersOf(const std::vector<std::pair<ClipFormat, Shared>>& content);
  GlobalHandle newBlockLocked(base::Bytes bytes);
  bool heldByMe() const { return openBy_ && *openBy_ == std::this_thread::get_id(); }

  // ---- X thread ----
  void run();
  void handle(xcb_generic_event_t* ev);
  void onRequest(const xcb_selection_request_event_t& ev);
  void onNotify(const xcb_selection_notify_event_t& ev);
  void onProperty(const xcb_property_notify_event_t& ev);
  void onFixes(const fixesSelectionNotify& ev);
  void startRead();
  void finishRead(readResult::Outcome st);
  // A property for the next read: one that no transfer still uses.
  xcb_atom_t freeProp();
  // The active read ends unfinished; what its owner still sends is drained.
  void abandonRead(readResult::Outcome st);
  void drainStep(xcb_atom_t prop);
  // Reads our property: the value, or none when larger than cap (the property is deleted);
  // Failed when the server gives no reply.
  std::optional<readResult> getProp(xcb_atom_t prop, size_t cap);
  void serveChunk(transfer& t);
  xcb_window_t currentOwner();
  void sawChange();

  X11ClipboardOptions opts_;
  base::Clock& clock_;

  Display* dpy_ = nullptr;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0;
  uint8_t fixesEvent_ = 0;
  size_t maxReq_ = 0;
  // Read and write end of the pipe that gets run() out of poll.
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Set when the connection is lost or the X thread ends; post() and intern() then refuse new
  // work.
  std::atomic<bool> dead_{false};

  // Fixed atoms.
  xcb_atom_t CLIPBOARD = 0, TARGETS = 0, TIMESTAMP = 0, INCR = 0, MULTIPLE = 0, UTF8_STRING = 0, TEXT_UTF8 = 0,
             URI_LIST = 0, GNOME_FILES = 0, IMAGE_PNG = 0, IMAGE_BMP = 0, IMAGE_TIFF = 0, ATOM = 0, INTEGER = 0;

  std::mutex qmu_;
  std::deque<std::function<void()>> tasks_;

  // State shared with callers, under mu_.
  mutable std::mutex mu_;
  uint32_t seq_ = 1;
  ClipFormat nextFormat_ = kFirstRegisteredFormat;
  std::map<std::string, ClipFormat> byName_;  // lower-case
  std::map<ClipFormat, std::string> names_;
  std::map<std::string, xcb_atom_t> atoms_;
  std::map<GlobalHandle, std::shared_ptr<Block>> blocks_;
  GlobalHandle nextHandle_ = 1;
  std::optional<std::thread::id> openBy_;
  // Set by EmptyClipboard or SetClipboardData and cleared at the close. An opening that only reads
  // leaves it false, so CloseClipboard does not take the selection from its owner.
  bool writing_ = false;
  std::vector<std::pair<ClipFormat, GlobalHandle>> pending_;
  std::map<ClipFormat, GlobalHandle> readBlocks_;  // read during this opening
  std::optional<std::vector<std::pair<ClipFormat, Shared>>> own_;  // while we own the selection
  // The sequence number that targets_, unanswered_ and refused_ belong to. Once seq_ differs,
  // targets() clears all three.
  uint32_t cacheSeq_ = 0;
  std::optional<std::vector<xcb_atom_t>> targets_;
  bool unanswered_ = false;  // the owner did not answer for this number
  std::set<xcb_atom_t> refused_;  // targets refused for this number
  bool stale_ = false;
  bool loggedHang_ = false;

  // X thread only.
  std::deque<std::shared_ptr<readOp>> reads_;
  std::shared_ptr<readOp> active_;
  std::vector<xcb_atom_t> props_;
  size_t nextProp_ = 0;
  int propNames_ = kPropPool;
  std::vector<drain> draining_;
  std::vector<offer> offers_;
  bool owning_ = false;
  // Server time at which we took the selection, learned from the XFixes notice of our own claim
  // and served as TIMESTAMP.
  uint32_t ownTime_ = 0;
  std::vector<transfer> transfers_;
};

// ---- set-up ----

base::Error X11Clipboard::open() {
  dpy_ = XOpenDisplay(opts_.display.empty() ? nullptr : opts_.display.c_str());
  if (dpy_ == nullptr) return base::Error("cannot open the X display");
  // XFixes is used through Xlib while events are read with xcb; xcb therefore has to own the event
  // queue, or its poll calls would not see them.
  XSetEventQueueOwner(dpy_, XCBOwnsEventQueue);
  c_ = XGetXCBConnection(dpy_);
  int fixesEvent = 0, fixesError = 0, major = 5, minor = 0;
  if (!XFixesQueryExtension(dpy_, &fixesEvent, &fixesError) || !XFixesQueryVersion(dpy_, &major, &minor))
    return base::Error("the X display lacks XFixes");
  fixesEvent_ = uint8_t(fixesEvent);

  const xcb_setup_t* setup = xcb_get_setup(c_);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  win_ = xcb_generate_id(c_);
  // INCR steps are announced by property changes on the window that asked for the data, so our
  // window must select them.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  // The server states the limit in units of 4 bytes.
  maxReq_ = size_t(xcb_get_maximum_request_length(c_)) * 4;

  CLIPBOARD = intern("CLIPBOARD");
  TARGETS = intern("TARGETS");
  TIMESTAMP = intern("TIMESTAMP");
  INCR = intern("INCR");
  MULTIPLE = intern("MULTIPLE");
  UTF8_STRING = intern("UTF8_STRING");
  TEXT_UTF8 = intern("text/plain;charset=utf-8");
  URI_LIST = intern("text/uri-list");
  GNOME_FILES = intern("x-special/gnome-copied-files");
  IMAGE_PNG = intern("image/png");
  IMAGE_BMP = intern("image/bmp");
  IMAGE_TIFF = intern("image/tiff");
  ATOM = XCB_ATOM_ATOM;
  INTEGER = XCB_ATOM_INTEGER;
  for (int i = 0; i < kPropPool; i++) props_.push_back(intern(base::Sprintf("TANDRIL_CLIP_%d", i)));
  if (CLIPBOARD == 0) return base::Error("the X display does not answer");

  // Asks for a notice when a client takes the selection and when the owner's window or connection
  // goes away. Each of these arrives in onFixes.
  XFixesSelectSelectionInput(dpy_, win_, CLIPBOARD,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(dpy_);
  // Both ends are non-blocking: a full pipe must not hold up a caller in wake(), and run() reads
  // until nothing is left.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error("pipe failed");
  // Started last, when the window, the atoms and the pipe it uses are all in place.
  thread_ = std::thread([this] { run(); });
  return {};
}

// The thread is joined before the display is closed, because it uses the connection until it
// returns. After an open() that failed half-way there may be no thread, display or pipe, and each
// is tested for.
void X11Clipboard::shutdown() {
  if (thread_.joinable()) {
    stop_ = true;
    wake();
    thread_.join();
  }
  // Xlib ends the process on any call into a lost connection: such a display is left.
  if (dpy_ != nullptr && !xcb_connection_has_error(c_)) XCloseDisplay(dpy_);
  dpy_ = nullptr;
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

xcb_atom_t X11Clipboard::intern(const std::string& name) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
  }
  if (name.empty() || name.size() > 255 || dead_) return 0;
  // mu_ is not held during this round trip. Two threads may ask for the same name at once, and the
  // server gives both the same atom.
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.data()), nullptr);
  wake();  // events read meanwhile wait in the queue
  if (r == nullptr) return 0;
  const xcb_atom_t a = r->atom;
  std::free(r);
  std::lock_guard<std::mutex> l(mu_);
  atoms_[name] = a;
  return a;
}

void X11Clipboard::wake() {
  if (wake_[1] >= 0) {
    const char b = 1;
    // A write that fails on a full pipe loses nothing, as the bytes already in it wake the thread.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  }
}

bool X11Clipboard::post(std::function<void()> fn) {
  if (dead_ || !thread_.joinable()) return false;
  {
    std::lock_guard<std::mutex> l(qmu_);
    tasks_.push_back(std::move(fn));
  }
  // Comes after the push, so that the woken thread finds the task in the queue.
  wake();
  return true;
}

bool X11Clipboard::call(std::function<void()> fn) {
  // After 10 seconds the caller may be gone while the task still runs, so done is shared, and
  // whatever fn writes to must be shared too and not sit on the caller's stack. Calling this on
  // the X thread itself would make it wait for its own queue.
  auto done = std::make_shared<base::Chan<int>>(1);
  if (!post([fn = std::move(fn), done] {
        fn();
        done->TryPush(1);
      }))
    return false;
  // The X thread answers at once unless the server is gone.
  return done->PopFor(std::chrono::seconds(10)).has_value();
}

// ---- formats ----

ClipFormat X11Clipboard::RegisterClipboardFormatW(std::u16string_view name) {
  // Numbers are local to this object. The matching X atom is looked up by name later, so
  // registering sends nothing to the server.
  if (name.empty() || name.size() > 255) return 0;
  const std::string utf8 = base::FromUTF16(name);
  const std::string key = lowerAsciiName(utf8);
  std::lock_guard<std::mutex> l(mu_);
  auto it = byName_.find(key);
  if (it != byName_.end()) return it->second;
  if (nextFormat_ == 0) return 0;
  const ClipFormat f = nextFormat_;
  nextFormat_ = f == 0xFFFF ? 0 : f + 1;
  byName_[key] = f;
  names_[f] = utf8;
  return f;
}

std::string X11Clipboard::formatName(ClipFormat format) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = names_.find(format);
  return it == names_.end() ? std::string() : it->second;
}

// readForeign tries these in the order given. A standard format without a case here has no
// registered name either, and so ends with an empty list.
std::vector<xcb_atom_t> X11Clipboard::sources(ClipFormat format) {
  switch (format) {
    case CF_UNICODETEXT: return {UTF8_STRING, TEXT_UTF8};
    case CF_HDROP: return {URI_LIST, GNOME_FILES};
    case CF_DIB: return {IMAGE_BMP};
    case CF_TIFF: return {IMAGE_TIFF};
    default: break;
  }
  const std::string name = formatName(format);
  if (name.empty()) return {};
  const xcb_atom_t a = intern(targetName(name));
  if (a == 0) return {};
  return {a};
}

size_t X11Clipboard::capOf(xcb_atom_t target) {
  if (target == UTF8_STRING || target == TEXT_UTF8) return kMaxText;
  if (target == URI_LIST || target == GNOME_FILES) return kMaxURIList;
  if (target == TARGETS) return kMaxTargets * 4;
  std::lock_guard<std::mutex> l(mu_);
  // Image targets are known by the name behind the atom, so a format a caller registered as
  // "image/..." gets the image cap as well. Other unknown targets get 64 KiB.
  for (const auto& [name, a] : atoms_)
    if (a == target && name.rfind("image/", 0) == 0) return kMaxImage;
  return kMaxOther;
}

// ---- the sequence number ----

uint32_t X11Clipboard::GetClipboardSequenceNumber() {
  // A round trip first, so that every notice the server sent before now is counted.
  call([this] {
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    std::free(r);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      handle(ev);
      std::free(ev);
    }
  });
  std::lock_guard<std::mutex> l(mu_);
  // Turns reads that timed out into one step of the number, so that a caller watching it comes
  // back and reads again.
  if (stale_) {
    stale_ = false;
    seq_++;
  }
  return seq_;
}

// Runs on the X thread when another client takes the selection or its owner goes away. own_ no
// longer describes the clipboard then, and a new owner that hangs may be logged again.
void X11Clipboard::sawChange() {
  std::lock_guard<std::mutex> l(mu_);
  seq_++;
  own_.reset();
  loggedHang_ = false;
}

void X11Clipboard::markStale(const std::string& why) {
  bool first;
  {
    std::lock_guard<std::mutex> l(mu_);
    unanswered_ = true;
    stale_ = true;
    // The flag is reset when the content changes, not when the number moves because of stale_, so
    // an owner that keeps hanging is logged once.
    first = !loggedHang_;
    loggedHang_ = true;
  }
  if (first) log(why);
}

// ---- reading ----

readResult X11Clipboard::fetch(xcb_atom_t target, size_t cap) {
  // Shared because this function can return on a timeout while the X thread still holds the
  // operation.
  auto op = std::make_shared<readOp>();
  op->target = target;
  op->cap = cap;
  if (!post([this, op] {
        reads_.push_back(op);
        startRead();
      }))
    return {};
  // Limits the silence and not the whole read: each progress signal restarts it, so a long INCR
  // transfer may last many times readTimeout while steps keep coming.
  base::Timer timer(clock_, opts_.readTimeout);
  for (;;) {
    std::optional<readResult> got;
    bool progressed = false, expired = false;
    base::Select()
        .Recv(op->done, [&](std::optional<readResult> r) { got = r ? std::move(*r) : readResult{}; })
        .Recv(op->progress, [&](std::optional<int>) { progressed = true; })
        .Recv(timer.C(), [&](std::optional<base::TimePoint>) { expired = true; })
        .Wait();
    if (got) return std::move(*got);
    if (progressed) {
      timer.Reset(opts_.readTimeout);
      continue;
    }
    if (expired) {
      // The flag covers an operation still waiting in reads_, the posted task one that is already
      // active. If the read has finished meanwhile, active_ is no longer op and nothing is
      // abandoned.
      op->cancelled = true;
      post([this, op] {
        if (active_ == op) abandonRead(readResult::TimedOut);
      });
      readResult r;
      r.status = readResult::TimedOut;
      return r;
    }
  }
}

std::optional<std::vector<xcb_atom_t>> X11Clipboard::targets() {
  uint32_t seq;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A missing answer is remembered like a list, so an owner that hangs costs one timeout per
    // number and not one per format asked for.
    if (cacheSeq_ == seq_ && (targets_ || unanswered_)) return targets_;
    if (cacheSeq_ != seq_) {
      cacheSeq_ = seq_;
      targets_.reset();
      unanswered_ = false;
      refused_.clear();
    }
    seq = seq_;
  }
  readResult r = fetch(TARGETS, kMaxTargets * 4);
  // Stays unset only after a timeout, which means unknown. A refusal, a failure or an over-long
  // list gives an empty list, which is cached as nothing offered.
  std::optional<std::vector<xcb_atom_t>> list;
  if (r.status == readResult::TimedOut) {
    markStale("剪贴板的主人没有回话,这次的内容下次再读");
  } else if (r.status == readResult::TooLarge) {
    log(base::Sprintf("剪贴板的格式列表太长(超过 %d 个),不读", kMaxTargets));
    list.emplace();
  } else if (r.status == readResult::Ok) {
    list = TargetAtoms(r.format, r.data);
  } else {
    list.emplace();  // no owner, or nothing offered
  }
  std::lock_guard<std::mutex> l(mu_);
  // If another thread began a cache for a newer number during the fetch, this answer is not
  // stored. If only seq_ moved, it is stored under the old number and dropped at the next call.
  if (cacheSeq_ == seq) targets_ = list;
  return list;
}

bool X11Clipboard::IsClipboardFormatAvailable(ClipFormat format) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Our own content is compared by format without asking the server. For foreign content one
    // matching target in the owner's list is enough; the data itself is not read here.
    if (own_)
      return std::any_of(own_->begin(), own_->end(), [&](const auto& d) { return d.first == format; });
  }
  const std::vector<xcb_atom_t> want = sources(format);
  if (want.empty()) return false;
  auto list = targets();
  if (!list) return false;
  for (xcb_atom_t a : want)
    if (std::find(list->begin(), list->end(), a) != list->end()) return true;
  return false;
}

std::optional<base::Bytes> X11Clipboard::readForeign(ClipFormat format) {
  // Works through the sources until one gives usable data. A timeout ends the whole attempt
  // instead, as the remaining sources would be asked of the same silent owner.
  auto list = targets();
  if (!list) return std::nullopt;
  for (xcb_atom_t target : sources(format)) {
    if (std::find(list->begin(), list->end(), target) == list->end()) continue;
    std::string name;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (unanswered_) return std::nullopt;
      if (refused_.count(target)) continue;
      for (const auto& [n, a] : atoms_)
        if (a == target) name = n;
    }
    // Remembers the target until the number moves, so that data we do not accept is not
    // transferred and logged again at each read.
    auto refuse = [&](const std::string& line) {
      log(line);
      std::lock_guard<std::mutex> l(mu_);
      refused_.insert(target);
    };
    readResult r = fetch(target, capOf(target));
    if (r.status == readResult::TimedOut) {
      markStale("剪贴板的主人没有回话,这次的内容下次再读");
      return std::nullopt;
    }
    if (r.status == readResult::TooLarge) {
      refuse(base::Sprintf("剪贴板里的 %s 太大,不读", name));
      continue;
    }
    if (r.status != readResult::Ok) continue;
    if (target == UTF8_STRING || target == TEXT_UTF8) return UnicodeTextBlock(r.data);
    if (target == URI_LIST || target == GNOME_FILES) {
      const std::string_view text(reinterpret_cast<const char*>(r.data.data()), r.data.size());
      auto paths = target == URI_LIST ? ParseFileURIList(text) : ParseGnomeCopiedFiles(text);
      if (!paths) {
        refuse("剪贴板里的文件列表不收:" + paths.error().Text());
        continue;
      }
      // The list's names are UTF-16: a name of other bytes cannot be one of them.
      std::erase_if(*paths, [&](const std::string& p) {
        if (base::ValidUTF8(p)) return false;
        log("剪贴板的文件列表里这个文件的名字不是 UTF-8,不收:" + fileURI(p));
        return true;
      });
      // When no name is left this is still a block, 22 bytes with an empty list, and not an absent
      // format.
      return hdropOf(*paths);
    }
    if (!looksLike(name, r.data)) {
      refuse(base::Sprintf("剪贴板里的 %s 不是这种图片,不收(%d 字节)", name, r.data.size()));
      continue;
    }
    // looksLike has made sure of more than 26 bytes, so there is a header left after the 14 bytes
    // of the file header.
    if (target == IMAGE_BMP) return base::Bytes(r.data.begin() + 14, r.data.end());
    return std::move(r.data);
  }
  return std::nullopt;
}

// ---- the Win32 calls ----

bool X11Clipboard::OpenClipboard() {
  // Guards against other threads using this object only. X has no lock on a selection, so another
  // client can replace the content while it is open here.
  std::lock_guard<std::mutex> l(mu_);
  if (openBy_ && *openBy_ != std::this_thread::get_id()) return false;
  openBy_ = std::this_thread::get_id();
  return true;
}

bool X11Clipboard::EmptyClipboard() {
  std::lock_guard<std::mutex> l(mu_);
  if (!heldByMe()) return false;
  // The desktop sees nothing yet: only blocks set earlier in this opening are dropped. Closing
  // right afterwards publishes empty content, and the sequence number moves then.
  for (const auto& [f, h] : pending_) blocks_.erase(h);
  pending_.clear();
  writing_ = true;
  return true;
}

GlobalHandle X11Clipboard::SetClipboardData(ClipFormat format, GlobalHandle mem) {
  std::lock_guard<std::mutex> l(mu_);
  if (!heldByMe() || format == 0 || mem == 0 || !blocks_.count(mem)) return 0;
  writing_ = true;  // without EmptyClipboard the write starts from nothing as well
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->first != format) continue;
    blocks_.erase(it->second);
    pending_.erase(it);
    break;
  }
  // From here the block is the clipboard's, and GlobalFree refuses it until the close takes its
  // bytes.
  pending_.emplace_back(format, mem);
  return mem;
}

std::vector<offer> X11Clipboard::offersOf(const std::vector<std::pair<ClipFormat, Shared>>& content) {
  std::vector<offer> out;
  auto add = [&](xcb_atom_t target, xcb_atom_t type, Shared data, base::Bytes head = {}) {
    if (target == 0) return;
    // The first offer for a target wins, so the order of setting decides when two formats share
    // one, such as "PNG" and "image/png".
    for (const offer& o : out)
      if (o.target == target) return;
    out.push_back({target, type, std::move(data), std::move(head)});
  };
  for (const auto& [f, data] : content) {
    switch (f) {
      case CF_UNICODETEXT: {
        // Converted once; both text targets share the same bytes.
        Shared text = shareText(utf16Text(*data));
        add(UTF8_STRING, UTF8_STRING, text);
        add(TEXT_UTF8, TEXT_UTF8, text);
        break;
      }
      case CF_HDROP: {
        const std::vector<std::string> paths = hdropPaths(*data);
        add(URI_LIST, URI_LIST, shareText(FileURIList(paths)));
        add(GNOME_FILES, GNOME_FILES, shareText(GnomeCopiedFiles(paths)));
        break;
      }
      case CF_DIB:
      case CF_DIBV5: {
        // A BMP file is the bitmap behind a file header: served as such, not copied.
        base::Bytes file(14, 0);
        // The size field counts the file header too, 14 + 1000 = 1014 for a 1000-byte bitmap, and
        // is held at the 32-bit maximum when the sum would not fit.
        const uint32_t size = uint32_t(std::min<size_t>(14 + data->size(), UINT32_MAX));
        uint32_t pixels = 14;
        if (data->size() >= 4) pixels += uint32_t((*data)[0]) | uint32_t((*data)[1]) << 8;
        file[0] = 'B', file[1] = 'M';
        for (int i = 0; i < 4; i++) file[2 + i] = uint8_t(size >> (8 * i)), file[10 + i] = uint8_t(pixels >> (8 * i));
        add(IMAGE_BMP, IMAGE_BMP, data, std::move(file));
        break;
      }
      case CF_TIFF: add(IMAGE_TIFF, IMAGE_TIFF, data); break;
      default: {
        const std::string name = formatName(f);
        // A format without a registered name has no target to offer. It stays in own_ and can be
        // read back through this object only.
        if (name.empty()) break;
        const xcb_atom_t a = intern(targetName(name));
        add(a, a, data);
      }
    }
  }
  return out;
}

// Runs in three steps: take the pending blocks under mu_, publish on the X thread without it,
// record the outcome under mu_ again. openBy_ stays set until the end, so no other thread can open
// in between.
bool X11Clipboard::CloseClipboard() {
  std::vector<std::pair<ClipFormat, Shared>> content;
  bool publish = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!heldByMe()) return false;
    // Blocks handed out by GetClipboardData end with the opening, and pointers into them with it.
    for (const auto& [f, h] : readBlocks_) blocks_.erase(h);
    readBlocks_.clear();
    if (writing_) {
      publish = true;
      // Both bitmaps are image/bmp: a DIBV5 beside a DIB is never offered, so not kept.
      const bool hasDIB = std::any_of(pending_.begin(), pending_.end(), [](const auto& d) { return d.first == CF_DIB; });
      for (const auto& [f, h] : pending_) {
        auto it = blocks_.find(h);
        if (it == blocks_.end()) continue;
        if (!(f == CF_DIBV5 && hasDIB))
          content.emplace_back(f, std::make_shared<const base::Bytes>(std::move(it->second->bytes)));
        blocks_.erase(it);
      }
      pending_.clear();
      writing_ = false;
    }
  }
  bool ok = true;
  if (publish) {
    auto offers = std::make_shared<std::vector<offer>>(offersOf(content));
    auto owned = std::make_shared<std::atomic<bool>>(false);
    call([this, offers, owned] {
      offers_ = std::move(*offers);
      // The claim itself brings no answer, so the owner is read back to learn whether it worked.
      // offers_ is set before it, so that a request arriving right after the claim finds the new
      // content.
      xcb_set_selection_owner(c_, win_, CLIPBOARD, XCB_CURRENT_TIME);
      owning_ = currentOwner() == win_;
      *owned = owning_;
    });
    std::lock_guard<std::mutex> l(mu_);
    // Counted here even if the claim failed. onFixes does not count the notice of our own claim,
    // so one write is one step.
    seq_++;
    if (*owned) own_ = std::move(content);
    else own_.reset();
    loggedHang_ = false;
    if (!*owned) log("没能拿到桌面剪贴板,内容没放上去");
    ok = *owned;
  }
  std::lock_guard<std::mutex> l(mu_);
  openBy_.reset();
  return ok;
}

GlobalHandle X11Clipboard::newBlockLocked(base::Bytes bytes) {
  auto b = std::make_shared<Block>();
  b->bytes = std::move(bytes);
  const GlobalHandle h = nextHandle_++;
  blocks_[h] = std::move(b);
  return h;
}

GlobalHandle X11Clipboard::GetClipboardData(ClipFormat format) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!heldByMe()) return 0;
    // A second read in the same opening gets the same handle and bytes, even if the owner has
    // changed in between.
    auto it = readBlocks_.find(format);
    if (it != readBlocks_.end()) return it->second;
    if (own_) {
      for (const auto& [f, data] : *own_) {
        if (f != format) continue;
        // A copy, because own_ shares its bytes with the offers being served and the caller may
        // write into a locked block.
        const GlobalHandle h = newBlockLocked(*data);
        readBlocks_[format] = h;
        return h;
      }
      // While the selection is ours a format we did not set is absent; a request to the owner
      // would only come back to us.
      return 0;
    }
  }
  // mu_ is not held here, since the read can wait for a foreign owner and the X thread needs the
  // mutex meanwhile.
  std::optional<base::Bytes> data = readForeign(format);
  if (!data || data->empty()) return 0;
  std::lock_guard<std::mutex> l(mu_);
  const GlobalHandle h = newBlockLocked(std::move(*data));
  readBlocks_[format] = h;
  return h;
}

GlobalHandle X11Clipboard::GlobalAlloc(uint32_t, size_t bytes) {
  std::lock_guard<std::mutex> l(mu_);
  return newBlockLocked(base::Bytes(bytes));
}

uint8_t* X11Clipboard::GlobalLock(GlobalHandle mem) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = blocks_.find(mem);
  if (it == blocks_.end() || it->second->bytes.empty()) return nullptr;
  it->second->locks++;
  return it->second->bytes.data();
}

bool X11Clipboard::GlobalUnlock(GlobalHandle mem) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = blocks_.find(mem);
  if (it == blocks_.end() || it->second->locks == 0) return false;
  return --it->second->locks > 0;
}

size_t X11Clipboard::GlobalSize(GlobalHandle mem) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = blocks_.find(mem);
  return it == blocks_.end() ? 0 : it->second->bytes.size();
}

GlobalHandle X11Clipboard::GlobalFree(GlobalHandle mem) {
  std::lock_guard<std::mutex> l(mu_);
  // Covers blocks set in this opening and blocks handed out by a read. CloseClipboard erases both
  // kinds, so the caller must not.
  const bool clipboards = std::any_of(pending_.begin(), pending_.end(), [&](const auto& d) { return d.second == mem; }) ||
                          std::any_of(readBlocks_.begin(), readBlocks_.end(), [&](const auto& d) { return d.second == mem; });
  if (clipboards || !blocks_.erase(mem)) return mem;
  return 0;
}

// ---- the X thread ----

void X11Clipboard::run() {
  pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // Tasks and events are worked off before poll, because xcb may already have taken events from
  // the socket into its own queue, where poll cannot see them.
  while (!stop_) {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> l(qmu_);
        if (tasks_.empty()) break;
        // Taken out under the lock but run without it, so that callers can queue more work while
        // it runs.
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      handle(ev);
      std::free(ev);
    }
    if (xcb_connection_has_error(c_)) {
      dead_ = true;
      log("桌面剪贴板的连接断了");
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // A requestor that stops deleting its property would otherwise keep one of the 32 transfer
    // places. The one-second limit on poll makes this check run on a quiet connection too.
    std::erase_if(transfers_, [&](const transfer& t) { return now - t.active > kTransferIdle; });
    // An owner that stopped half-way: the property is used again.
    std::erase_if(draining_, [&](const drain& d) { return now - d.active > kTransferIdle; });
    // Requests wait in xcb's buffer until flushed; sleeping without this could leave the other
    // side waiting for an answer.
    xcb_flush(c_);
    ::poll(fds, 2, 1000);
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }
  // Callers waiting on a read get their answer now.
  if (active_) active_->done.TryPush(readResult{});
  for (auto& op : reads_) op->done.TryPush(readResult{});
  reads_.clear();
  active_.reset();
  dead_ = true;
  std::deque<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> l(qmu_);
    left.swap(tasks_);
  }
  // Leftover tasks still run, so that callers in call() get their signal instead of waiting out
  // the 10 seconds. dead_ is already set, which turns later posts away.
  for (auto& task : left) task();
}

void X11Clipboard::handle(xcb_generic_event_t* ev) {
  // The top bit marks events another client sent with SendEvent, as selection answers are. Masking
  // it brings both kinds to the same case.
  const uint8_t type = ev->response_type & 0x7F;
  if (type == 0) return;  // an error, such as a requestor window that went away
  if (type == fixesEvent_) return onFixes(*reinterpret_cast<fixesSelectionNotify*>(ev));
  switch (type) {
    case XCB_SELECTION_REQUEST: onRequest(*reinterpret_cast<xcb_selection_request_event_t*>(ev)); break;
    case XCB_SELECTION_NOTIFY: onNotify(*reinterpret_cast<xcb_selection_notify_event_t*>(ev)); break;
    case XCB_PROPERTY_NOTIFY: onProperty(*reinterpret_cast<xcb_property_notify_event_t*>(ev)); break;
    case XCB_SELECTION_CLEAR: {
      const auto& e = *reinterpret_cast<xcb_selection_clear_event_t*>(ev);
      if (e.selection == CLIPBOARD && e.owner == win_) {
        // Only stops the serving. The change itself is counted in onFixes, so it is not counted
        // twice.
        owning_ = false;
        offers_.clear();
      }
      break;
    }
    default: break;
  }
}

xcb_window_t X11Clipboard::currentOwner() {
  xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, CLIPBOARD), nullptr);
  // 0 stands both for no owner and for no reply; neither equals win_, so both read as not ours.
  if (r == nullptr) return 0;
  const xcb_window_t w = r->owner;
  std::free(r);
  return w;
}

void X11Clipboard::onFixes(const fixesSelectionNotify& ev) {
  if (ev.selection != CLIPBOARD) return;
  if (ev.owner == win_) {
    ownTime_ = ev.selection_timestamp;
    return;  // our own write, counted when it was made
  }
  // A notice older than our latest write of ours arrives after it: we still own.
  if (owning_ && currentOwner() == win_) return;
  owning_ = false;
  offers_.clear();
  sawChange();
}

// The requestor gets an answer in each case. property starts as NONE, which means refused, and is
// set only once a value has been written. An unknown target, a 33rd INCR transfer or a request
// after we lost the selection thus ends as a refusal, and the requestor is not left waiting.
void X11Clipboard::onRequest(const xcb_selection_request_event_t& ev) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = ev.time;
  n.requestor = ev.requestor;
  n.selection = ev.selection;
  n.target = ev.target;
  n.property = XCB_NONE;
  // Older clients may name no property; by convention the target's atom then serves as one.
  const xcb_atom_t prop = ev.property == XCB_NONE ? ev.target : ev.property;
  if (ev.selection == CLIPBOARD && owning_ && ev.owner == win_) {
    if (ev.target == TARGETS) {
      std::vector<uint32_t> list = {TARGETS, TIMESTAMP};
      for (const offer& o : offers_) list.push_back(o.target);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, prop, ATOM, 32, uint32_t(list.size()), list.data());
      n.property = prop;
    } else if (ev.target == TIMESTAMP) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, prop, INTEGER, 32, 1, &ownTime_);
      n.property = prop;
    } else {
      for (const offer& o : offers_) {
        if (o.target != ev.target) continue;
        // 1024 bytes are kept free for the request around the data. A limit of 262140 bytes gives
        // chunks of 261116, a larger one is held at 256 KiB.
        const size_t chunk = std::min(kServeChunk, maxReq_ > 1024 ? maxReq_ - 1024 : kServeChunk);
        if (o.size() <= chunk) {
          base::Bytes scratch;
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, prop, o.type, 8, uint32_t(o.size()),
                              o.piece(0, o.size(), scratch));
          n.property = prop;
        } else if (transfers_.size() < kMaxTransfers) {
          const uint32_t size = uint32_t(std::min<size_t>(o.size(), UINT32_MAX));
          const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          // Selected before the INCR value is written, because the requestor's deletion of that
          // value is the signal for the first chunk. Missing it would stall the transfer.
          xcb_change_window_attributes(c_, ev.requestor, XCB_CW_EVENT_MASK, &mask);
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, prop, INCR, 32, 1, &size);
          transfers_.push_back({ev.requestor, prop, o, 0, false, std::chrono::steady_clock::now()});
          n.property = prop;
        }
        break;
      }
    }
  }
  xcb_send_event(c_, 0, ev.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  xcb_flush(c_);
}

// Writes one step, called each time the requestor has deleted the last one. With chunks of 256
// KiB, 600 KiB go out as 256, 256 and 88, followed by an empty step that marks the end.
void X11Clipboard::serveChunk(transfer& t) {
  const size_t chunk = std::min(kServeChunk, maxReq_ > 1024 ? maxReq_ - 1024 : kServeChunk);
  const size_t n = std::min(chunk, t.what.size() - t.offset);
  base::Bytes scratch;
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.prop, t.what.type, 8, uint32_t(n),
                      t.what.piece(t.offset, n, scratch));
  if (n == 0) t.finished = true;
  t.offset += n;
  t.active = std::chrono::steady_clock::now();
}

// Two roles meet here. On our own window a new value is a step of data we receive; on another
// window a deletion asks for the next step of data we send.
void X11Clipboard::onProperty(const xcb_property_notify_event_t& ev) {
  if (ev.window == win_) {
    if (active_ && active_->incr && ev.atom == active_->prop && ev.state == XCB_PROPERTY_NEW_VALUE) {
      // Passes only the room that is left, so a step beyond it is never fetched: with a cap of 64
      // KiB and 60 held, a step may bring 4 KiB.
      auto got = getProp(active_->prop, active_->cap - std::min(active_->cap, active_->r.data.size()));
      if (!got) return abandonRead(readResult::TooLarge);
      if (got->status != readResult::Ok) return finishRead(readResult::Failed);  // not the closing step
      // An empty value is the owner's closing step, so the data gathered so far is complete.
      if (got->data.empty()) return finishRead(readResult::Ok);
      if (!AddIncrChunk(active_->r.data, got->data, active_->cap)) return abandonRead(readResult::TooLarge);
      active_->progress.TryPush(1);
    } else if (ev.state == XCB_PROPERTY_NEW_VALUE) {
      drainStep(ev.atom);
    }
    return;
  }
  if (ev.state != XCB_PROPERTY_DELETE) return;
  for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
    if (it->requestor != ev.window || it->prop != ev.atom) continue;
    // The closing empty step was deleted too, so the requestor has taken everything.
    if (it->finished) {
      transfers_.erase(it);
    } else {
      serveChunk(*it);
    }
    break;
  }
  const xcb_window_t w = ev.window;
  // Property events of that window are switched off only when no transfer to it remains, since
  // another one there still depends on them.
  if (std::none_of(transfers_.begin(), transfers_.end(), [&](const transfer& t) { return t.requestor == w; })) {
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &none);
  }
  xcb_flush(c_);
}

void X11Clipboard::startRead() {
  // One conversion runs at a time. finishRead calls this again, which keeps the queue moving;
  // operations cancelled while waiting are dropped unanswered, as their callers have left.
  while (!active_ && !reads_.empty()) {
    std::shared_ptr<readOp> op = std::move(reads_.front());
    reads_.pop_front();
    if (op->cancelled) continue;
    op->prop = freeProp();
    if (op->prop == 0) {
      op->done.TryPush(readResult{});
      continue;
    }
    active_ = op;
    // Clears any leftover, so that a value found there later belongs to this conversion.
    xcb_delete_property(c_, win_, op->prop);
    xcb_convert_selection(c_, win_, CLIPBOARD, op->target, op->prop, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
}

void X11Clipboard::finishRead(readResult::Outcome st) {
  // active_ is emptied before the answer goes out, because startRead does nothing while a read is
  // active. Callers must not touch active_ as the old read after this returns.
  std::shared_ptr<readOp> op = std::move(active_);
  active_.reset();
  op->r.status = st;
  if (st != readResult::Ok) op->r.data.clear();
  op->done.TryPush(std::move(op->r));
  startRead();
}

xcb_atom_t X11Clipboard::freeProp() {
  auto draining = [&](xcb_atom_t p) {
    return std::any_of(draining_.begin(), draining_.end(), [&](const drain& d) { return d.prop == p; });
  };
  for (size_t i = 0; i < props_.size(); i++) {
    // Goes round the pool instead of taking the first free property, so a late answer to an
    // earlier read as a rule names another property and onNotify ignores it.
    const xcb_atom_t p = props_[nextProp_++ % props_.size()];
    if (!draining(p)) return p;
  }
  if (props_.size() < kMaxPropPool) {
    // The first four names are made in open(), so growth starts with TANDRIL_CLIP_4 and stops at
    // 64 properties.
    if (const xcb_atom_t p = intern(base::Sprintf("TANDRIL_CLIP_%d", propNames_++))) {
      props_.push_back(p);
      return p;
    }
  }
  // Every property still drains: the one idle longest is given up.
  auto oldest = std::min_element(draining_.begin(), draining_.end(),
                                 [](const drain& a, const drain& b) { return a.active < b.active; });
  // With nothing draining there is no property to take back; 0 makes startRead answer the read as
  // failed.
  if (oldest == draining_.end()) return 0;
  const xcb_atom_t p = oldest->prop;
  draining_.erase(oldest);
  return p;
}

void X11Clipboard::abandonRead(readResult::Outcome st) {
  const xcb_atom_t prop = active_->prop;
  // A step that came meanwhile is deleted too, so that the owner goes on to its end.
  xcb_delete_property(c_, win_, prop);
  // Entered before finishRead, which starts the next read at once and must not pick this property.
  draining_.push_back({prop, 0, std::chrono::steady_clock::now()});
  finishRead(st);
}

void X11Clipboard::drainStep(xcb_atom_t prop) {
  auto it = std::find_if(draining_.begin(), draining_.end(), [&](const drain& d) { return d.prop == prop; });
  if (it == draining_.end()) return;
  // Asking for length 0 brings only the type and, in bytes_after, the size, so the value to be
  // thrown away is not transferred.
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c_, xcb_get_property(c_, 0, win_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
  if (r == nullptr) return;
  const bool exists = r->type != XCB_NONE;
  const size_t size = r->bytes_after;
  std::free(r);
  if (!exists) return;  // an event of a value already deleted
  xcb_delete_property(c_, win_, prop);
  xcb_flush(c_);
  // Each step renews the idle time, so run() gives the property back only after 30 seconds without
  // one.
  it->active = std::chrono::steady_clock::now();
  it->bytes += size;
  if (size == 0) {
    draining_.erase(it);  // the closing step: the transfer is over
  } else if (it->bytes > kMaxImage) {
    // An owner that never ends: its property is left to it for good.
    std::erase(props_, prop);
    draining_.erase(it);
  }
}

std::optional<readResult> X11Clipboard::getProp(xcb_atom_t prop, size_t cap) {
  xcb_get_property_reply_t* head =
      xcb_get_property_reply(c_, xcb_get_property(c_, 0, win_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
  if (head == nullptr) return readResult{};
  const size_t size = head->bytes_after;
  std::free(head);
  // The size is known from the first request, so a value over the cap is deleted without being
  // transferred.
  if (size > cap) {
    xcb_delete_property(c_, win_, prop);
    return std::nullopt;
  }
  // The 1 deletes the property once it is read, which in an INCR transfer asks the owner for the
  // next step. The length counts 4-byte units rounded up: 10 bytes need (10 + 3) / 4 = 3.
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c_, xcb_get_property(c_, 1, win_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, uint32_t((size + 3) / 4)), nullptr);
  readResult out;
  if (r == nullptr) return out;
  out.status = readResult::Ok;
  out.type = r->type;
  out.format = r->format;
  const auto* v = static_cast<const uint8_t*>(xcb_get_property_value(r));
  const int len = xcb_get_property_value_length(r);
  if (len > 0) out.data.assign(v, v + len);
  std::free(r);
  return out;
}

void X11Clipboard::onNotify(const xcb_selection_notify_event_t& ev) {
  // Answers that do not fit the active read, such as one to a read that timed out, are passed
  // over.
  if (!active_ || ev.requestor != win_ || ev.selection != CLIPBOARD || ev.target != active_->target) return;
  if (ev.property == XCB_NONE) return finishRead(readResult::Refused);
  if (ev.property != active_->prop) return;
  // At least 64 bytes are let through whatever the cap, so that a small INCR announcement can be
  // read; data sent directly is held to the real cap below.
  auto got = getProp(active_->prop, std::max<size_t>(active_->cap, 64));
  if (!got) return finishRead(readResult::TooLarge);
  if (got->status != readResult::Ok) return finishRead(readResult::Failed);
  if (got->type == INCR) {
    // The owner sends the data in steps once the property is gone (getProp deleted it).
    const uint32_t announced = IncrAnnounced(got->data);
    if (announced > active_->cap) {
      log(base::Sprintf("剪贴板的主人要分段送来 %d 字节,太大,不收", announced));
      // Abandoned and not just finished, because the owner may go on sending steps into this
      // property.
      return abandonRead(readResult::TooLarge);
    }
    active_->incr = true;
    active_->r.type = INCR;
    active_->progress.TryPush(1);
    return;
  }
  if (got->data.size() > active_->cap) return finishRead(readResult::TooLarge);
  active_->r = std::move(*got);
  finishRead(readResult::Ok);
}

}  // namespace

base::Result<std::unique_ptr<WinClipboard>> NewX11Clipboard(X11ClipboardOptions opts) {
  auto clip = std::make_unique<X11Clipboard>(std::move(opts));
  // On an error clip is destroyed on return, and its destructor releases whatever open() had
  // already made.
  if (base::Error err = clip->open()) return err;
  return std::unique_ptr<WinClipboard>(std::move(clip));
}

std::unique_ptr<WinClipboard> NewSystemClipboard(std::function<void(const std::string&)> log) {
  const char* display = std::getenv("DISPLAY");
  // An unset or empty DISPLAY goes straight to the in-process clipboard without a log line; only a
  // display that was tried and failed is reported.
  if (display != nullptr && *display != '\0') {
    X11ClipboardOptions opts;
    opts.log = log;
    auto made = NewX11Clipboard(std::move(opts));
    if (made) return std::move(*made);
    if (log) log("用不了桌面剪贴板(" + made.error().Text() + "),只在本程序里");
  }
  return SystemSharedClipboard()->Handle();
}

}  // namespace platform
