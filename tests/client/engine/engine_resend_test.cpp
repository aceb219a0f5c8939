// Resend records of routed transfers and the recent items the tray copies again.
#include <fstream>
#include <thread>

#include "client/clip/winclip.h"
#include "client/engine/engine_files.h"
#include "client/engine/engine_sync.h"
#include "tests/client/engine/sync_fixture.h"

namespace tandril::synctest {
namespace {

using std::chrono::seconds;

// An engine with the sync seams installed whose connection only waits for its context to end.
// Nothing takes transfers off the outbound queue behind the test's back, so a resend can be popped
// and looked into.
struct Resends : SyncFixture {
  void SetUp() override {
    SyncFixture::SetUp();
    // The replacements must follow installSync, which sets collect among other seams and would put
    // the collector back if it ran last.
    installSync(*e);
    e->seams.newClipboard = [this]() -> base::Result<std::shared_ptr<Clipboard>> { return a.clip; };
    e->seams.collect = nullptr;
    e->seams.connect = [](Engine&, const RunArgs& r) { r.ctx.Wait(); };
  }
  void TearDown() override {
    // The engine stops first because its seams reach into the fixture, such as a.clip, which must
    // still exist while a run is ending.
    e->Stop();
    SyncFixture::TearDown();
  }
  // A written transfer, as the writer hands it over.
  transfer sent(uint64_t id, std::optional<DeviceIDs> targets, std::shared_ptr<const Bytes> payload,
                std::string path = "") {
    // What makes a transfer resendable is its targets, not its flags: without a path the flags are
    // 0x01 whether or not targets are given. An empty name makes the recent item take its name
    // from the file payload.
    transfer t;
    t.id = id;
    t.kind = KindFile;
    t.flags = path.empty() ? 0x01 : flagBatch | flagRouted;
    t.bytes = payload ? int64_t(payload->size()) : 9;
    t.name = path.empty() ? "" : "dir/x.txt";
    t.path = path;
    t.targets = std::move(targets);
    t.payload = std::move(payload);
    e->seams.rememberSent(*e, t);
    return t;
  }
  std::shared_ptr<const Bytes> payload(const std::string& name, const Bytes& content) {
    return std::make_shared<const Bytes>(filePayload(name, content));
  }
  std::vector<std::string> clipFiles() {
    auto block = shared->Data(15);
    return block ? hdropNames(*block) : std::vector<std::string>{};
  }
};

TEST_F(Resends, OnlyRoutedTransfersAreKeptAndTheThirteenthPushesOutTheOldest) {
  sent(1, std::nullopt, payload("a", {1}));
  EXPECT_FALSE(e->seams.canResend(*e, 1));
  for (uint64_t id = 10; id < 22; id++) {
    sent(id, DeviceIDs{2}, payload("a", {1}));
    // The steps add up to 12 s, far below the age at which records expire, so it is the count that
    // pushes out id 10. Ids 10 to 21 are twelve records and 22 is the thirteenth.
    clock.Advance(seconds(1));
  }
  EXPECT_TRUE(e->seams.canResend(*e, 10));
  sent(22, DeviceIDs{2}, payload("a", {1}));
  EXPECT_FALSE(e->canResend(10));
  EXPECT_TRUE(e->canResend(11));
  EXPECT_TRUE(e->canResend(22));
}

TEST_F(Resends, PayloadsShareAByteBudgetOldestOutFirst) {
  // The three records share one buffer, yet each counts its full 100 MiB: two make 200 MiB and
  // fit, the third would make 300 MiB.
  auto big = std::make_shared<const Bytes>(size_t(100) << 20);
  for (uint64_t id = 1; id <= 3; id++) {
    sent(id, DeviceIDs{2}, big);
    clock.Advance(seconds(1));
  }
  EXPECT_FALSE(e->canResend(1));  // 300 MiB would pass the budget
  EXPECT_TRUE(e->canResend(2));
  EXPECT_TRUE(e->canResend(3));
  // Streamed files keep no payload and cost nothing.
  sent(4, DeviceIDs{2}, nullptr, (recvDir / "x.txt").string());
  EXPECT_TRUE(e->canResend(2));
  EXPECT_TRUE(e->canResend(4));
}

TEST_F(Resends, AResendGoesUnderANewIdUntilTheRecordExpires) {
  startEngine();
  const Bytes content = bytesOf(70000, 5, 1);
  sent(7, DeviceIDs{2, 3}, payload("f.bin", content));
  events();
  // An empty target list is no error, but it queues nothing.
  EXPECT_FALSE(e->Resend(7, {}));
  auto out = e->runFields().outbound;
  EXPECT_FALSE(out->TryPop());

  // The record still works at 599 s and is gone at 601 s. The resend in between does not renew its
  // age, or the last check would find it alive.
  clock.Advance(seconds(599));
  ASSERT_FALSE(e->Resend(7, {3}));
  auto t = out->TryPop();
  ASSERT_TRUE(t && *t);
  EXPECT_NE((*t)->id, 7u);
  EXPECT_EQ((*t)->targets, (DeviceIDs{3}));
  Bytes got;
  auto box = e->runFields().box;
  // The new frames are opened with the run's own box, which shows that they were sealed again in
  // full and carry the same payload under the new id.
  Assembler opener(box, clock);
  for (const auto& f : (*t)->frames) {
    auto r = opener.Feed(f);
    ASSERT_FALSE(r.err);
    if (r.payload) got = *r.payload;
  }
  EXPECT_EQ(got, filePayload("f.bin", content));
  auto evs = events();
  ASSERT_EQ(count(evs, EvSendStart), 1u);
  EXPECT_TRUE(evs[0].Resend);
  EXPECT_EQ(evs[0].ID, (*t)->id);
  EXPECT_EQ(evs[0].Targets, (DeviceIDs{3}));

  clock.Advance(seconds(2));
  EXPECT_TRUE(e->Resend(7, {3}).Is(errResendExpired));
  EXPECT_FALSE(e->canResend(7));
}

TEST_F(Resends, AResendNeedsARunningEngineAndRoomOnTheQueue) {
  sent(7, DeviceIDs{2}, payload("f.bin", {1, 2}));
  EXPECT_EQ(e->Resend(7, {2}).Text(), T("folder.notrunning"));
  startEngine();
  auto out = e->runFields().outbound;
  while (out->TryPush(std::make_shared<transfer>()) == base::PushStatus::Ok) {
  }
  events();
  // A running engine may have timers of its own, so the count is taken before the resend. One more
  // pending timer means that the thread is waiting for room; advancing the clock earlier could
  // leave it waiting forever.
  const size_t armed = clock.Pending();
  base::Error err;
  std::thread th([&] { err = e->Resend(7, {2}); });
  ASSERT_TRUE(clock.BlockUntil(armed + 1));
  clock.Advance(seconds(30));
  th.join();
  EXPECT_EQ(err.Text(), T("engine.queuefull"));
  EXPECT_EQ(count(events(), EvSendFailed), 1u);  // the resend's row is ended
}

TEST_F(Resends, RecentShowsTheSixNewestYoungItems) {
  // The clock stands still here, so the order comes from the order of remembering. Eight items are
  // kept but six are shown, which is why item 1 can be copied again though it is not listed.
  for (uint64_t id = 1; id <= 8; id++) sent(id, std::nullopt, payload("n" + std::to_string(id), {1}));
  auto items = e->Recent();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items.front().ID, 8u);
  EXPECT_EQ(items.front().Name, "n8");
  EXPECT_TRUE(e->CanRecopy(1));
  EXPECT_FALSE(e->CanRecopy(99));
  clock.Advance(seconds(601));
  EXPECT_TRUE(e->Recent().empty());
  EXPECT_FALSE(e->CanRecopy(8));
}

TEST_F(Resends, RecopyRestoresImagesAndFilesWithoutOverwriting) {
  EXPECT_FALSE(Recopy(*e, 1));  // no clipboard before the first start
  startEngine();
  const Bytes img = png(smooth(40, 30));
  RecentItem image;
  image.ID = 1;
  image.Kind = KindImage;
  image.At = clock.Now();
  image.data = std::make_shared<const Bytes>(img);
  // Remembered directly, since sent() makes file transfers only.
  e->rememberRecent(image);
  ASSERT_TRUE(Recopy(*e, 1));
  // Registering a name again gives the same format number, so this finds the block the engine
  // wrote.
  auto pngFmt = other->RegisterClipboardFormatW(u"PNG");
  ASSERT_TRUE(shared->Data(pngFmt));
  EXPECT_EQ(*shared->Data(pngFmt), img);

  // A copied file this device sent: a fresh, numbered copy in the receive folder.
  const Bytes content = bytesOf(3000, 3, 3);
  // Takes the name r.txt, so the copy has to choose another. The temporary stream closes at the
  // end of the statement, and the file is on disk before Recopy runs.
  std::ofstream(recvDir / "r.txt") << "someone else's";
  sent(2, std::nullopt, payload("r.txt", content));
  ASSERT_TRUE(Recopy(*e, 2));
  auto files = clipFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(fs::path(files[0]), recvDir / "r.txt");
  EXPECT_EQ(fs::path(files[0]).parent_path(), recvDir);
  std::ifstream in(files[0], std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), content);

  // A batch file: the path it was sent from.
  sent(3, DeviceIDs{2}, nullptr, "/data/dir/x.txt");
  ASSERT_TRUE(Recopy(*e, 3));
  EXPECT_EQ(clipFiles(), (std::vector<std::string>{"/data/dir/x.txt"}));
  EXPECT_FALSE(Recopy(*e, 99));
}

}  // namespace
}  // namespace tandril::synctest
