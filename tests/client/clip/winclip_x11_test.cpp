// The clipboard back end on the desktop's CLIPBOARD selection, against xclip and small raw
// X clients as the other programs, each test on an X display of its own.
#include "platform/winclip_x11.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "base/process.h"
#include "client/clip/clipboard.h"
#include "client/clip/clipmark.h"
#include "client/clip/winclip.h"
#include "client/core/crashlog.h"
#include "client/engine/protocol.h"
#include "tests/client/clip/clip_fixture.h"
#include "tests/platform/scoped_env.h"
#include "tests/platform/xvfb.h"

namespace tandril::cliptest {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Waits in real time for things the fake clock does not drive, such as the X server, other
// processes and threads. The predicate runs once more after the deadline, so it must be
// repeatable, and a condition met at the last moment still counts.
template <class P>
bool waitReal(P pred, base::Duration limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
  return pred();
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Another X client that owns the selection and answers from a fixed table, or (hung) reads
// nothing at all. With step set, data longer than that goes in INCR steps of that size;
// like many owners, it finds the transfer of a requestor's property by the first match.
class RawOwner {
 public:
  // Types are given by name because atoms exist only once there is a connection. format is the
  // number of bits per item, 8 or 32.
  struct Answer {
    std::string type;
    uint8_t format = 8;
    Bytes data;
  };

  // table_ is complete before the thread starts and does not change afterwards, so serve reads it
  // without a lock.
  RawOwner(const std::string& display, std::map<std::string, Answer> table, bool hung, size_t step = 0)
      : c_(xcb_connect(display.c_str(), nullptr)), hung_(hung), step_(step) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    // The window is never shown; it only serves as the identity of the selection owner and as the
    // address for events.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    for (auto& [name, a] : table) table_[atom(name)] = {atom(a.type), a.format, a.data};
    xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
    // A request with a reply works as a barrier: once it is answered, the server has also handled
    // the ownership claim before it. xcb replies are allocated with malloc, hence the free.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    // A hung owner gets no thread. The server still names it as owner and delivers requests that
    // are never answered.
    if (!hung_) thread_ = std::thread([this] { serve(); });
  }
  // serve blocks waiting for an event, so stop_ is set first and an event sent to make it look.
  // The thread uses the connection and must be joined before the disconnect.
  ~RawOwner() {
    stop_ = true;
    if (thread_.joinable()) {
      wake();
      thread_.join();
    }
    xcb_disconnect(c_);
  }
  // While stalled, a stepped transfer gets no further step; Stalled() counts those held.
  void Stall(bool on) {
    stall_ = on;
    // Without an event the loop would stay blocked, and after Stall(false) the held steps would
    // not go out.
    wake();
  }
  // held_ mirrors the size of a vector that belongs to the serve thread, so tests can read it from
  // their own thread.
  int Stalled() const { return held_; }
  // Takes the selection again: a new copy of the same content.
  void Retake() {
    xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  xcb_atom_t atom(const std::string& name) {
    // The 0 asks the server to create the atom if it does not exist yet. Atom numbers hold for the
    // whole server, so one client can look them up for another.
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  }

 private:
  struct Entry {
    xcb_atom_t type;
    uint8_t format;
    Bytes data;
  };
  // One INCR transfer in progress. entry points into table_, whose nodes stay in place for the
  // life of the owner.
  struct Step {
    xcb_window_t requestor;
    xcb_atom_t prop;
    const Entry* entry;
    size_t offset;
  };
  // An event of our own, to wake the loop.
  void wake() {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.window = win_;
    m.format = 32;
    m.type = targets_;
    // With an empty event mask the server delivers the message to the client that created the
    // window, which is this one. serve does nothing with it except go round its loop.
    xcb_send_event(c_, 0, win_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    xcb_flush(c_);
  }
  // Answers requests until stopped. Small data is written at once. Larger data is announced with
  // an INCR property, and each time the requestor deletes the property the next piece is written,
  // until an empty piece ends the transfer.
  void serve() {
    const xcb_atom_t incr = atom("INCR");
    std::vector<Step> steps;
    std::vector<std::pair<xcb_window_t, xcb_atom_t>> held;
    auto next = [&](xcb_window_t w, xcb_atom_t prop) {
      // Takes the oldest transfer for this window and property. If a reader abandons one and
      // starts another on the same property, the old data is what it gets, which the tests of
      // abandoned reads rely on.
      auto it = std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.requestor == w && s.prop == prop; });
      if (it == steps.end()) return;
      if (stall_) {
        // The deletion is remembered, not dropped: the requestor will not delete again until it
        // gets its piece.
        held.emplace_back(w, prop);
        held_ = int(held.size());
        return;
      }
      // With steps of 4096, 10000 bytes go as 4096, 4096, 1808 and then 0. The empty piece tells
      // the requestor that the data is complete.
      const size_t n = std::min(step_, it->entry->data.size() - it->offset);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, it->entry->type, 8, uint32_t(n),
                          it->entry->data.data() + it->offset);
      it->offset += n;
      if (n == 0) steps.erase(it);
      xcb_flush(c_);
    };
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_wait_for_event(c_);
      if (ev == nullptr) return;
      if (!stall_ && !held.empty()) {
        // held is emptied before the walk because next may append to it again if stalling is
        // switched back on.
        for (const auto& [w, prop] : std::exchange(held, {})) next(w, prop);
        held_ = 0;
      }
      // The mask removes the bit that marks events sent by another client.
      if ((ev->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
        auto& e = *reinterpret_cast<xcb_property_notify_event_t*>(ev);
        // Our own writes to the property raise notifications too; only a deletion means the
        // requestor is ready for more.
        if (e.state == XCB_PROPERTY_DELETE) next(e.window, e.atom);
      }
      if ((ev->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
        auto& e = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
        // property stays 0 unless the target is found, and that is how a requestor learns of a
        // refusal.
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.requestor = e.requestor;
        n.selection = e.selection;
        n.target = e.target;
        n.time = e.time;
        auto it = table_.find(e.target);
        if (it != table_.end()) {
          const Entry& en = it->second;
          if (step_ > 0 && en.format == 8 && en.data.size() > step_) {
            const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE, size = uint32_t(en.data.size());
            // The deletions have to be selected before INCR is written, or the first one could be
            // missed and the transfer would hang. Event masks are kept per client, so the
            // requestor's own selection is not changed.
            xcb_change_window_attributes(c_, e.requestor, XCB_CW_EVENT_MASK, &mask);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e.requestor, e.property, incr, 32, 1, &size);
            steps.push_back({e.requestor, e.property, &en, 0});
          } else {
            // The length is counted in items, not bytes: 12 bytes of format 32 are 3 items.
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, e.requestor, e.property, en.type, en.format,
                                uint32_t(en.data.size() / (en.format / 8)), en.data.data());
          }
          n.property = e.property;
        }
        // Sent after the property is written, because the requestor reads the property as soon as
        // this arrives.
        xcb_send_event(c_, 0, e.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
        xcb_flush(c_);
      }
      std::free(ev);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t win_ = 0;
  xcb_atom_t clipboard_ = 0, targets_ = 0;
  std::map<xcb_atom_t, Entry> table_;
  bool hung_;
  size_t step_;
  std::atomic<bool> stop_{false}, stall_{false};
  std::atomic<int> held_{0};
  std::thread thread_;
};

// Atoms are copied in the machine's own byte order, which is what xcb expects for data of format
// 32.
Bytes atomList(const std::vector<uint32_t>& atoms) {
  Bytes b(atoms.size() * 4);
  std::memcpy(b.data(), atoms.data(), b.size());
  return b;
}

// Each test gets its own X server with two clipboards of ours on it; be works on ours, and other
// stands in for a second program.
struct X11Clip : ::testing::Test, FileFolder {
  std::unique_ptr<testhelper::Xvfb> x = testhelper::Xvfb::Start();
  base::FakeClock clock;
  // Log lines also arrive while the test thread is doing something else, so logs is touched only
  // under this lock.
  std::mutex logMu;
  std::vector<std::string> logs;
  std::unique_ptr<platform::WinClipboard> ours, other;
  std::unique_ptr<nativeBackend> be;

  X11Clip() : FileFolder("x11clip") {}
  void SetUp() override {
    if (!x) GTEST_SKIP() << "no Xvfb";
    ours = open(true);
    other = open(false);
    ASSERT_TRUE(ours && other);
    be = std::make_unique<nativeBackend>(*ours, clock);
    be->Init();
  }
  // The back end holds a reference to *ours and goes first, and both clipboards go before the
  // server they are connected to. This also runs after a skipped SetUp, where resetting empty
  // pointers does nothing.
  void TearDown() override {
    be.reset();
    ours.reset();
    other.reset();
  }

  // Only the clipboard opened with logged set records lines, so what takeLogs returns never comes
  // from the second program.
  std::unique_ptr<platform::WinClipboard> open(bool logged) {
    platform::X11ClipboardOptions o;
    o.display = x->Name();
    o.clock = &clock;
    if (logged)
      o.log = [this](const std::string& s) {
        std::lock_guard<std::mutex> l(logMu);
        logs.push_back(s);
      };
    auto made = platform::NewX11Clipboard(o);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? std::move(*made) : nullptr;
  }
  // Hands over the collected lines and leaves the list empty, so the next call returns only newer
  // ones.
  std::vector<std::string> takeLogs() {
    std::lock_guard<std::mutex> l(logMu);
    return std::exchange(logs, {});
  }

  // Waits until the selection changed hands, as seen by our clipboard.
  void changed(uint32_t since) {
    ASSERT_TRUE(waitReal([&] { return ours->GetClipboardSequenceNumber() != since; })) << "no change seen";
  }

  // xclip takes the selection with one target.
  void xclipIn(const std::string& target, const Bytes& data) {
    const uint32_t seq = ours->GetClipboardSequenceNumber();
    const fs::path f = dir / "in";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // xclip starts.
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    base::Command cmd;
    cmd.args = {"xclip", "-selection", "clipboard", "-t", target, "-i", f.string()};
    cmd.env = {{"DISPLAY", x->Name()}};
    auto p = base::Process::Start(cmd);
    ASSERT_TRUE(p);
    // xclip leaves a background process to serve the selection and its first process exits, so the
    // wait ends while the content stays available. The claim may reach our clipboard later, hence
    // the wait for the sequence number.
    p->Wait();
    changed(seq);
  }
  // xclip pastes one target.
  std::string xclipOut(const std::string& target) {
    base::Command cmd;
    cmd.args = {"xclip", "-selection", "clipboard", "-o", "-t", target};
    cmd.env = {{"DISPLAY", x->Name()}};
    cmd.out = base::Output::Capture();
    cmd.err = base::Output::Capture();
    // The test thread is blocked here while our clipboard answers xclip, so the answering cannot
    // depend on this thread.
    auto r = base::Run(cmd, std::chrono::seconds(60));
    EXPECT_TRUE(r);
    return r ? r->out : std::string();
  }
};

// A PNG of the image with its deflate stream stored (level 0): as large as its pixels,
// and quick to make.
Bytes storedPNG(const Image& img) {
  Bytes raw;
  const size_t row = size_t(img.w) * 4;
  raw.reserve(size_t(img.h) * (row + 1));
  for (int y = 0; y < img.h; y++) {
    // Each row is preceded by its filter byte, so raw takes h x (4w + 1) bytes.
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), img.pix.begin() + ptrdiff_t(size_t(y) * row), img.pix.begin() + ptrdiff_t(size_t(y + 1) * row));
  }
  // zn goes in as the room available and comes back as the length used, to which z is then cut.
  uLongf zn = compressBound(uLong(raw.size()));
  Bytes z(zn);
  EXPECT_EQ(compress2(z.data(), &zn, raw.data(), uLong(raw.size()), 0), Z_OK);
  z.resize(zn);
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto put32 = [&](uint32_t v) {
    // PNG numbers are big-endian, highest byte first.
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(uint8_t(v >> sh));
  };
  auto chunk = [&](const char* type, const Bytes& data) {
    put32(uint32_t(data.size()));
    // The checksum covers the chunk type and the data but not the length, so its start is taken
    // after the length is written.
    const size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(uint32_t(crc32(0, &out[at], uInt(out.size() - at))));
  };
  Bytes ihdr;
  for (uint32_t v : {uint32_t(img.w), uint32_t(img.h)})
    for (int sh = 24; sh >= 0; sh -= 8) ihdr.push_back(uint8_t(v >> sh));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  return out;
}

// Noise: a PNG about as large as its pixels.
Bytes noisePNG(int w, int h) {
  // The seed is fixed, so a given size produces the same picture on every run. The loop over every
  // fourth byte makes it opaque.
  Image img(w, h);
  std::mt19937 rng(7);
  for (auto& b : img.pix) b = uint8_t(rng());
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  return storedPNG(img);
}

TEST_F(X11Clip, ImageFromXclipAndOursToXclip) {
  const Bytes p = png(gradient(40, 30));
  xclipIn("image/png", p);
  PollResult r = be->Poll();
  ASSERT_TRUE(r.changed);
  ASSERT_TRUE(r.clip.Image);
  EXPECT_EQ(r.clip.Format, "png");
  EXPECT_EQ(*r.clip.Image, p);
  EXPECT_FALSE(be->Poll().changed);
  EXPECT_EQ(be->ReadImage().format, "png");

  // Ours: a JPEG goes on as itself, as PNG and as a bitmap, with the marks.
  const Bytes j = jpeg(gradient(16, 12));
  ImageWrite w = be->WriteImage(j, receivedClipMarks());
  ASSERT_TRUE(w.ok);
  ASSERT_EQ(w.payloads.size(), 2u);
  EXPECT_FALSE(be->Poll().changed) << "our own write is not reported";
  EXPECT_EQ(xclipOut("image/jpeg"), str(j));
  // payloads holds the JPEG first and the PNG made from it second.
  EXPECT_EQ(xclipOut("image/png"), str(w.payloads[1]));
  const std::string bmp = xclipOut("image/bmp");
  // A BMP file starts with a 14-byte file header and a 40-byte bitmap header, so anything up to 54
  // bytes has no pixels.
  ASSERT_GT(bmp.size(), 54u);
  // The bitmap is lossless, so it must hold exactly the pixels the JPEG decodes to.
  EXPECT_EQ(decodeImage(bytes(bmp)).image.pix, decodeImage(j).image.pix);
  const std::string targets = xclipOut("TARGETS");
  for (const char* t : {"image/jpeg", "image/png", "image/bmp", "ExcludeClipboardContentFromMonitorProcessing",
                        "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;

  // The very same bytes copied by another program are a change.
  xclipIn("image/png", w.payloads[1]);
  EXPECT_TRUE(be->Poll().changed);
}

// 20 MiB each way, in INCR steps.
TEST_F(X11Clip, LargeImageBothWays) {
  // 2800 x 2600 x 4 is 29,120,000 bytes of pixels, stored uncompressed, well above 20 MiB
  // (20,971,520).
  const Bytes big = noisePNG(2800, 2600);
  ASSERT_GT(big.size(), size_t(20) << 20);
  xclipIn("image/png", big);
  PollResult r = be->Poll();
  ASSERT_TRUE(r.changed && r.clip.Image);
  // Compared inside EXPECT_TRUE so that a mismatch does not print tens of megabytes.
  EXPECT_TRUE(*r.clip.Image == big);

  // The sides are swapped so that this picture cannot be mistaken for the one read before it.
  const Bytes big2 = noisePNG(2600, 2800);
  ImageWrite w = be->WriteImage(big2, {});
  ASSERT_TRUE(w.ok);
  const std::string out = xclipOut("image/png");
  EXPECT_EQ(out.size(), big2.size());
  EXPECT_TRUE(out == str(big2));
  // The bitmap goes in steps too: the file header, then the DIB that is on the clipboard.
  const std::string bmpOut = xclipOut("image/bmp");
  const Bytes dib = encodeDIB(decodeImage(big2).image)->dib;
  ASSERT_EQ(bmpOut.size(), 14 + dib.size());
  EXPECT_EQ(bmpOut.substr(0, 2), "BM");
  EXPECT_TRUE(bmpOut.compare(14, std::string::npos, str(dib)) == 0);
}

TEST_F(X11Clip, FileListsBothWays) {
  const std::vector<std::string> paths = {touch("a b.txt"), touch("фото 🙂%.png"), touch("文件夹")};
  // The comment line at the end must be skipped, not taken for a path or a reason to refuse the
  // list.
  xclipIn("text/uri-list", bytes(platform::FileURIList(paths) + "# comment\r\n"));
  PollResult r = be->Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Paths, paths);

  ASSERT_FALSE(be->WriteFiles(paths, {}));
  EXPECT_FALSE(be->Poll().changed);
  EXPECT_EQ(xclipOut("text/uri-list"), platform::FileURIList(paths));
  EXPECT_EQ(xclipOut("x-special/gnome-copied-files"), platform::GnomeCopiedFiles(paths));
  EXPECT_NE(platform::FileURIList({"/tmp/a b"}).find("file:///tmp/a%20b\r\n"), std::string::npos);

  // A second program of ours reads the list back through X.
  nativeBackend theirs(*other, clock);
  theirs.Init();
  const uint32_t seq = ours->GetClipboardSequenceNumber();
  ASSERT_FALSE(theirs.WriteFiles({paths[0]}, {}));
  changed(seq);
  r = be->Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Paths, std::vector<std::string>{paths[0]});
}

// File managers that offer only their own list: "copy" or "cut", then a URI per line.
TEST_F(X11Clip, FileListOfferedOnlyAsGnomeCopiedFiles) {
  const std::vector<std::string> paths = {touch("a b.txt"), touch("文件 🙂%.png")};
  const std::string copied = platform::GnomeCopiedFiles(paths);  // "copy\n..."
  // substr(4) removes "copy" and leaves the line break, giving "cut\nfile:..." with a CRLF at the
  // end. Both verbs and both line endings must yield the same paths.
  for (const std::string& list : {copied, "cut" + copied.substr(4) + "\r\n"}) {
    xclipIn("x-special/gnome-copied-files", bytes(list));
    PollResult r = be->Poll();
    ASSERT_TRUE(r.changed) << list;
    EXPECT_EQ(r.clip.Paths, paths) << list;
    EXPECT_TRUE(takeLogs().empty()) << list;
  }
}

TEST_F(X11Clip, TextIsSeenAsTextAndOursIsReadable) {
  xclipIn("UTF8_STRING", bytes("héllo 中"));
  PollResult r = be->Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Text, "héllo 中");
  EXPECT_FALSE(r.clip.Image);
  EXPECT_TRUE(r.clip.Paths.empty());

  // The FF byte is replaced by U+FFFD before the text goes on, so other programs receive valid
  // UTF-8 under both targets.
  ASSERT_FALSE(be->WriteText(base::AsBytes("a\xFF中"), {}));
  EXPECT_EQ(xclipOut("UTF8_STRING"), "a\uFFFD中");
  EXPECT_EQ(xclipOut("text/plain;charset=utf-8"), "a\uFFFD中");
}

// The cases of the Win32 back end that hold on the desktop too, with a second program
// of ours as the other program.
TEST_F(X11Clip, SameChoicesAsOnTheWin32Clipboard) {
  // Registered through other because the ids are used in writes made through other.
  auto reg = [&](const std::u16string& n) { return other->RegisterClipboardFormatW(n); };
  // Does one whole copy as the other program, with the formats set between a single open and
  // close, and returns once our clipboard has seen the change.
  auto put = [&](const std::vector<std::pair<ClipFormat, Bytes>>& formats) {
    const uint32_t seq = ours->GetClipboardSequenceNumber();
    ASSERT_TRUE(other->OpenClipboard());
    ASSERT_TRUE(other->EmptyClipboard());
    for (const auto& [f, data] : formats) ASSERT_FALSE(platform::SetClipboardBytes(*other, f, data));
    ASSERT_TRUE(other->CloseClipboard());
    changed(seq);
  };
  const Image pic = gradient(40, 30);
  const Bytes p = png(pic), j = jpeg(pic);
  const Bytes dib = encodeDIB(solid(2, 1, 255, 0, 0))->dib;
  const std::string real = touch("报告 é.txt");
  // image has three states: no value means a PNG of the red bitmap compared by pixels, an empty
  // value means no image at all, and anything else must match byte for byte.
  struct Case {
    const char* name;
    std::vector<std::pair<ClipFormat, Bytes>> formats;
    std::string text, format;
    std::optional<Bytes> image;  // none: a PNG of the 2 x 1 red bitmap
    std::vector<std::string> paths;
  } cases[] = {
      {"text", {{platform::CF_UNICODETEXT, utf16z(u"héllo 中")}}, "héllo 中", "", Bytes{}, {}},
      {"png beside a bitmap", {{reg(u"PNG"), p}, {platform::CF_DIB, dib}}, "", "png", p, {}},
      {"PNG holding JPEG, JFIF supplies it", {{reg(u"PNG"), j}, {reg(u"JFIF"), j}}, "", "jpeg", j, {}},
      {"gif wins", {{reg(u"PNG"), p}, {reg(u"GIF"), gif1x1()}}, "", "gif", gif1x1(), {}},
      {"bitmap only", {{platform::CF_DIB, dib}}, "", "png", std::nullopt, {}},
      {"files before the image", {{platform::CF_HDROP, *hdropBlock({base::PathToUTF8(dir) + "/gone", real})}, {reg(u"PNG"), p}},
       "", "", Bytes{}, {real}},
      {"no usable file: the image", {{platform::CF_HDROP, *hdropBlock({base::PathToUTF8(dir) + "/gone"})}, {reg(u"PNG"), p}},
       "", "png", p, {}},
      {"empty", {}, "", "", Bytes{}, {}},
  };
  for (const auto& c : cases) {
    put(c.formats);
    PollResult r = be->Poll();
    ASSERT_TRUE(r.changed) << c.name;
    EXPECT_EQ(r.clip.Text, c.text) << c.name;
    EXPECT_EQ(r.clip.Paths, c.paths) << c.name;
    EXPECT_EQ(r.clip.Format, c.format) << c.name;
    if (!c.image) {
      ASSERT_TRUE(r.clip.Image) << c.name;
      EXPECT_EQ(decodeImage(*r.clip.Image).image.pix, solid(2, 1, 255, 0, 0).pix) << c.name;
    } else if (c.image->empty()) {
      EXPECT_FALSE(r.clip.Image) << c.name;
    } else {
      ASSERT_TRUE(r.clip.Image) << c.name;
      EXPECT_EQ(*r.clip.Image, *c.image) << c.name;
    }
    EXPECT_TRUE(r.clip.Types.empty()) << c.name;
    // One copy is one change, even though several formats were set for it.
    EXPECT_FALSE(be->Poll().changed) << c.name;
  }

  // Marked content reports the marker.
  put({{platform::CF_UNICODETEXT, utf16z(u"secret")}, {reg(u"ExcludeClipboardContentFromMonitorProcessing"), Bytes(4, 0)}});
  PollResult r = be->Poll();
  EXPECT_EQ(r.clip.Types, std::vector<std::string>{kExcludeFormat});
}

// Foreign data that is too large or not what it claims is refused with a log line.
TEST_F(X11Clip, HostileContentIsRefused) {
  std::string huge;
  while (huge.size() <= (size_t(1) << 20)) huge += "file:///tmp/" + std::string(200, 'a') + "\r\n";
  std::vector<uint32_t> many;
  // The numbers need not be real atoms, since the list is refused for its length.
  for (uint32_t i = 0; i < 5000; i++) many.push_back(1000 + i);
  struct Case {
    const char* name;
    std::map<std::string, RawOwner::Answer> table;  // TARGETS filled in from the keys when absent
    // Part of the expected log line: 太大 is "too large", 不收 "not accepted", 不是 "is not" and 太长 "too
    // long".
    std::string logged;
  } cases[] = {
      {"huge uri-list", {{"text/uri-list", {"text/uri-list", 8, bytes(huge)}}}, "太大"},
      {"remote uri", {{"text/uri-list", {"text/uri-list", 8, bytes("http://example.com/a\r\n")}}}, "不收"},
      {"other host", {{"text/uri-list", {"text/uri-list", 8, bytes("file://far/etc/passwd\r\n")}}}, "不收"},
      {"broken escape", {{"text/uri-list", {"text/uri-list", 8, bytes("file:///tmp/%zz\r\n")}}}, "不收"},
      {"NUL in a path", {{"text/uri-list", {"text/uri-list", 8, bytes("file:///tmp/a%00b\r\n")}}}, "不收"},
      {"gnome list without its verb",
       {{"x-special/gnome-copied-files", {"x-special/gnome-copied-files", 8, bytes("file:///tmp/a\n")}}},
       "不收"},
      {"gnome list naming another host",
       {{"x-special/gnome-copied-files", {"x-special/gnome-copied-files", 8, bytes("copy\nfile://far/etc/passwd")}}},
       "不收"},
      {"png that is not one", {{"image/png", {"image/png", 8, bytes("hello, not a picture")}}}, "不是"},
      {"bmp that is not one", {{"image/bmp", {"image/bmp", 8, bytes("BM")}}}, "不是"},
      {"thousands of targets", {{"TARGETS", {"ATOM", 32, atomList(many)}}}, "太长"},
  };
  for (auto& c : cases) {
    if (!c.table.count("TARGETS")) {
      // Used only to turn names into atoms. It takes the selection as well, so it is limited to
      // this block and gone before owner claims it.
      RawOwner probe(x->Name(), {}, true);
      std::vector<uint32_t> ts;
      for (const auto& [name, a] : c.table) ts.push_back(probe.atom(name));
      c.table["TARGETS"] = {"ATOM", 32, atomList(ts)};
    }
    const uint32_t seq = ours->GetClipboardSequenceNumber();
    RawOwner owner(x->Name(), c.table, false);
    changed(seq);
    // Discards lines logged while the owner was being set up, because exactly one line is expected
    // from the poll.
    takeLogs();
    PollResult r = be->Poll();
    // Refused content is still a change, reported with nothing in it, so the poll does not come
    // back to it.
    EXPECT_TRUE(r.changed) << c.name;
    EXPECT_TRUE(r.clip.Paths.empty() && !r.clip.Image && r.clip.Text.empty()) << c.name;
    const auto lines = takeLogs();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << c.name << ": " << lines[0];
  }
}

// A stepped read dropped as too large leaves no transfer behind: the owner's list comes on
// while the image is read, and every later copy of the same content is read whole.
TEST_F(X11Clip, AbandonedSteppedReadDoesNotReachLaterReads) {
  const std::string item = "file:///tmp/" + std::string(200, 'a') + "\r\n";
  // The list ends at 9345 lines, 1,999,830 bytes, which is over the size accepted for a file list.
  // In steps of 4096 it is still being sent when the reader turns to the image.
  std::string list;
  while (list.size() + item.size() <= 2'000'000) list += item;
  const Bytes p = noisePNG(60, 50);
  RawOwner probe(x->Name(), {}, true);
  std::map<std::string, RawOwner::Answer> table = {
      {"text/uri-list", {"text/uri-list", 8, bytes(list)}},
      {"image/png", {"image/png", 8, p}},
  };
  table["TARGETS"] = {"ATOM", 32, atomList({probe.atom("text/uri-list"), probe.atom("image/png")})};
  uint32_t seq = ours->GetClipboardSequenceNumber();
  RawOwner owner(x->Name(), table, false, 4096);
  // The first round uses the claim made by the constructor; the later ones claim again. Leftovers
  // of one read would show up as wrong image bytes in the same round or a later one.
  for (int round = 0; round < 6; round++) {
    if (round > 0) {
      seq = ours->GetClipboardSequenceNumber();
      owner.Retake();
    }
    changed(seq);
    takeLogs();
    PollResult r = be->Poll();
    const auto lines = takeLogs();
    // The number of lines is left open, but each of them must be about the size, so a timeout or a
    // damaged image would show here.
    for (const std::string& line : lines) EXPECT_NE(line.find("太大"), std::string::npos) << round << ": " << line;
    ASSERT_TRUE(r.changed) << round;
    EXPECT_TRUE(r.clip.Paths.empty()) << round;
    ASSERT_TRUE(r.clip.Image) << round;
    EXPECT_TRUE(*r.clip.Image == p) << round;
  }
}

// A file list holds bytes, our lists hold UTF-16: a name that is not UTF-8 cannot cross and
// is left out with a log line that names it, both ways; the other files go.
TEST_F(X11Clip, FileNamesThatAreNotUTF8AreLeftOutAndLogged) {
  testenv::TempHome home;
  ResetLogForTest();
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  // Returns only what was added to the log file since the last call; the position is kept inside
  // the lambda.
  auto logged = [pos = size_t(0)]() mutable {
    std::ifstream in(LogPath(), std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string added = all.substr(std::min(pos, all.size()));
    pos = all.size();
    return added;
  };
  // E9 opens a multi-byte sequence in UTF-8, but a space follows, so the name is invalid UTF-8
  // while still being a legal file name.
  const std::string bad = base::PathToUTF8(dir) + "/caf\xE9 1.txt";
  std::ofstream(bad) << "x";
  const std::string good = touch("café.txt");

  xclipIn("text/uri-list", bytes(platform::FileURIList({bad, good})));
  PollResult r = be->Poll();
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.clip.Paths, std::vector<std::string>{good});
  const auto lines = takeLogs();
  // When reading, the name is logged in its URI form, with E9 and the space both escaped.
  EXPECT_TRUE(lines.size() == 1 && lines[0].find("caf%E9%201.txt") != std::string::npos) << ::testing::PrintToString(lines);

  // Moves past everything logged so far, so that the later check sees only what WriteFiles adds.
  logged();
  ASSERT_FALSE(be->WriteFiles({bad, good}, {}));
  EXPECT_EQ(xclipOut("text/uri-list"), platform::FileURIList({good}));
  EXPECT_NE(logged().find("caf\uFFFD 1.txt"), std::string::npos);
  // An error converts to true, so this expects failure: leaving out the only file must not put on
  // an empty list and report success.
  EXPECT_TRUE(be->WriteFiles({bad}, {})) << "no file left to put on";
  ResetLogForTest();
}

// With the X server gone, writes are not reported as done: nothing can be pasted.
TEST_F(X11Clip, WritesIntoALostConnectionFail) {
  const std::string f = touch("a.txt");
  // Stops the server while both clipboards are still connected to it.
  x.reset();
  // The line containing 连接断了, "the connection is lost", shows that our clipboard has noticed. The
  // writes below are tried only after that.
  ASSERT_TRUE(waitReal([&] {
    std::lock_guard<std::mutex> l(logMu);
    return std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.find("连接断了") != std::string::npos; });
  })) << "the lost connection is not noticed";
  EXPECT_TRUE(be->WriteFiles({f}, {})) << "a file list";
  EXPECT_TRUE(be->WriteText(base::AsBytes("text"), {})) << "text";
  const ImageWrite w = be->WriteImage(png(gradient(8, 6)), {});
  EXPECT_FALSE(w.ok) << "an image";
  EXPECT_TRUE(w.payloads.empty());
  platform::WinPortableClipboard portable(*ours, clock);
  // Init still succeeds without a server; it is the write that has to report the failure.
  ASSERT_FALSE(portable.Init());
  EXPECT_TRUE(portable.WriteText(base::AsBytes("text"))) << "the portable layer";
}

// A stepped read that times out half-way leaves no transfer behind either: once the owner
// goes on, what it still sends is drained, and later reads get their own bytes.
TEST_F(X11Clip, SteppedReadTimedOutHalfWayDoesNotReachLaterReads) {
  const Bytes p = noisePNG(60, 50);
  RawOwner probe(x->Name(), {}, true);
  std::map<std::string, RawOwner::Answer> table = {{"image/png", {"image/png", 8, p}}};
  table["TARGETS"] = {"ATOM", 32, atomList({probe.atom("image/png")})};
  uint32_t seq = ours->GetClipboardSequenceNumber();
  // The image is a little over 12,050 bytes, so with steps of 1024 there are many points at which
  // the transfer can stop.
  RawOwner owner(x->Name(), table, false, 1024);
  changed(seq);
  // Stalling starts before the poll, so the read gets the INCR announcement and then no data.
  owner.Stall(true);
  std::atomic<bool> done{false};
  PollResult first;
  std::thread poll([&] {
    first = be->Poll();
    done = true;
  });
  // A held step proves that the reader has accepted the announcement, so the timeout will hit a
  // transfer that has begun.
  ASSERT_TRUE(waitReal([&] { return owner.Stalled() > 0; })) << "the read never started";
  // The read times out on the fake clock, which moves 100 ms at a time until the poll returns.
  ASSERT_TRUE(clock.AdvanceUntil([&] { return done.load(); }, milliseconds(100), std::chrono::seconds(30)));
  poll.join();
  EXPECT_FALSE(first.clip.Image) << "the read timed out";
  // The steps held back now go out to a reader that has given up; they must be consumed without
  // ending up in the next image.
  owner.Stall(false);
  for (int round = 0; round < 5; round++) {
    seq = ours->GetClipboardSequenceNumber();
    owner.Retake();
    changed(seq);
    PollResult r = be->Poll();
    ASSERT_TRUE(r.changed) << round;
    ASSERT_TRUE(r.clip.Image) << round << ": " << ::testing::PrintToString(takeLogs());
    EXPECT_TRUE(*r.clip.Image == p) << round;
  }
}

// An owner that never answers: the read times out (one log line), the poll reports no
// content, and the next poll tries again; the watcher keeps going and sees the next copy.
TEST_F(X11Clip, HungOwnerTimesOutWithoutStoppingTheWatcher) {
  ClipboardDeps deps;
  deps.backend = be.get();
  // The watcher's dependencies include a portable clipboard, but this test writes nothing, so each
  // call simply succeeds.
  struct nullPortable : platform::PortableClipboard {
    base::Error Init() override { return {}; }
    base::Error WriteImage(std::span<const uint8_t>) override { return {}; }
    base::Error WriteText(std::span<const uint8_t>) override { return {}; }
  } portable;
  deps.portable = &portable;
  deps.clock = &clock;
  deps.allInReceiveDir = [](const std::vector<std::string>&) { return false; };
  auto clip = *NewClipboard(deps);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto out = clip->Watch(ctx, true, true);
  // The watcher is now waiting on the clock, so its start is over before the selection changes
  // hands.
  ASSERT_TRUE(clock.BlockUntil(1));

  const uint32_t seq = ours->GetClipboardSequenceNumber();
  auto hung = std::make_unique<RawOwner>(x->Name(), std::map<std::string, RawOwner::Answer>{}, true);
  changed(seq);
  // Polls come and go; each waits its time for the owner and gives up.
  auto logged = [&] {
    std::lock_guard<std::mutex> l(logMu);
    return logs.size();
  };
  ASSERT_TRUE(clock.AdvanceUntil([&] { return logged() > 0; }, milliseconds(100), std::chrono::seconds(30)));
  const uint32_t first = be->lastSeq();
  // The first timeout has been logged by now. The number moves again only if a later poll retries
  // the same owner, which shows that the failed read was not taken as final.
  clock.AdvanceUntil([&] { return be->lastSeq() != first; }, milliseconds(100), std::chrono::seconds(30));
  EXPECT_NE(be->lastSeq(), first) << "the next poll reads again";
  EXPECT_EQ(out->Size(), 0u);
  // At least two reads have failed by this point, but the log must not gain a line with every
  // poll.
  EXPECT_EQ(logged(), 1u) << "the hang is logged once";

  // The owner answers nothing, then someone copies text: the watcher sees it.
  xclipIn("UTF8_STRING", bytes("after the hang"));
  ASSERT_TRUE(clock.AdvanceUntil([&] { return out->Size() > 0; }, milliseconds(100), std::chrono::seconds(30)));
  auto item = out->TryPop();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Kind, KindText);
  EXPECT_EQ(str(*item->Data), "after the hang");
  ctx.Cancel();
  // The watcher uses the back end, the clock and the local portable object, so it is ended while
  // they still exist.
  clip.reset();
}

// Our write through the watcher's writer is ours: the marks go with it, the same content
// copied back by another program is not collected, the content stays while we run.
TEST_F(X11Clip, ReceivedImageIsOursAndStays) {
  ClipboardDeps deps;
  deps.backend = be.get();
  platform::WinPortableClipboard portable(*ours, clock);
  deps.portable = &portable;
  deps.clock = &clock;
  deps.allInReceiveDir = [](const std::vector<std::string>&) { return false; };
  auto clip = *NewClipboard(deps);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto out = clip->Watch(ctx, true, true);
  ASSERT_TRUE(clock.BlockUntil(1));

  const Bytes j = jpeg(gradient(30, 20));
  // Goes through the watcher's own writer, which lets it recognise this content if it comes back.
  clip->Write(KindImage, j);
  const std::string written = xclipOut("image/png");
  ASSERT_FALSE(written.empty());
  EXPECT_NE(xclipOut("TARGETS").find(kExcludeFormat), std::string::npos);
  // Later pastes still get it.
  EXPECT_EQ(xclipOut("image/jpeg"), str(j));

  xclipIn("image/png", bytes(written));
  // The predicate is never true, so two full seconds of fake time pass and the polls get their
  // chance to pick up the returned image.
  clock.AdvanceUntil([] { return false; }, milliseconds(100), std::chrono::seconds(2));
  // Text copied afterwards serves as a marker: if the first item to come out is this text, the
  // image before it was passed over.
  xclipIn("UTF8_STRING", bytes("marker"));
  ASSERT_TRUE(clock.AdvanceUntil([&] { return out->Size() > 0; }, milliseconds(100), std::chrono::seconds(30)));
  auto item = out->TryPop();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Kind, KindText) << "our own image came back";
  ctx.Cancel();
  clip.reset();
}

TEST(FileURIList, ParseAndFormat) {
  // Both line endings are accepted, blank and # lines are skipped, and the scheme may be in
  // capitals. An empty host or exactly localhost is allowed; localhostile guards against a mere
  // prefix match. One bad line refuses the whole list, even after a good one.
  struct Case {
    std::string list;
    std::optional<std::vector<std::string>> paths;  // none: refused
  } cases[] = {
      {"file:///a/b%20c\r\nfile://localhost/d\n\n# x\r\n", std::vector<std::string>{"/a/b c", "/d"}},
      {"FILE:///%E4%B8%AD", std::vector<std::string>{"/中"}},
      {"", std::vector<std::string>{}},
      {"file:///ok\r\nhttp://x/y", std::nullopt},
      {"file://host/x", std::nullopt},
      {"file://localhostile/x", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%00", std::nullopt},
      {"file:relative", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = platform::ParseFileURIList(c.list);
    EXPECT_EQ(bool(got), bool(c.paths)) << c.list;
    if (got && c.paths) {
      EXPECT_EQ(*got, *c.paths) << c.list;
    }
  }
  // %, # and ? have meanings of their own in a URI, so the path survives the round trip only if
  // they are escaped.
  const std::vector<std::string> paths = {"/tmp/a b", "/x/фото%#?.png"};
  EXPECT_EQ(*platform::ParseFileURIList(platform::FileURIList(paths)), paths);
  // Unlike the URI list, this form ends without a line break after the last path.
  EXPECT_EQ(platform::GnomeCopiedFiles({"/a", "/b c"}), "copy\nfile:///a\nfile:///b%20c");
}

TEST(FileURIList, GnomeCopiedFiles) {
  struct Case {
    std::string list;
    std::optional<std::vector<std::string>> paths;  // none: refused
    std::string why;                                // part of the refusal
  } cases[] = {
      {"copy\nfile:///a/b%20c\nfile:///d", std::vector<std::string>{"/a/b c", "/d"}, ""},
      {"cut\r\nfile:///%E4%B8%AD\r\n", std::vector<std::string>{"/中"}, ""},
      {"copy", std::vector<std::string>{}, ""},
      {"", std::nullopt, "line 1"},
      {"file:///a\nfile:///b", std::nullopt, "line 1"},
      {"move\nfile:///a", std::nullopt, "line 1"},
      {"copy\nfile:///a\nfile://host/x", std::nullopt, "line 3"},
  };
  for (const auto& c : cases) {
    auto got = platform::ParseGnomeCopiedFiles(c.list);
    EXPECT_EQ(bool(got), bool(c.paths)) << c.list;
    if (got && c.paths) {
      EXPECT_EQ(*got, *c.paths) << c.list;
    }
    // The error exists only when parsing failed, so its text is looked at only then.
    if (!got) {
      EXPECT_NE(got.error().Text().find(c.why), std::string::npos) << c.list << ": " << got.error().Text();
    }
  }
  const std::vector<std::string> paths = {"/tmp/a b", "/x/фото%#?.png"};
  EXPECT_EQ(*platform::ParseGnomeCopiedFiles(platform::GnomeCopiedFiles(paths)), paths);
}

}  // namespace
}  // namespace tandril::cliptest
