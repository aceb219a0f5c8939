// The selection overlay on a private X server at 1920 × 1080 over a known picture.
#include "client/clip/snip_overlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../toolkit/loop_until.h"
#include "../../xvfb.h"
#include "client/clip/snip.h"
#include "client/media/imagefmt.h"
#include "toolkit/app.h"
#include "toolkit/window.h"
// Xlib's macros after every header of ours.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace tandril {
namespace {

using toolkit::Position;

// The picture on the root window.
uint32_t pattern(int x, int y) {
  // Red is the low byte of x, green the low byte of y, and blue packs x / 256 in its high half and
  // y / 256 in its low half. At (300, 200) that gives 0x2C, 0xC8 and 0x10. On a 1920 × 1080 screen
  // x / 256 stays below 8 and y / 256 below 5, so no two pixels share a colour and a crop that is
  // off by one pixel shows up.
  return uint32_t(x & 0xFF) << 16 | uint32_t(y & 0xFF) << 8 | uint32_t(((x >> 8) << 4 | (y >> 8)) & 0xFF);
}

// Returns false when there is no display or its depth is not 24, which NEED_DESKTOP turns into a
// skip. The rows are written as 32-bit words, which is why other depths are turned away.
bool paintRoot() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const int scr = DefaultScreen(d);
  const int W = DisplayWidth(d, scr), H = DisplayHeight(d, scr);
  if (DefaultDepth(d, scr) != 24) {
    XCloseDisplay(d);
    return false;
  }
  XImage* img = XCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, 0, nullptr,
                             unsigned(W), unsigned(H), 32, 0);
  // The buffer comes after XCreateImage because Xlib works out bytes_per_line there (the last
  // argument is 0). It has to come from malloc, as XDestroyImage frees it together with the image.
  img->data = static_cast<char*>(malloc(size_t(img->bytes_per_line) * size_t(H)));
  for (int y = 0; y < H; y++) {
    auto* row = reinterpret_cast<uint32_t*>(img->data + size_t(y) * size_t(img->bytes_per_line));
    for (int x = 0; x < W; x++) row[x] = pattern(x, y);
  }
  Pixmap pm = XCreatePixmap(d, DefaultRootWindow(d), unsigned(W), unsigned(H), unsigned(DefaultDepth(d, scr)));
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, unsigned(W), unsigned(H));
  // As the root's background, the picture is drawn again by the server wherever a window has
  // covered it, so it is back after each overlay closes. Setting it repaints nothing by itself,
  // hence the XClearWindow.
  XSetWindowBackgroundPixmap(d, DefaultRootWindow(d), pm);
  XClearWindow(d, DefaultRootWindow(d));
  XFreeGC(d, gc);
  // The server keeps the pixmap alive for as long as it is the root's background, so giving up the
  // id here, and closing the connection later, does not take the picture away.
  XFreePixmap(d, pm);
  XDestroyImage(img);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// One overlay capture on a task while the test drives the GUI thread.
struct Capture {
  toolkit::App& app;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<base::Bytes>> result;
  std::atomic<bool> done{false};
  std::thread task;
  explicit Capture(toolkit::App& app) : app(app) {
    // Started in the constructor's body, when all the members the task uses already exist.
    task = std::thread([this] {
      overlayDeps deps;
      // Plain `app` would name the constructor's parameter, which hides the member and is not
      // captured.
      deps.app = &this->app;
      // The result is stored before `done` is set, so whoever reads `done` as true may read
      // `result`.
      result = overlayCapture(ctx, deps);
      done = true;
    });
  }
  // Serves a test that leaves early through an ASSERT: the cancel tells the task to end, and the
  // join is needed because destroying a joinable std::thread terminates the process. After
  // finish() there is nothing left to join.
  ~Capture() {
    ctx.Cancel();
    if (task.joinable()) task.join();
  }
  // Finds the overlay by the type of its content, whatever other windows the app has; null before
  // it opens and after it has gone.
  std::shared_ptr<toolkit::Window> window() const {
    for (auto& w : app.Windows())
      if (std::dynamic_pointer_cast<snipOverlay>(w->Content())) return w;
    return nullptr;
  }
  // Waits until the overlay is shown full screen.
  std::shared_ptr<toolkit::Window> shown() {
    std::shared_ptr<toolkit::Window> w;
    toolkit::testing::LoopUntil(app, [&] {
      w = window();
      return w && w->Visible() && w->OnScreen() && w->GetSize() == toolkit::Size{1920, 1080};
    });
    return w;
  }
  // Runs the loop until the result is in and the window is gone.
  base::Result<base::Bytes> finish() {
    // The loop has to keep turning on this thread while the task ends, so the join comes only
    // afterwards. If the wait runs out, the cancel below gives the task a reason to return before
    // it is joined. Call this once per capture, since it joins the task.
    EXPECT_TRUE(toolkit::testing::LoopUntil(app, [&] { return done.load() && !window(); }));
    if (!done) ctx.Cancel();
    task.join();
    return result.value_or(base::Result<base::Bytes>(base::Error("no result")));
  }
};

// The stop halfway makes it a drag with more than one motion: {100, 100} to {400, 102} passes
// {250, 101}.
void drag(toolkit::Canvas& c, Position from, Position to) {
  c.MouseMoved(from);
  c.MouseDown(from);
  c.MouseMoved({(from.x + to.x) / 2, (from.y + to.y) / 2});
  c.MouseMoved(to);
  c.MouseUp(to);
}

// Must stand directly in a test's body: GTEST_SKIP returns from the function it is in, and the
// macro leaves `app` declared there. The private server is chosen and painted before the App is
// made.
#define NEED_DESKTOP()                                                          \
  if (!testenv::PrivateXvfb::Use() || !paintRoot()) GTEST_SKIP() << "no Xvfb"; \
  toolkit::App app("test.snip.overlay");                                       \
  if (!app.HasDisplay()) GTEST_SKIP() << "no display"

TEST(SnipOverlay, ADragGivesThatRectangleOfTheScreenAsPNG) {
  NEED_DESKTOP();
  Capture cap(app);
  auto w = cap.shown();
  ASSERT_TRUE(w);
  auto overlay = std::dynamic_pointer_cast<snipOverlay>(w->Content());
  toolkit::Canvas& c = w->GetCanvas();
  // While dragging: the size label and the masks around the selection.
  c.MouseMoved({300, 200});
  // The drag runs up and to the left, so the button goes down at what becomes the bottom right
  // corner: {300, 200} to {100, 100} is a 200 × 100 selection at {100, 100}.
  c.MouseDown({300, 200});
  c.MouseMoved({200, 150});
  c.MouseMoved({100, 100});
  EXPECT_TRUE(overlay->dragging);
  EXPECT_EQ(overlay->label->text, "200 × 100");
  EXPECT_TRUE(overlay->label->Visible() && overlay->border->Visible());
  EXPECT_EQ(overlay->border->Pos(), (Position{100, 100}));
  // Mask 0 is the strip above the selection, as wide as the screen and 100 high, down to its top
  // edge. Mask 3 starts at its right edge, 100 + 200 = 300.
  EXPECT_EQ(overlay->masks[0]->GetSize(), (toolkit::Size{1920, 100}));
  EXPECT_EQ(overlay->masks[3]->Pos(), (Position{300, 100}));
  EXPECT_LT(overlay->labelBg->Pos().y, 100);
  c.MouseUp({100, 100});

  auto got = cap.finish();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(sniffImageFormat(*got), "png");
  DecodedImage d = decodeImage(*got);
  ASSERT_FALSE(d.err);
  ASSERT_EQ(d.image.w, 200);
  ASSERT_EQ(d.image.h, 100);
  int wrong = 0;
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 200; x++) {
      const uint8_t* p = d.image.at(x, y);
      // Pixel (0, 0) of the PNG is screen pixel (100, 100). Mismatches are counted, so a shifted
      // crop gives one failure and not up to 20,000.
      const uint32_t want = pattern(100 + x, 100 + y);
      if (p[0] != (want >> 16 & 0xFF) || p[1] != (want >> 8 & 0xFF) || p[2] != (want & 0xFF) || p[3] != 255) wrong++;
    }
  EXPECT_EQ(wrong, 0);
}

TEST(SnipOverlay, EveryOtherEndSendsNothingAndRemovesTheOverlay) {
  NEED_DESKTOP();
  struct Case {
    const char* name;
    std::function<void(Capture&, toolkit::Window&)> act;
  };
  // The 2 px drag is 300 wide but only 2 high: one short side is enough to make it no selection.
  const Case cases[] = {
      {"Escape", [](Capture&, toolkit::Window& w) { w.GetCanvas().KeyDown({"Escape", 0}); }},
      {"click", [](Capture&, toolkit::Window& w) { w.GetCanvas().Tap({500, 500}); }},
      {"right click",
       [](Capture&, toolkit::Window& w) {
         w.GetCanvas().MouseDown({500, 500}, toolkit::MouseButton::kSecondary);
         w.GetCanvas().MouseUp({500, 500}, toolkit::MouseButton::kSecondary);
       }},
      {"2 px drag", [](Capture&, toolkit::Window& w) { drag(w.GetCanvas(), {100, 100}, {400, 102}); }},
      // The window manager's close (or Alt+F4) is a cancel too.
      {"closed by the window manager", [](Capture&, toolkit::Window& w) { w.InjectCloseRequest(); }},
      {"stop", [](Capture& cap, toolkit::Window&) { cap.ctx.Cancel(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap(app);
    auto w = cap.shown();
    ASSERT_TRUE(w);
    c.act(cap, *w);
    auto got = cap.finish();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(errSnipCanceled)) << got.error().Text();
    // The shared pointer from shown() keeps the window object alive after the app has dropped it,
    // so it can still be asked.
    EXPECT_TRUE(w->Closed());
  }
}

// Another program takes the focus: the overlay stays up, above and unharmed, and a second
// press of the hotkey gives it the focus back.
TEST(SnipOverlay, StaysAboveThroughAFocusLossAndASecondPressRaisesIt) {
  NEED_DESKTOP();
  Capture cap(app);
  auto w = cap.shown();
  ASSERT_TRUE(w);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const ::Window overlay = w->X11ID();
  ASSERT_NE(overlay, 0u);
  // Kept above other windows: the state the window manager reads.
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The length of 32 counts 32-bit units, so up to 32 atoms are read. Xlib hands format 32 data
  // back as an array of longs, which is why the cast below to Atom* fits. If the property is not
  // set, n stays 0 and `above` false.
  XGetWindowProperty(d, overlay, XInternAtom(d, "_NET_WM_STATE", False), 0, 32, False, XA_ATOM, &type, &format, &n,
                     &after, &data);
  bool above = false;
  for (unsigned long i = 0; i < n; i++)
    above = above || reinterpret_cast<Atom*>(data)[i] == XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  if (data) XFree(data);
  EXPECT_TRUE(above);

  ::Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  // Mapped before it gets the focus: the server answers XSetInputFocus with BadMatch for a window
  // that is not viewable.
  XMapWindow(d, other);
  XSync(d, False);
  ::testing::internal::CaptureStderr();
  XSetInputFocus(d, other, RevertToParent, CurrentTime);
  XSync(d, False);
  // The focus change reaches the overlay's window within this.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  toolkit::testing::LoopUntil(app, [&] { return std::chrono::steady_clock::now() > settled; });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("glfw error"), std::string::npos) << errors;
  // Asked of the server, not the toolkit: a minimised or hidden window would be unmapped there,
  // whatever the toolkit believes.
  XWindowAttributes at{};
  XGetWindowAttributes(d, overlay, &at);
  EXPECT_EQ(at.map_state, IsViewable) << "the overlay went away on the focus loss";
  EXPECT_TRUE(w->Visible());

  raiseSnipOverlay(&app);
  EXPECT_TRUE(toolkit::testing::LoopUntil(app, [&] {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == overlay;
  }));
  XDestroyWindow(d, other);
  XCloseDisplay(d);
  // Nothing else ends this capture; without the key, finish() would wait for its whole time limit.
  w->GetCanvas().KeyDown({"Escape", 0});
  EXPECT_FALSE(cap.finish().ok());
}

}  // namespace
}  // namespace tandril

#undef NEED_DESKTOP
