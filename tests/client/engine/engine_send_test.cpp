// Sending a copied image, and the collector's decisions for every clipboard item.
#include "client/engine/engine_send.h"

#include <thread>

#include "tests/client/engine/sync_fixture.h"

namespace tandril::synctest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

ClipItem imageItem(const Bytes& data, std::string format = "png") {
  ClipItem it;
  it.Kind = KindImage;
  it.Data = std::make_shared<const Bytes>(data);
  it.Format = std::move(format);
  return it;
}

struct SendItem : SyncFixture {
  // The wait for room is zero, so a full queue refuses at once and the clock need not move.
  base::Error send(const ClipItem& it, bool forced = false) {
    return sendItem(*e, a.ctx, a.box, a.outbound, forced, base::Duration::zero(), it);
  }
  // The payload the frames of a queued transfer carry, opened as a receiver would.
  Bytes opened(const transfer& t) {
    // Feed gives a payload only with the frame that completes it, so out stays empty if the frames
    // are incomplete.
    Assembler as(a.box, clock);
    Bytes out;
    for (const auto& f : t.frames) {
      auto r = as.Feed(f);
      EXPECT_FALSE(r.err);
      if (r.payload) out = *r.payload;
    }
    return out;
  }
  // Pushes empty transfers until the queue refuses, so the tests do not depend on its capacity.
  void fillQueue() {
    while (a.outbound->TryPush(std::make_shared<transfer>()) == base::PushStatus::Ok) {
    }
  }
  void drainQueue() {
    while (a.outbound->TryPop()) {
    }
  }
  // Sends become routed when this device is a sender and receivers are named, so both the roles
  // and the device's own id have to be set.
  void routeTo(DeviceIDs receivers) {
    e->SetRolesDuplex({1}, receivers, false);
    e->SetMyDevice(1);
  }
};

TEST_F(SendItem, ABroadcastImageIsSealedReportedAndQueued) {
  const Bytes img = png(smooth(90, 60));
  ASSERT_FALSE(send(imageItem(img)));
  auto t = a.outbound->TryPop();
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->kind, KindImage);
  EXPECT_FALSE((*t)->targets);
  EXPECT_EQ((*t)->name, "PNG");
  EXPECT_EQ((*t)->bytes, int64_t(img.size()));
  ASSERT_FALSE((*t)->frames.empty());
  EXPECT_EQ((*t)->frames[0][2], flagLast);  // no flagRouted
  EXPECT_EQ(opened(**t), img);

  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  const Event& ev = evs[0];
  EXPECT_EQ(ev.Kind, EvSendStart);
  EXPECT_EQ(ev.ID, (*t)->id);
  EXPECT_EQ(ev.Text, "PNG");
  EXPECT_EQ(ev.Width, 90);
  EXPECT_EQ(ev.Height, 60);
  // The compression report is there even when compression is off, with the reason and the original
  // size.
  ASSERT_TRUE(ev.Comp);
  EXPECT_EQ(ev.Comp->Why, compOff);
  EXPECT_EQ(ev.Comp->OrigBytes, int64_t(img.size()));
}

TEST_F(SendItem, ARoutedSendCarriesItsTargets) {
  routeTo({2, 3});
  ASSERT_FALSE(send(imageItem(png(smooth(30, 30)))));
  auto t = a.outbound->TryPop();
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->targets, (DeviceIDs{2, 3}));
  // A small image fits in one frame, so the first frame is also the last and carries both flags.
  EXPECT_EQ((*t)->frames[0][2], flagLast | flagRouted);
}

TEST_F(SendItem, ACompressedImageReportsWhatIsSent) {
  Config cfg = DefaultConfig();
  cfg.RecvDir = recvDir.string();
  cfg.CompressImages = true;
  e->SetPrefs(cfg);
  const Bytes img = png(noisy(2000, 1500));
  ASSERT_FALSE(send(imageItem(img)));
  auto t = a.outbound->TryPop();
  ASSERT_TRUE(t);
  // A missing payload becomes empty bytes, so the check fails instead of reading through a null
  // pointer.
  EXPECT_EQ(sniffImageFormat((*t)->payload ? *(*t)->payload : Bytes{}), "jpeg");
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Kind, EvLog);
  EXPECT_EQ(evs[0].Text.rfind(T("engine.compressed").substr(0, 6), 0), 0u) << evs[0].Text;
  const Event& start = evs[1];
  EXPECT_EQ(start.Text, "JPG");
  EXPECT_EQ(start.Bytes, (*t)->bytes);
  // The event's own size and dimensions are those of what is sent, while Comp keeps the original
  // ones.
  EXPECT_LT(start.Bytes, int64_t(img.size()));
  // 2000 x 1500 is scaled by 0.96 to 1920 x 1440, which keeps the proportions.
  EXPECT_EQ(start.Width, 1920);
  EXPECT_EQ(start.Height, 1440);
  ASSERT_TRUE(start.Comp);
  EXPECT_EQ(start.Comp->Why, compDone);
  EXPECT_EQ(start.Comp->OrigBytes, int64_t(img.size()));
  EXPECT_EQ(start.Comp->OrigW, 2000);
  EXPECT_EQ(start.Comp->OrigH, 1500);
}

TEST_F(SendItem, AnImageLookingLikeOneJustReceivedIsSentOnlyWhenForced) {
  const Image pic = smooth(64, 64);
  const Bytes received = png(pic);
  e->picLog.add({imagePrint(received)}, {payloadDigest(KindImage, received)});
  // The JPEG has other bytes than the received PNG, so the digest cannot match; the image is
  // recognised by its print.
  const Bytes again = *encodeJPEG(pic, 95);  // another program re-encoded it
  EXPECT_EQ(send(imageItem(again, "jpeg")).Text(), "echo");
  EXPECT_FALSE(a.outbound->TryPop());
  EXPECT_FALSE(send(imageItem(again, "jpeg"), true));
  EXPECT_TRUE(a.outbound->TryPop());
}

TEST_F(SendItem, TextNeverLeaves) {
  ClipItem it;
  it.Kind = KindText;
  it.Data = std::make_shared<const Bytes>(Bytes{'h', 'i'});
  // Forcing lifts the echo check for images, but text is refused all the same.
  EXPECT_TRUE(send(it, true));
  EXPECT_FALSE(a.outbound->TryPop());
}

TEST_F(SendItem, AFullQueueWaitsOnTheClockAndAStopCancels) {
  fillQueue();
  base::Error got;
  std::atomic<bool> done{false};
  std::thread t([&] {
    got = sendItem(*e, a.ctx, a.box, a.outbound, true, seconds(30), imageItem(png(smooth(20, 20))));
    done = true;
  });
  // Waits until the send has armed its timer. If the clock moved before that, the 30 s would be
  // counted from a later time and the steps below would not reach the end.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(seconds(29));
  // Real time for the other thread, so that a wait ending one second too early would show.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(done.load());
  clock.Advance(seconds(1));
  t.join();
  EXPECT_EQ(got.Text(), "queue full");

  std::thread u([&] { got = sendItem(*e, a.ctx, a.box, a.outbound, true, seconds(30), imageItem(png(smooth(21, 20)))); });
  ASSERT_TRUE(clock.BlockUntil(1));
  // The queue is still full and the clock has not moved, so only the cancel can end this wait, and
  // it gives its own error.
  a.ctx.Cancel();
  u.join();
  EXPECT_TRUE(got.Is(errSendCanceled));
}

// Sends that never reached the queue: each cause, three times, then a fourth try that can go.
TEST_F(SendItem, TriesThatWereNotQueuedDoNotCountAsRepeats) {
  // block makes sending impossible, unblock lifts that again, and err is the text each blocked try
  // must return.
  struct cause {
    std::string name;
    std::function<void(SendItem&)> block, unblock;
    std::string err;
  };
  const std::vector<cause> causes = {
      {"queue full", [](SendItem& f) { f.fillQueue(); }, [](SendItem& f) { f.drainQueue(); }, "queue full"},
      {"pick closed",
       [](SendItem& f) {
         f.routeTo({2});
         Config c = DefaultConfig();
         c.RecvDir = f.recvDir.string();
         c.CompressImages = false;
         c.PickMode = "ask";
         f.e->SetPrefs(c);
         // An empty pick result stands for a picker closed without a choice.
         f.e->PickTargets = [](const base::Context&, const PickRequest&) { return PickResult{}; };
       },
       [](SendItem& f) { f.e->PickTargets = nullptr; }, "pick canceled"},
  };
  int n = 0;
  for (const auto& c : causes) {
    SCOPED_TRACE(c.name);
    // Each cause gets an image of its own, so repeats of one are not counted for the other.
    const ClipItem it = imageItem(png(smooth(40, 40, ++n)));
    c.block(*this);
    for (int i = 0; i < 3; i++) EXPECT_EQ(send(it, true).Text(), c.err);
    c.unblock(*this);
    // If the three refused tries counted as repeats, this fourth one would end with "loop", as it
    // does in the next test after three queued sends.
    EXPECT_FALSE(send(it, true));
    EXPECT_TRUE(a.outbound->TryPop());
    EXPECT_EQ(countText(events(), T("engine.loopbreak")), 0u);
    drainQueue();
  }
}

TEST_F(SendItem, LoopGuardStillStopsTheFourthQueuedSend) {
  const ClipItem it = imageItem(png(smooth(40, 41)));
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(send(it, true));
    drainQueue();
  }
  // The guard holds for forced sends too. Both blocked tries return the error, but the notice is
  // given once.
  EXPECT_EQ(send(it, true).Text(), "loop");
  EXPECT_EQ(send(it, true).Text(), "loop");
  EXPECT_EQ(countText(events(), T("engine.loopbreak")), 1u);
  // The guard is not permanent: after 181 s without a queued send the same image may go again.
  clock.Advance(seconds(181));
  EXPECT_FALSE(send(it, true));
}

TEST_F(SendItem, ASendTheQueueRefusedEndsItsRow) {
  fillQueue();
  EXPECT_EQ(send(imageItem(png(smooth(33, 33)))).Text(), "queue full");
  auto evs = events();
  ASSERT_EQ(count(evs, EvSendStart), 1u);
  const Event& start = *std::find_if(evs.begin(), evs.end(), [](const Event& ev) { return ev.Kind == EvSendStart; });
  auto failed = std::find_if(evs.begin(), evs.end(), [](const Event& ev) { return ev.Kind == EvSendFailed; });
  ASSERT_NE(failed, evs.end());
  // The start was reported before the queue refused the transfer, so a failure with the same id
  // has to follow, or the row would stay open.
  EXPECT_EQ(failed->ID, start.ID);
  EXPECT_EQ(failed->ItemKind, KindImage);
  EXPECT_EQ(failed->Text, "PNG");
  EXPECT_EQ(countText(evs, T("engine.queuefull")), 1u);
}

// The collector on a watched clipboard that another program writes to.
struct Collector : SyncFixture {
  std::thread task;
  platform::ClipFormat pngFormat = 0;

  void start() {
    // The collector runs on a thread of its own. Waiting for its poll timer makes sure that it is
    // watching before a test copies anything or moves the clock.
    pngFormat = other->RegisterClipboardFormatW(u"PNG");
    task = std::thread([this] { collect(*e, a); });
    ASSERT_TRUE(clock.BlockUntil(1)) << "the watcher's poll tick";
  }
  void TearDown() override {
    // The collector uses the engine and the fixture by reference, so it is canceled and joined
    // before the base class takes them down. joinable() covers a thread that was never started.
    a.ctx.Cancel();
    if (task.joinable()) task.join();
    SyncFixture::TearDown();
  }
  void put(platform::ClipFormat f, const Bytes& data) {
    // Windows asks for this order: open, empty to become the owner, set, close. It goes through
    // the other handle, so the change looks like another program's copy.
    ASSERT_TRUE(other->OpenClipboard());
    ASSERT_TRUE(other->EmptyClipboard());
    ASSERT_FALSE(platform::SetClipboardBytes(*other, f, data));
    ASSERT_TRUE(other->CloseClipboard());
  }
  void copyImage(const Bytes& img) { put(pngFormat, img); }
  void copyText(const std::string& s) { put(platform::CF_UNICODETEXT, platform::UnicodeTextBlock(Bytes(s.begin(), s.end()))); }
  // Lets the poller and merger take the copy (3 s of fake time: past the repeat guard too)
  // and gives the events reported meanwhile.
  std::vector<Event> settle() {
    std::vector<Event> out;
    // Stops as soon as something is queued. Call queued() before the next settle(), or a transfer
    // left over would end that one at once, before the new copy is taken.
    clock.AdvanceUntil([&] { return a.outbound->Size() > 0; }, milliseconds(100), seconds(3));
    std::this_thread::sleep_for(milliseconds(20));
    for (auto ev = e->Events.TryPop(); ev; ev = e->Events.TryPop()) out.push_back(std::move(*ev));
    return out;
  }
  bool queued() {
    bool any = false;
    while (a.outbound->TryPop()) any = true;
    return any;
  }
  void prefs(const std::function<void(Config&)>& change) {
    // Starts from the defaults each time, so settings from an earlier call do not carry over.
    Config c = DefaultConfig();
    c.RecvDir = recvDir.string();
    c.CompressImages = false;
    change(c);
    e->SetPrefs(c);
  }
};

TEST_F(Collector, DecidesWhatACopyDoes) {
  start();
  int n = 0;
  // A new seed makes every image different, so neither the echo check nor the repeat guard
  // interferes unless a test wants it.
  auto fresh = [&] { return png(smooth(30, 20, ++n)); };

  copyImage(fresh());
  EXPECT_TRUE(settle().size() == 1u);  // its send start
  EXPECT_TRUE(queued());

  copyText("hello");
  EXPECT_TRUE(settle().empty());
  EXPECT_FALSE(queued());

  // An image just received is not sent back, whatever else holds.
  const Bytes got = fresh();
  e->recvLog.bump(payloadDigest(KindImage, got));
  // Paused as well, to show the order of the checks: the echo notice comes, not the one about the
  // pause.
  e->SetPaused(true);
  copyImage(got);
  EXPECT_EQ(countText(settle(), T("engine.echoskip")), 1u);

  copyImage(fresh());
  EXPECT_EQ(countText(settle(), T("engine.paused")), 1u);
  copyImage(fresh());
  EXPECT_TRUE(settle().empty());  // once
  e->SetPaused(false);
  EXPECT_FALSE(queued());

  // Manual sync: only the copy key's gate lets an item through, and forces it.
  prefs([](Config& c) {
    c.ManualSync = true;
    c.AutoShot = false;
    c.SyncImages = false;
  });
  copyImage(fresh());
  EXPECT_TRUE(settle().empty());
  // Open for 4 s, longer than the 3 s settle() may take. Nothing gets queued here, so settle()
  // uses its full time and the gate has to be opened again for the next copy.
  e->OpenManualGate(seconds(4));
  copyImage(fresh());
  EXPECT_EQ(countText(settle(), T("engine.imagesoff")), 1u);
  e->OpenManualGate(seconds(4));
  copyText("forced text");
  EXPECT_EQ(countText(settle(), T("engine.textoff")), 1u);
  EXPECT_FALSE(queued());

  // No counterpart online: the first item warns, later ones are dropped silently.
  prefs([](Config&) {});
  e->online = true;
  e->sawPeerMsg = true;
  // The count includes this device, so 1 means that nobody else is there.
  e->peers = 1;
  copyImage(fresh());
  EXPECT_EQ(countText(settle(), T("engine.nopeer")), 1u);
  copyImage(fresh());
  EXPECT_TRUE(settle().empty());
  EXPECT_FALSE(queued());
}

}  // namespace
}  // namespace tandril::synctest
