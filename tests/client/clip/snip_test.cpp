// The screenshot flow on a running engine with a stand-in capture and send, the capture
// choice, the screen-clip fallback on an in-process clipboard, and the overlay's geometry.
#include "client/clip/snip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "../../platform/scoped_env.h"
#include "base/clock.h"
#include "client/clip/clipboard.h"
#include "client/clip/clipmark.h"
#include "client/clip/snip_overlay.h"
#include "client/core/i18n.h"
#include "client/engine/engine.h"
#include "client/engine/protocol.h"
#include "client/media/imagefmt.h"
#include "clip_fixture.h"

namespace tandril {
namespace {

using cliptest::gradient;
using cliptest::png;
using platform::ScreenRect;

// Polls in real time, not on a fake clock: 2000 tries 5 ms apart, so at least 10 s before it gives
// up, with one last look. The predicate runs many times on the calling thread and takes whatever
// locks it needs itself.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

Config loggedIn() {
  Config c = DefaultConfig();
  c.Token = "token";
  c.Phone = "13800000000";
  c.E2EKey = std::string(64, 'a');
  return c;
}

// A running engine whose capture and item send are the test's.
struct ShotEngine {
  std::shared_ptr<Engine> e = NewEngine();
  std::shared_ptr<platform::SharedClipboard> shared = platform::SharedClipboard::Create();
  // The order of these members matters: the handle comes from `shared`, and the backend and the
  // portable clipboard are built on the handle and the clock.
  std::unique_ptr<platform::WinClipboard> handle = shared->Handle();
  base::FakeClock clock;
  nativeBackend backend{*handle, clock};
  platform::WinPortableClipboard portable{*handle, clock};

  // Guards `sent` and `how`, which the send hook fills while a test may be reading the count.
  std::mutex mu;
  std::vector<ClipItem> sent;
  std::vector<std::pair<bool, base::Duration>> how;  // (forced, queue wait)
  std::atomic<int> hides{0}, restores{0}, captures{0};
  // A test that sets no capture gets one the user cancelled.
  std::function<base::Result<base::Bytes>()> capture = [] { return base::Result<base::Bytes>(errSnipCanceled); };

  // Every hook is in place before Start, so the engine never runs with its own clipboard, send or
  // capture.
  explicit ShotEngine(bool start = true) {
    e->seams.newClipboard = [this]() -> base::Result<std::shared_ptr<Clipboard>> {
      ClipboardDeps d;
      d.backend = &backend;
      d.portable = &portable;
      d.clock = &clock;
      return NewClipboard(d);
    };
    e->seams.sendItem = [this](Engine&, const base::Context&, const std::shared_ptr<const Box>&,
                               const std::shared_ptr<OutboundQueue>&, bool forced, base::Duration wait,
                               const ClipItem& item) {
      std::lock_guard<std::mutex> l(mu);
      sent.push_back(item);
      how.emplace_back(forced, wait);
      // An empty Error is success, so the flow takes the item as sent.
      return base::Error();
    };
    e->SnipHide = [this] {
      // Hiding hands back the function that shows the window again, so equal counts of hides and
      // restores mean the window came back each time.
      hides++;
      return std::function<void()>([this] { restores++; });
    };
    e->captureShot = [this](const base::Context&, const std::function<void(const std::string&)>&) {
      // Counted before the capture runs, so one that throws or blocks is counted too.
      // OneFlowAtATimeAndTheSendChecksAgain needs this to see that the first capture has begun.
      captures++;
      return capture();
    };
    if (start) {
      EXPECT_FALSE(e->Start(loggedIn()));
      // Start can return before the run is set up; a request made before the context and the
      // clipboard exist could be refused as not running.
      EXPECT_TRUE(eventually([&] { return e->runFields().ctx.has_value() && e->clipboard(); }));
    }
  }
  // Stops the engine while the members its hooks reach through `this` (the lock, the clock, the
  // clipboard) still exist.
  ~ShotEngine() { e->Stop(); }

  // Starts a flow and waits until it has ended.
  void shoot() {
    e->StartSnip();
    // snipBusy is the only sign of the end, so it has to be set by the time StartSnip returns;
    // otherwise this wait would be over at its first look.
    EXPECT_TRUE(eventually([&] { return !e->snipBusy.load(); }));
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    // Empties the queue and drops events of other kinds, so a second call returns only what came
    // since the first.
    while (auto ev = e->Events.TryPop())
      if (ev->Kind == EvWarn) out.push_back(ev->Text);
    return out;
  }
  size_t sentCount() {
    std::lock_guard<std::mutex> l(mu);
    return sent.size();
  }
};

TEST(Screenshot, ACaptureIsSentAsAScreenshotItem) {
  ShotEngine s;
  const base::Bytes pic = png(gradient(20, 10));
  s.capture = [&] { return base::Result<base::Bytes>(pic); };
  s.shoot();
  ASSERT_EQ(s.sentCount(), 1u);
  const ClipItem& item = s.sent[0];
  EXPECT_EQ(item.Kind, KindImage);
  EXPECT_EQ(item.Format, "png");
  EXPECT_TRUE(item.Shot && item.Direct);
  EXPECT_TRUE(item.Paths.empty() && item.Types.empty());
  EXPECT_EQ(*item.Data, pic);
  // A screenshot is sent forced, with up to 30 s of waiting for the queue.
  EXPECT_EQ(s.how[0], std::make_pair(true, base::Duration(std::chrono::seconds(30))));
  EXPECT_EQ(s.hides, 1);
  EXPECT_EQ(s.restores, 1);
  EXPECT_TRUE(s.warnings().empty());
  // Without "shot_to_clipboard" the local clipboard stays untouched.
  EXPECT_TRUE(s.shared->Formats().empty());

  // With it, the local copy has no marker formats.
  Config c = loggedIn();
  c.ShotToClipboard = true;
  s.e->SetPrefs(c);
  s.shoot();
  ASSERT_EQ(s.sentCount(), 2u);
  bool hasPNG = false;
  for (platform::ClipFormat f : s.shared->Formats()) {
    EXPECT_NE(s.shared->FormatName(f), kExcludeFormat);
    // Seeing the PNG also proves that the loop had something to look at; with an empty clipboard
    // the check for the marker would pass without testing anything.
    hasPNG = hasPNG || s.shared->FormatName(f) == "PNG";
  }
  EXPECT_TRUE(hasPNG);
}

TEST(Screenshot, CancelsFailuresAndBlockedRequests) {
  struct Case {
    const char* name;
    std::function<void(ShotEngine&)> setup;
    std::vector<std::string> warnings;
    int captures;
  };
  // A cancel ends without a word, wrapped or not, while an error or bytes that are no image give
  // one warning. The last four are refused before anything is captured. The last column is also
  // the expected number of hides and restores: a refused request must not make the window blink.
  const Case cases[] = {
      {"cancel", [](ShotEngine&) {}, {}, 1},
      {"wrapped cancel",
       [](ShotEngine& s) {
         s.capture = [] { return base::Result<base::Bytes>(base::Error::Wrapf("overlay", errSnipCanceled)); };
       },
       {}, 1},
      {"capture error",
       [](ShotEngine& s) { s.capture = [] { return base::Result<base::Bytes>(base::Error("encode failed")); }; },
       {T("engine.shot.fail")}, 1},
      {"not an image",
       [](ShotEngine& s) { s.capture = [] { return base::Result<base::Bytes>(base::Bytes{'h', 'i'}); }; },
       {T("engine.shot.fail")}, 1},
      {"paused", [](ShotEngine& s) { s.e->SetPaused(true); }, {T("engine.paused")}, 0},
      {"receiver only", [](ShotEngine& s) { s.e->sendOff = true; }, {T("engine.recvonly")}, 0},
      {"not taking part", [](ShotEngine& s) { s.e->notPart = true; }, {T("engine.notpart")}, 0},
      {"stopped", [](ShotEngine& s) { s.e->Stop(); }, {T("engine.shot.notrunning")}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShotEngine s;
    c.setup(s);
    // Throws away what the setup itself may have reported, such as the change to paused, so that
    // only the request's own warnings are compared.
    s.warnings();
    s.shoot();
    EXPECT_EQ(s.warnings(), c.warnings);
    EXPECT_EQ(s.captures, c.captures);
    EXPECT_EQ(s.hides, c.captures);
    EXPECT_EQ(s.restores, c.captures);
    EXPECT_EQ(s.sentCount(), 0u);
  }
}

TEST(Screenshot, AFaultingCaptureStillShowsTheWindowAndEndsTheFlow) {
  ShotEngine s;
  s.capture = []() -> base::Result<base::Bytes> { throw std::runtime_error("capture fault"); };
  // Returns without a failure only if the flow cleared snipBusy in spite of the exception; if it
  // stayed set, every later request would be ignored.
  s.shoot();
  EXPECT_EQ(s.captures, 1);
  EXPECT_EQ(s.restores, 1);
  // A later request starts a new flow.
  s.capture = [] { return base::Result<base::Bytes>(png(gradient(8, 8))); };
  s.shoot();
  EXPECT_EQ(s.captures, 2);
  EXPECT_EQ(s.sentCount(), 1u);
}

TEST(Screenshot, OneFlowAtATimeAndTheSendChecksAgain) {
  ShotEngine s;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Blocks as a user does who is still selecting, until the test sets `release`.
  s.capture = [&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
    return base::Result<base::Bytes>(png(gradient(8, 8)));
  };
  s.e->StartSnip();
  // The pause below must fall after the check at the start of the flow. Without this wait the
  // request could be refused there, and the check at the send would go untested.
  ASSERT_TRUE(eventually([&] { return s.captures == 1; }));
  s.e->StartSnip();  // ignored while the first runs
  // Paused while the user selects: the selection is refused at the send.
  s.e->SetPaused(true);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return !s.e->snipBusy.load(); }));
  // One capture shows that the second request was dropped, not queued. As the capture did run, the
  // warning about the pause can only come from the later check.
  EXPECT_EQ(s.captures, 1);
  EXPECT_EQ(s.sentCount(), 0u);
  EXPECT_EQ(s.warnings(), std::vector<std::string>{T("engine.paused")});

  s.e->SetPaused(false);
  Config c = loggedIn();
  c.SyncImages = false;
  s.e->SetPrefs(c);
  s.shoot();
  // The setting for images is looked at after the capture: the count rises to 2, and only then
  // comes the warning.
  EXPECT_EQ(s.captures, 2);
  EXPECT_EQ(s.warnings(), std::vector<std::string>{T("engine.imagesoff")});
}

TEST(Screenshot, TheEnvironmentSendsEveryShotToTheScreenClipTool) {
  testenv::ScopedEnv env;
  env.Set(kSnipFallbackEnv, std::string("1"));
  std::vector<std::string> logged;
  auto got = platformCaptureShot(base::Context::Background(), [&](const std::string& key) { logged.push_back(key); });
  // The callback gets the key of the message, not its translated text, and gets it once.
  EXPECT_EQ(logged, std::vector<std::string>{"engine.shot.fallback"});
  ASSERT_FALSE(got.ok());
  // This system's shell has no such tool.
  EXPECT_EQ(got.error().Text(), "ShellExecute(ms-screenclip:) = 31");
}

TEST(Screenshot, WithoutADisplayTheOverlayFailsToStart) {
  testenv::ScopedEnv env;
  // No value removes the variable.
  env.Set("DISPLAY", std::nullopt);
  auto got = overlayCapture(base::Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(errSnipOverlayFailed));
  // rfind from position 0 is a test for the prefix; the reason for the failure may follow it.
  EXPECT_EQ(got.error().Text().rfind("snip overlay failed: no display", 0), 0u) << got.error().Text();
  // With a screen but no application.
  overlayDeps deps;
  // One display of 40 × 30 gets past the check for a display, so the missing app is what stops the
  // capture.
  deps.openScreen = [&]() -> base::Result<std::unique_ptr<platform::Screen>> {
    return std::unique_ptr<platform::Screen>(new platform::FakeScreen({{0, 0, 40, 30}}, nullptr));
  };
  got = overlayCapture(base::Context::Background(), deps);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "snip overlay failed: no app");
}

// ---- the screen-clip fallback ----

struct ClipTool {
  std::shared_ptr<platform::SharedClipboard> shared = platform::SharedClipboard::Create();
  std::unique_ptr<platform::WinClipboard> mine = shared->Handle();
  // Both handles work on the same shared clipboard: what is put through `other` looks to the
  // capture like another program's copy.
  std::unique_ptr<platform::WinClipboard> other = shared->Handle();  // another program
  base::FakeClock clock;
  nativeBackend backend{*mine, clock};
  platform::FakeShellExec shell;
  ClipTool() { backend.Init(); }
  // Hands out pointers into this fixture, so a task using them has to be joined before the fixture
  // goes.
  screenClipDeps deps() {
    screenClipDeps d;
    d.shell = &shell;
    d.backend = &backend;
    d.clock = &clock;
    return d;
  }
  platform::ClipFormat fmt(const char16_t* name) { return other->RegisterClipboardFormatW(name); }
  void put(platform::ClipFormat f, const base::Bytes& b) {
    // The capture's task may hold the clipboard for a moment: retry as a program would.
    bool open = false;
    // Tries about 2 s in real time. The ASSERT below leaves only put(), not the test that called
    // it.
    for (int i = 0; i < 2000 && !(open = other->OpenClipboard()); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(open);
    // Drops all formats first, so afterwards the clipboard holds `f` and nothing of what was there
    // before.
    other->EmptyClipboard();
    platform::SetClipboardBytes(*other, f, b);
    other->CloseClipboard();
  }
  // Moves the clock a tick at a time until done, giving the capture's task real time after
  // each tick (its ticker re-arms at once, so the fake clock alone would not wait for it on
  // a loaded machine). Past `limit` it moves beyond the capture's deadline, so the task
  // always ends and a missed image fails the test instead of hanging it.
  void advanceUntilDone(const std::atomic<bool>& done, base::Duration limit) {
    // The capture gives up 90 s after the launch, so 91 s more is past its deadline however far
    // the clock had moved.
    if (!advanceUntil([&] { return done.load(); }, limit)) clock.Advance(std::chrono::seconds(91));
  }
  bool advanceUntil(const std::function<bool()>& pred, base::Duration limit) {
    const auto tick = std::chrono::milliseconds(150);
    // `limit` is time on the fake clock, in whole ticks: 5 s takes 34 ticks and moves the clock
    // 5.1 s. Each tick also gives up to 20 sleeps of 1 ms in real time, cut short once the
    // predicate holds.
    for (base::Duration moved{}; !pred() && moved < limit; moved += tick) {
      clock.Advance(tick);
      for (int i = 0; i < 20 && !pred(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  }
  // Runs the capture on a task, moving the clock until it returns.
  base::Result<base::Bytes> run(const base::Context& ctx, base::Duration limit) {
    std::optional<base::Result<base::Bytes>> got;
    std::atomic<bool> done{false};
    std::thread t([&] {
      got = screenClipCapture(ctx, deps());
      done = true;
    });
    // The clock has to be moved before the join: it stands still by itself, and the task would
    // wait on it forever.
    advanceUntilDone(done, limit);
    t.join();
    return *got;
  }
};

TEST(ScreenClip, TakesTheToolsImageAndPutsTheFileListBack) {
  ClipTool t;
  const base::Bytes shot = png(gradient(30, 20));
  // The user's file list before the capture.
  ASSERT_FALSE(t.backend.writeClipboardFiles({"/tmp/a.txt", "/tmp/b.txt"}, receivedClipMarks()));
  std::atomic<bool> pausedMeanwhile{false};
  t.shell.OnOpen([&](const platform::FakeShellExec::Call& c) {
    // Read while the tool is being launched: polling has to be paused by then, or the engine's own
    // poll could pick up the tool's image as a normal copy.
    pausedMeanwhile = pollPaused.load();
    platform::PlayScreenClip(*t.other, shot)(c);
  });
  auto got = t.run(base::Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, shot);
  EXPECT_TRUE(pausedMeanwhile);
  EXPECT_FALSE(pollPaused.load());
  ASSERT_EQ(t.shell.Calls().size(), 1u);
  EXPECT_EQ(t.shell.Calls()[0].file, "ms-screenclip:");
  EXPECT_EQ(t.shell.Calls()[0].verb, "open");
  EXPECT_EQ(t.backend.readClipboardFiles(), (std::vector<std::string>{"/tmp/a.txt", "/tmp/b.txt"}));
  // The list that was put back must not carry the exclude marker either.
  for (platform::ClipFormat f : t.shared->Formats()) EXPECT_NE(t.shared->FormatName(f), kExcludeFormat);
}

TEST(ScreenClip, TextCopiedMeanwhileDoesNotEndItAndOtherFormatsLeaveItEmpty) {
  ClipTool t;
  const base::Bytes shot = png(gradient(30, 20));
  // Only a format we do not keep.
  t.put(t.fmt(u"Rich Text Format"), base::Bytes{'{', '}'});
  std::atomic<bool> textCopied{false};
  t.shell.OnOpen([&](const platform::FakeShellExec::Call&) {
    // The user copies text first, then the tool leaves its image.
    t.put(platform::CF_UNICODETEXT, platform::UnicodeTextBlock(base::Bytes{'h', 'i'}));
    // Set after the text is on the clipboard, so the test goes on only once the capture has had
    // text to look at.
    textCopied = true;
  });
  std::atomic<bool> done{false};
  std::optional<base::Result<base::Bytes>> got;
  // Run by hand and not through run(), which would keep moving the clock to the end; here the
  // image has to arrive halfway.
  std::thread run([&] {
    got = screenClipCapture(base::Context::Background(), t.deps());
    done = true;
  });
  // The tool must have been started before the image is put there.
  const bool launched = t.advanceUntil([&] { return textCopied.load(); }, std::chrono::seconds(30));
  // Another second on the clock with only text there: the capture has to keep waiting.
  t.clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(done);
  t.put(t.fmt(u"PNG"), shot);
  // 30 s for the launch, 1 s and these 40 s add up to about 71 s, below the deadline of 90 s, so
  // within these limits only the image can end the capture with success.
  t.advanceUntilDone(done, std::chrono::seconds(40));
  run.join();
  // Checked only after the join: leaving the test with the thread still joinable would terminate
  // the process.
  ASSERT_TRUE(launched);
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().Text() : "no result");
  EXPECT_EQ(**got, shot);
  // The tool's image is taken off again, and as the clipboard had held only a format that is not
  // kept, there is nothing to put back.
  EXPECT_TRUE(t.shared->Formats().empty());
}

TEST(ScreenClip, TheDeadlineTheContextAndAFailedLaunchEndIt) {
  {
    // Nothing ever comes: 90 s after the launch it gives up.
    ClipTool t;
    std::optional<base::Result<base::Bytes>> got;
    std::atomic<bool> done{false};
    std::thread run([&] {
      got = screenClipCapture(base::Context::Background(), t.deps());
      done = true;
    });
    // Both timers have to be waiting before the clock moves. If it moved earlier, the 90 s would
    // count from the later time and the steps of 89 s and 1 s would miss the deadline.
    ASSERT_TRUE(t.clock.BlockUntil(2));  // the deadline and the ticker
    t.clock.Advance(std::chrono::seconds(89));
    EXPECT_FALSE(done);
    t.clock.Advance(std::chrono::seconds(1));
    run.join();
    ASSERT_TRUE(got && !got->ok());
    // Giving up counts as a cancel, which the flow ends without a warning.
    EXPECT_TRUE(got->error().Is(errSnipCanceled));
  }
  {
    ClipTool t;
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    // Cancelled from inside the launch, so the context is already done when the wait for an image
    // begins.
    t.shell.OnOpen([&](const platform::FakeShellExec::Call&) { ctx.Cancel(); });
    auto got = t.run(ctx, std::chrono::seconds(1));
    EXPECT_TRUE(!got.ok() && got.error().Is(errSnipCanceled));
  }
  {
    ClipTool t;
    t.shell.Answer({2, 2, "not found"});
    auto got = t.run(base::Context::Background(), std::chrono::seconds(1));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "ShellExecute(ms-screenclip:) = 2");
    // The flag outlives the capture, so a failed launch has to clear it as well, or polling would
    // stay paused.
    EXPECT_FALSE(pollPaused.load());
  }
}

// ---- the overlay's geometry ----

TEST(SnipGeometry, PhysicalRectanglesAndTheSmallestSelection) {
  struct Case {
    const char* name;
    ScreenRect capture;
    toolkit::Position a, b;
    float W, H;
    ScreenRect want;
  };
  // The scale is capture size over widget size: at 150 %, 2880 / 1920 = 1.5, so 100 becomes 150
  // and a width of 200 becomes 300. Edges are rounded, then subtracted: 0.5 and 2.5 go to 1 and 3,
  // a width of 2, where rounding halves to even would start at 0. The display's origin is added
  // last, 1920 + 10 = 1930. A widget of width 0 gives an empty rectangle and no division by zero.
  const Case cases[] = {
      {"150 %", {0, 0, 2880, 1620}, {100, 100}, {300, 200}, 1920, 1080, {150, 150, 300, 150}},
      {"reversed drag", {0, 0, 2880, 1620}, {300, 200}, {100, 100}, 1920, 1080, {150, 150, 300, 150}},
      {"halves away from zero", {0, 0, 200, 200}, {0.5f, 0.5f}, {2.5f, 4.5f}, 200, 200, {1, 1, 2, 4}},
      {"display away from the origin", {1920, 0, 1280, 1024}, {10, 10}, {20, 30}, 1280, 1024, {1930, 10, 10, 20}},
      {"clipped", {0, 0, 100, 100}, {-20, 50}, {150, 120}, 100, 100, {0, 50, 100, 50}},
      {"no widget", {0, 0, 100, 100}, {0, 0}, {10, 10}, 0, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // snipPhysRect takes the smallest and the largest corner, so the caller has to sort the two
    // ends of the drag.
    toolkit::Position mn{std::min(c.a.x, c.b.x), std::min(c.a.y, c.b.y)};
    toolkit::Position mx{std::max(c.a.x, c.b.x), std::max(c.a.y, c.b.y)};
    EXPECT_EQ(snipPhysRect(c.capture, mn, mx, c.W, c.H), c.want);
  }
  // Either side below 4 pixels is too small: 3 fails however long the other side is, 4 × 4 passes.
  EXPECT_TRUE(snipTooSmall({0, 0, 3, 100}));
  EXPECT_TRUE(snipTooSmall({0, 0, 100, 2}));
  EXPECT_FALSE(snipTooSmall({0, 0, 4, 4}));

  // The display at the origin is the primary one, even when listed second. Without one there,
  // another display is taken, and with no display the result is empty.
  platform::FakeScreen two({{1920, 0, 1280, 1024}, {0, 0, 1920, 1080}}, nullptr);
  EXPECT_EQ(primaryDisplay(two), (ScreenRect{0, 0, 1920, 1080}));
  platform::FakeScreen away({{100, 0, 800, 600}}, nullptr);
  EXPECT_EQ(primaryDisplay(away), (ScreenRect{100, 0, 800, 600}));
  platform::FakeScreen none({}, nullptr);
  EXPECT_FALSE(primaryDisplay(none));
}

TEST(SnipCrop, ThePartOfTheCaptureAsPNGClippedToIt) {
  // A capture of a display away from the origin, with an alpha ramp in one corner.
  platform::ScreenImage cap{{1920, 100, 300, 200}, {}};
  cap.pix.resize(300 * 200 * 4);
  for (int y = 0; y < 200; y++)
    for (int x = 0; x < 300; x++) {
      uint8_t* p = &cap.pix[(size_t(y) * 300 + size_t(x)) * 4];
      // In the corner x + y runs from 281 + 181 = 462 to 299 + 199 = 498, which as a byte is 206
      // to 242: translucent throughout, so a crop that dropped or premultiplied alpha would
      // differ.
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y), p[3] = x > 280 && y > 180 ? uint8_t(x + y) : 255;
    }
  struct Case {
    const char* name;
    // `r` is in screen coordinates, so `want` is `r` less the capture's origin {1920, 100},
    // clipped: {1930, 120} becomes {10, 20}. The one over the edges runs from x 1900 to 2300 and y
    // 250 to 350; what lies inside is 1920 to 2220 and 250 to 300, hence {0, 150, 300, 50}.
    ScreenRect r, want;  // want in the capture's pixels
  } cases[] = {
      {"inside", {1930, 120, 40, 30}, {10, 20, 40, 30}},
      {"one pixel", {2000, 150, 1, 1}, {80, 50, 1, 1}},
      {"one column, full height", {1921, 100, 1, 200}, {1, 0, 1, 200}},
      {"over the edges, with alpha", {1900, 250, 400, 100}, {0, 150, 300, 50}},
      {"all of it", {1920, 100, 300, 200}, {0, 0, 300, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = cropPNG(cap, c.r);
    ASSERT_TRUE(png.ok()) << png.error().Text();
    DecodedImage d = decodeImage(*png);
    ASSERT_FALSE(d.err) << d.err.Text();
    ASSERT_EQ(d.image.w, c.want.w);
    ASSERT_EQ(d.image.h, c.want.h);
    // Compared row by row, because the rows of a crop lie 300 pixels apart in the capture. All
    // four channels must match exactly, as PNG is lossless.
    for (int y = 0; y < c.want.h; y++)
      ASSERT_EQ(0, std::memcmp(d.image.at(0, y), &cap.pix[(size_t(c.want.y + y) * 300 + size_t(c.want.x)) * 4],
                               size_t(c.want.w) * 4))
          << "row " << y;
  }
  EXPECT_FALSE(cropPNG(cap, {0, 0, 100, 100}).ok()) << "outside the capture";
  EXPECT_FALSE(cropPNG(cap, {1930, 120, 0, 10}).ok()) << "empty";
  // The bounds promise 300 × 200 × 4 = 240,000 bytes and there are 100. It has to be refused
  // before any row is read, even for a small crop.
  platform::ScreenImage shortCap{{0, 0, 300, 200}, std::vector<uint8_t>(100)};
  EXPECT_FALSE(cropPNG(shortCap, {0, 0, 10, 10}).ok()) << "fewer bytes than its bounds";
}

}  // namespace
}  // namespace tandril
