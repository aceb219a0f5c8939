#include "client/clip/clipboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "client/clip/clipmark.h"
#include "client/core/crashlog.h"
#include "client/engine/protocol.h"
#include "tests/client/clip/clip_fixture.h"
#include "tests/platform/scoped_env.h"

namespace tandril::cliptest {
namespace {
using platform::CF_DIB;
using platform::CF_UNICODETEXT;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

ClipItem item(uint8_t kind, std::string data) {
  ClipItem it;
  it.Kind = kind;
  it.Data = std::make_shared<const Bytes>(data.begin(), data.end());
  return it;
}
std::string text(const ClipItem& it) { return std::string(it.Data->begin(), it.Data->end()); }

// ---- merger ----

struct Merger : ::testing::Test {
  base::FakeClock clock;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Chan<ClipItem> inbox{2};
  base::Chan<ClipItem> out{4};
  std::thread task{[this] { runMerger(ctx, clock, inbox, out); }};

  ~Merger() override {
    ctx.Cancel();
    task.join();
  }
  void feed(const std::vector<ClipItem>& items) {
    for (const auto& it : items) ASSERT_EQ(inbox.Push(it), base::PushStatus::Ok);
    // Pushes return once the merger has taken the earlier items; wait for the last.
    ASSERT_TRUE(clock.BlockUntil(1));
    for (int i = 0; i < 10000 && inbox.Size() > 0; i++) std::this_thread::sleep_for(milliseconds(1));
  }
};

// Within one window the highest rank wins, the earliest of equal rank.
TEST_F(Merger, HighestRankOfTheWindow) {
  struct Case {
    std::vector<ClipItem> items;
    std::string want;
  } cases[] = {
      {{item(KindText, "t1"), item(KindImage, "img"), item(KindText, "t2")}, "img"},
      {{item(KindImage, "img"), item(KindFile, "file")}, "file"},
      {{item(KindImage, "first"), item(KindImage, "second")}, "first"},
      {{item(KindFile, "file"), item(KindImage, "img")}, "file"},
      {{item(KindText, "a"), item(KindText, "b")}, "a"},
  };
  for (const auto& c : cases) {
    feed(c.items);
    clock.Advance(milliseconds(400));
    auto got = out.PopFor(std::chrono::seconds(5));
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), c.want);
    EXPECT_EQ(out.Size(), 0u);
  }
}

// The window opens with its first item and is not extended by later ones.
TEST_F(Merger, WindowIsNotExtended) {
  feed({item(KindText, "a")});
  clock.Advance(milliseconds(300));
  feed({item(KindImage, "b")});
  clock.Advance(milliseconds(100));
  auto got = out.PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "b");
}

TEST_F(Merger, ContextEndDropsThePendingItemAndClosesTheQueue) {
  feed({item(KindImage, "pending")});
  ctx.Cancel();
  task.join();
  task = std::thread([] {});
  EXPECT_TRUE(out.Closed());
  EXPECT_FALSE(out.TryPop());
}

// A full output queue makes the merger wait with its item instead of dropping it.
TEST_F(Merger, WaitsForAFullOutputQueue) {
  for (int i = 0; i < 4; i++) ASSERT_EQ(out.TryPush(item(KindText, "old")), base::PushStatus::Ok);
  feed({item(KindImage, "waiting")});
  clock.Advance(milliseconds(400));
  // The merger now waits on the output queue: the inbox holds two items, a third is refused.
  EXPECT_EQ(inbox.TryPush(item(KindText, "a")), base::PushStatus::Ok);
  EXPECT_EQ(inbox.TryPush(item(KindText, "b")), base::PushStatus::Ok);
  EXPECT_EQ(inbox.TryPush(item(KindText, "c")), base::PushStatus::Full);
  ASSERT_TRUE(out.TryPop());
  std::optional<ClipItem> got;
  for (int i = 0; i < 4; i++) got = out.PopFor(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "waiting");
}

// ---- echo guard and hashes ----

TEST(EchoGuard, KeepsTheNewest32) {
  echoGuard g;
  auto h = [](int i) {
    Hash32 x{};
    x[0] = uint8_t(i);
    return x;
  };
  for (int i = 0; i < 32; i++) g.rememberHash(h(i));
  g.rememberHash(h(0));  // already there: does not move
  g.rememberHash(h(32));
  EXPECT_FALSE(g.hitHash(h(0)));
  EXPECT_TRUE(g.hitHash(h(1)));
  EXPECT_TRUE(g.hitHash(h(32)));
}

TEST(EchoGuard, TextNewlinesEitherWay) {
  EXPECT_EQ(normalizeNewlines(base::AsBytes("a\r\nb\rc\n")), Bytes({'a', '\n', 'b', '\n', 'c', '\n'}));
  EXPECT_FALSE(normalizeNewlines(base::AsBytes("a\nb")));

  echoGuard wroteCRLF;
  wroteCRLF.remember(KindText, base::AsBytes("one\r\ntwo"));
  EXPECT_TRUE(wroteCRLF.hit(KindText, base::AsBytes("one\ntwo")));
  EXPECT_FALSE(wroteCRLF.hit(KindText, base::AsBytes("one two")));

  echoGuard wroteLF;
  wroteLF.remember(KindText, base::AsBytes("one\ntwo"));
  EXPECT_TRUE(wroteLF.hit(KindText, base::AsBytes("one\r\ntwo")));
  EXPECT_FALSE(wroteLF.hit(KindFile, base::AsBytes("one\r\ntwo"))) << "only text is normalised";
}

TEST(EchoGuard, PixelHashSeesThroughEncodings) {
  const Image pic = gradient(9, 7);
  const Bytes p = png(pic), b = bmp(pic);
  ASSERT_NE(p, b);
  echoGuard g;
  g.remember(KindImage, p);
  EXPECT_TRUE(g.hit(KindImage, b)) << "same pixels, other encoding";
  EXPECT_FALSE(g.hit(KindImage, png(gradient(9, 8))));
  EXPECT_FALSE(g.hit(KindImage, Bytes{1, 2, 3}));

  EXPECT_EQ(pixelHash(png(solid(3, 2, 10, 20, 30, 0))), pixelHash(png(solid(3, 2, 10, 20, 30, 255))));
  EXPECT_NE(pixelHash(png(solid(3, 2, 10, 20, 30, 7))), pixelHash(png(solid(3, 2, 10, 20, 30, 255))));
  EXPECT_NE(pixelHash(png(solid(3, 2, 1, 1, 1))), pixelHash(png(solid(2, 3, 1, 1, 1)))) << "size counts";
  // w and h big-endian, then RGBA from the top.
  Bytes want = {0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 255, 4, 5, 6, 255};
  Image two(1, 2);
  const uint8_t px[8] = {1, 2, 3, 255, 4, 5, 6, 255};
  std::copy(px, px + 8, two.pix.begin());
  const Bytes sum = base::Sha256Sum(want);
  const auto h = pixelHash(png(two));
  ASSERT_TRUE(h);
  EXPECT_EQ(Bytes(h->begin(), h->end()), sum);
}

// ---- the watcher and writer on the shared clipboard ----

uint32_t crc32(std::span<const uint8_t> d) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : d) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// The same PNG with a text chunk after its header: other bytes, the same picture.
Bytes withTextChunk(const Bytes& png) {
  Bytes chunk = {0, 0, 0, 5, 't', 'E', 'X', 't', 'k', 0, 'v', 'a', 'l'};
  const uint32_t c = crc32(std::span(chunk).subspan(4));
  for (int i = 3; i >= 0; i--) chunk.push_back(uint8_t(c >> (8 * i)));
  Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

// Counts polls of the real back end, so a test knows a pass has come.
struct SpyBackend : clipBackend {
  explicit SpyBackend(clipBackend& in) : in(in) {}
  void Init() override { in.Init(); }
  PollResult Poll() override {
    const int me = ++started;
    PollResult r = in.Poll();
    finished = me;
    return r;
  }
  PickedImage ReadImage() override { return in.ReadImage(); }
  base::Error WriteFiles(const std::vector<std::string>& p, const std::vector<clipMark>& m) override {
    return in.WriteFiles(p, m);
  }
  ImageWrite WriteImage(std::span<const uint8_t> d, const std::vector<clipMark>& m) override {
    return in.WriteImage(d, m);
  }
  base::Error WriteText(std::span<const uint8_t> d, const std::vector<clipMark>& m) override {
    return in.WriteText(d, m);
  }
  std::optional<uint32_t> Sequence() override { return in.Sequence(); }
  clipBackend& in;
  std::atomic<int> started{0};   // polls begun
  std::atomic<int> finished{0};  // the number of the last poll that returned
};

struct FakePortable : platform::PortableClipboard {
  base::Error Init() override { return initErr; }
  base::Error WriteImage(std::span<const uint8_t> png) override {
    if (imageErr) return imageErr;
    images.emplace_back(png.begin(), png.end());
    return {};
  }
  base::Error WriteText(std::span<const uint8_t> t) override {
    texts.emplace_back(t.begin(), t.end());
    return {};
  }
  base::Error initErr;
  base::Error imageErr;  // WriteImage fails with it
  std::vector<Bytes> images, texts;
};

struct Watcher : ::testing::Test, ClipWorld {
  nativeBackend native{*ours, clock};
  SpyBackend spy{native};
  FakePortable portable;
  std::vector<std::string> receiveDirPaths;
  std::shared_ptr<Clipboard> clip;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<base::Chan<ClipItem>> out;
  fs::path dir = fs::temp_directory_path() / ("clipwatch-" + std::to_string(::getpid()));

  void SetUp() override {
    fs::create_directories(dir);
    ClipboardDeps deps;
    deps.backend = &spy;
    deps.portable = &portable;
    deps.clock = &clock;
    deps.allInReceiveDir = [this](const std::vector<std::string>& paths) {
      for (const auto& p : paths)
        if (p.rfind((dir / "recv").string(), 0) != 0) return false;
      return !paths.empty();
    };
    auto made = NewClipboard(deps);
    ASSERT_TRUE(made);
    clip = *made;
  }
  void TearDown() override {
    ctx.Cancel();
    clip.reset();
    fs::remove_all(dir);
    setMarkReceived(true);
    pollPaused = false;
  }
  void watch(bool images = true, bool files = true) {
    out = clip->Watch(ctx, images, files);
    ASSERT_TRUE(clock.BlockUntil(1)) << "the poller's tick";
  }

  // One poller tick: the clock moves 500 ms at once and stands still until a poll begun
  // after the move has returned. The clock moves only here, so a pass reads the time of
  // its own tick, or of the next one when the test moves on quickly.
  void tick(int n = 1) {
    for (int i = 0; i < n; i++) {
      const int before = spy.started;
      clock.Advance(milliseconds(500));
      waitReal([&] { return spy.finished > before; }, std::chrono::seconds(10));
      ASSERT_GT(spy.finished, before);
    }
  }
  // The poller has taken in the clipboard's current content.
  void seen() {
    tick();
    EXPECT_EQ(native.lastSeq(), ours->GetClipboardSequenceNumber());
  }
  template <class P>
  static bool waitReal(P pred, base::Duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
    return pred();
  }
  // The next item, within a few ticks.
  std::optional<ClipItem> next() {
    for (int i = 0; i < 20 && out->Size() == 0; i++) {
      tick();
      waitReal([&] { return out->Size() > 0; }, milliseconds(50));
    }
    return out->TryPop();
  }
  // A text copy that must come out next: whatever was dropped before it stays dropped.
  void expectNextIsMarker(const char* why) {
    static int n = 0;
    const std::u16string s = u"marker" + std::u16string(1, char16_t(u'a' + n++ % 26));
    put({{CF_UNICODETEXT, utf16z(s)}});
    auto got = next();
    ASSERT_TRUE(got) << why;
    EXPECT_EQ(got->Kind, KindText) << why;
  }
  std::string touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
};

// A large PNG beside a DIB is one image item; the same copy again within 2 s is nothing;
// 2 s after the last repeat it counts again.
TEST_F(Watcher, OneImageAndTheTwoSecondRule) {
  watch();
  const Image pic = gradient(400, 300);
  const Bytes p = png(pic);
  const std::vector<std::pair<ClipFormat, Bytes>> copy = {{reg(u"PNG"), p}, {CF_DIB, encodeDIB(pic)->dib}};
  put(copy);
  seen();
  put(copy);
  seen();
  put(copy);
  seen();
  // One item; nothing came of either repeat; 3 s after the last one the copy counts again.
  auto got = next();
  ASSERT_TRUE(got);
  tick(6);
  waitReal([&] { return out->Size() > 0; }, milliseconds(50));
  EXPECT_EQ(out->Size(), 0u);
  EXPECT_EQ(got->Kind, KindImage);
  EXPECT_EQ(got->Format, "png");
  EXPECT_EQ(*got->Data, p);
  EXPECT_FALSE(got->Shot || got->Direct);

  put(copy);
  got = next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->Data, p);
}

// A received image is written in four representations with the marks; neither our own
// write nor another program's re-encoding of the same picture comes back.
TEST_F(Watcher, ReceivedImageIsNotCollectedAgain) {
  watch();
  const Image pic = gradient(30, 20);
  const Bytes j = jpeg(pic);
  clip->Write(KindImage, j);
  EXPECT_EQ(formatNames(),
            (std::vector<std::string>{"JFIF", "PNG", "17", "8", "ExcludeClipboardContentFromMonitorProcessing",
                                      "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"}));
  const Bytes written = *shared->Data(reg(u"PNG"));

  // Another program puts back our PNG, then the same pixels in other bytes.
  put({{reg(u"PNG"), written}});
  seen();
  const Bytes other = withTextChunk(written);
  ASSERT_NE(other, written);
  ASSERT_EQ(decodeImage(other).image.pix, decodeImage(written).image.pix);
  put({{reg(u"PNG"), other}});
  seen();
  expectNextIsMarker("own image echoed");
}

TEST_F(Watcher, ReceivedTextAndMarksSwitch) {
  watch();
  setMarkReceived(false);
  clip->Write(KindText, base::AsBytes("line1\r\nline2"));
  EXPECT_EQ(formatNames(), std::vector<std::string>{"13"});
  // Read back with bare line feeds by another program: still ours.
  put({{CF_UNICODETEXT, utf16z(u"line1\nline2")}});
  seen();
  expectNextIsMarker("own text with other newlines");

  setMarkReceived(true);
  clip->WriteOwn(KindText, base::AsBytes("own"));
  EXPECT_EQ(formatNames(), std::vector<std::string>{"13"}) << "WriteOwn writes no marks";
  clip->Write(KindText, base::AsBytes("marked"));
  EXPECT_EQ(formatNames().size(), 4u);
}

TEST_F(Watcher, FileLists) {
  watch();
  const std::string a = touch(dir / "recv" / "sub" / "a.png"), b = touch(dir / "recv" / "b.txt");
  const std::string outside = touch(dir / "elsewhere" / "c.txt");

  put({{platform::CF_HDROP, *hdropBlock({a, b})}});
  seen();
  put({{platform::CF_HDROP, *hdropBlock({a, outside})}});
  auto got = next();
  ASSERT_TRUE(got) << "one path outside the receive folder makes the list count";
  EXPECT_EQ(got->Kind, KindFile);
  EXPECT_EQ(got->Paths, (std::vector<std::string>{a, outside}));
  EXPECT_EQ(text(*got), a + "\n" + outside);

  // Our own file list is not collected.
  ASSERT_FALSE(clip->WriteFiles({outside}));
  EXPECT_EQ(formatNames().size(), 5u);
  put({{platform::CF_HDROP, *hdropBlock({outside})}});
  seen();
  expectNextIsMarker("own file list");
}

// Files of one copied list arrive one by one: each joins the list written for the file
// received before it, while the clipboard still holds that list and within 5 s of it.
TEST_F(Watcher, ReceivedFilesOfOneListJoinWhileTheClipboardHoldsTheirList) {
  using List = std::vector<std::string>;
  const std::string a = touch(dir / "recv" / "a.txt"), b = touch(dir / "recv" / "b.txt"),
                    c = touch(dir / "recv" / "c.txt");
  auto onClipboard = [&]() -> List {
    auto d = shared->Data(platform::CF_HDROP);
    return d ? hdropNames(*d) : List{};
  };
  struct Case {
    const char* name;
    std::function<void()> between;
    List want;
  } cases[] = {
      {"one after another", [] {}, {a, b}},
      {"4 s apart", [&] { clock.Advance(std::chrono::seconds(3)); }, {a, b}},
      {"6 s apart", [&] { clock.Advance(std::chrono::seconds(5)); }, {b}},
      {"text copied between", [&] { put({{CF_UNICODETEXT, utf16z(u"typed")}}); }, {b}},
      {"a file put back from the recent list", [&] { ASSERT_FALSE(clip->WriteFiles({c})); }, {b}},
      {"an image received between", [&] { clip->Write(KindImage, png(solid(2, 2, 1, 2, 3))); }, {b}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clock.Advance(std::chrono::seconds(60));  // nothing of the case before
    ASSERT_FALSE(clip->WriteReceivedFile(a));
    EXPECT_EQ(onClipboard(), List{a});
    clock.Advance(std::chrono::seconds(1));
    k.between();
    ASSERT_FALSE(clip->WriteReceivedFile(b));
    EXPECT_EQ(onClipboard(), k.want);
  }
  // A third joins the two; one that came already is not listed twice.
  clock.Advance(std::chrono::seconds(60));
  for (const std::string& f : {a, b, c, c}) {
    ASSERT_FALSE(clip->WriteReceivedFile(f));
    clock.Advance(std::chrono::seconds(4));
  }
  EXPECT_EQ(onClipboard(), (List{a, b, c}));
}

TEST_F(Watcher, SwitchesAndPause) {
  watch(/*images=*/false, /*files=*/false);
  put({{reg(u"PNG"), png(solid(2, 2, 1, 2, 3))}});
  seen();
  put({{platform::CF_HDROP, *hdropBlock({touch(dir / "x.txt")})}, {CF_UNICODETEXT, utf16z(u"with files")}});
  seen();
  expectNextIsMarker("images and files off");

  pollPaused = true;
  put({{CF_UNICODETEXT, utf16z(u"while paused")}});
  const int polls = spy.started;
  clock.AdvanceUntil([] { return false; }, milliseconds(100), milliseconds(1500));
  EXPECT_EQ(spy.started, polls) << "no pass while paused";
  pollPaused = false;
  auto got = next();
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "while paused") << "a change made while paused is seen afterwards";
}

TEST_F(Watcher, ContextEndClosesTheQueue) {
  watch();
  put({{CF_UNICODETEXT, utf16z(u"late")}});
  seen();
  ctx.Cancel();
  for (int i = 0; i < 5000 && !out->Closed(); i++) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(out->Closed());
  EXPECT_FALSE(out->TryPop()) << "the pending item is dropped";
}

// Direct writes that fail fall back to the portable layer.
struct FailingBackend : clipBackend {
  void Init() override {}
  PollResult Poll() override { return {}; }
  PickedImage ReadImage() override { return {}; }
  base::Error WriteFiles(const std::vector<std::string>&, const std::vector<clipMark>&) override {
    return base::Error("clipboard busy");
  }
  ImageWrite WriteImage(std::span<const uint8_t>, const std::vector<clipMark>&) override { return {}; }
  base::Error WriteText(std::span<const uint8_t>, const std::vector<clipMark>&) override {
    return base::Error("clipboard busy");
  }
};

// A fault inside a poll or a write is caught: the poll yields nothing and the watcher
// goes on; the write is abandoned and the caller carries on.
struct FaultyBackend : FailingBackend {
  PollResult Poll() override {
    if (polls++ == 0) throw std::runtime_error("bad memory");
    PollResult r;
    r.changed = polls == 2;
    r.clip.Text = "after the fault";
    return r;
  }
  ImageWrite WriteImage(std::span<const uint8_t>, const std::vector<clipMark>&) override {
    throw std::runtime_error("bad memory");
  }
  std::atomic<int> polls{0};
};

TEST(ClipboardFaults, CaughtAndSkipped) {
  FaultyBackend be;
  FakePortable portable;
  base::FakeClock clock;
  ClipboardDeps deps;
  deps.backend = &be;
  deps.portable = &portable;
  deps.clock = &clock;
  auto clip = *NewClipboard(deps);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto out = clip->Watch(ctx, true, true);
  ASSERT_TRUE(clock.BlockUntil(1));
  ASSERT_TRUE(clock.AdvanceUntil([&] { return out->Size() > 0; }, milliseconds(100), std::chrono::seconds(60)));
  auto got = out->TryPop();
  EXPECT_EQ(text(*got), "after the fault");
  EXPECT_GE(be.polls, 2);

  clip->Write(KindImage, png(solid(1, 1, 0, 0, 0)));
  EXPECT_TRUE(portable.images.empty()) << "the faulty write is abandoned, not retried";
  EXPECT_TRUE(clipMu.try_lock()) << "the lock is released";
  clipMu.unlock();
  ctx.Cancel();
}

TEST(ClipboardWrite, PortableFallback) {
  FailingBackend be;
  FakePortable portable;
  base::FakeClock clock;
  ClipboardDeps deps;
  deps.backend = &be;
  deps.portable = &portable;
  deps.clock = &clock;
  auto clip = NewClipboard(deps);
  ASSERT_TRUE(clip);
  const Image pic = gradient(5, 5);
  (*clip)->Write(KindImage, jpeg(pic));
  (*clip)->Write(KindText, base::AsBytes("hello"));
  (*clip)->Write(KindImage, Bytes{1, 2, 3});  // no PNG can be made: nothing
  ASSERT_EQ(portable.images.size(), 1u);
  EXPECT_EQ(decodeImage(portable.images[0]).format, "png");
  EXPECT_EQ(portable.texts, std::vector<Bytes>{Bytes({'h', 'e', 'l', 'l', 'o'})});
  EXPECT_EQ((*clip)->WriteFiles({"/x"}).Text(), "clipboard busy") << "no fallback for file lists";

  FakePortable broken;
  broken.initErr = base::Error("no clipboard");
  deps.portable = &broken;
  auto failed = NewClipboard(deps);
  EXPECT_EQ(failed.error().Text(), "no clipboard");
}

// A long image: the bitmaps of the direct write cannot hold 40000 rows, so the back end
// writes nothing and the image goes on as PNG through the portable layer.
TEST(ClipboardWrite, LongImageGoesOnAsPNG) {
  ClipWorld world;
  nativeBackend native(*world.ours, world.clock);
  FakePortable portable;
  ClipboardDeps deps;
  deps.backend = &native;
  deps.portable = &portable;
  deps.clock = &world.clock;
  auto clip = NewClipboard(deps);
  ASSERT_TRUE(clip);
  world.put({{CF_UNICODETEXT, utf16z(u"old")}});
  const Image tall = gradient(10, 40000);
  (*clip)->Write(KindImage, jpeg(tall));
  EXPECT_EQ(world.formatNames(), std::vector<std::string>{"13"}) << "the back end wrote nothing";
  ASSERT_EQ(portable.images.size(), 1u);
  DecodedImage got = decodeImage(portable.images[0]);
  ASSERT_EQ(got.format, "png");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.image.w, 10);
  EXPECT_EQ(got.image.h, 40000);
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every image that cannot be put on the clipboard leaves a log line saying why.
TEST(ClipboardWrite, ImagesThatCannotGoOnAreLogged) {
  testenv::TempHome home;
  ResetLogForTest();
  InitLog("test", {.redirectStderr = false, .fatalHandlers = false});
  FailingBackend be;
  FakePortable portable;
  base::FakeClock clock;
  ClipboardDeps deps;
  deps.backend = &be;
  deps.portable = &portable;
  deps.clock = &clock;
  auto clip = NewClipboard(deps);
  ASSERT_TRUE(clip);
  // A JPEG whose frame header claims 30000 x 30000 pixels.
  const std::string huge("\xFF\xD8\xFF\xC0\x00\x11\x08\x75\x30\x75\x30\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21);
  const Bytes small = png(solid(2, 2, 1, 2, 3));
  struct Case {
    const char* name;
    Bytes data;
    base::Error portableErr;
    std::string want;
  } cases[] = {
      {"not an image", Bytes{1, 2, 3}, {}, "图片放不上剪贴板(格式不明,3 字节):unrecognized image format"},
      {"over the pixel cap", Bytes(huge.begin(), huge.end()), {},
       "图片放不上剪贴板(jpeg,21 字节):image too large: 30000 x 30000 pixels, more than 100000000"},
      {"portable layer fails", small, base::Error("OpenClipboard failed"),
       "图片放不上剪贴板(png," + std::to_string(small.size()) + " 字节):OpenClipboard failed"},
  };
  for (const auto& c : cases) {
    portable.imageErr = c.portableErr;
    const size_t before = readAll(LogPath()).size();
    (*clip)->Write(KindImage, c.data);
    const std::string added = readAll(LogPath()).substr(before);
    EXPECT_NE(added.find(c.want + "\n"), std::string::npos) << c.name << ": " << added;
  }
  EXPECT_TRUE(portable.images.empty());
  ResetLogForTest();
}

}  // namespace
}  // namespace tandril::cliptest
