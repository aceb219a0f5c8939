// installSync: an engine made the way the program makes it gets its clipboard service on
// start and hands the received-content marks setting to the clipboard writer.
#include "client/engine/engine_sync.h"

#include "tests/client/engine/sync_fixture.h"

namespace tandril::synctest {
namespace {

TEST(InstallSync, StartMakesTheClipboardAndTheMarksSettingReachesTheWriter) {
  base::FakeClock clock;
  auto shared = platform::SharedClipboard::Create();
  auto handle = shared->Handle();
  nativeBackend native(*handle, clock);
  platform::WinPortableClipboard portable(*handle, clock);
  auto e = NewEngine(clock);
  syncOptions opt;
  opt.clipboard.backend = &native;
  opt.clipboard.portable = &portable;
  opt.clipboard.clock = &clock;
  installSync(*e, opt);
  e->seams.connect = [](Engine&, const RunArgs& a) { a.ctx.Wait(); };
  ASSERT_TRUE(e->seams.collect && e->seams.newFrameReader && e->seams.rememberSent && e->seams.sendItem &&
              e->seams.sendFiles && e->seams.canResend && e->seams.sendStream);

  Config cfg = DefaultConfig();
  cfg.Token = "t";
  cfg.Phone = "13800000000";
  cfg.E2EKey = std::string(64, 'a');
  cfg.MarkReceivedClip = false;
  ASSERT_FALSE(e->Start(cfg));
  EXPECT_TRUE(e->clipboard());
  EXPECT_FALSE(markReceived.load());
  e->Stop();
  cfg.MarkReceivedClip = true;
  ASSERT_FALSE(e->Start(cfg));
  EXPECT_TRUE(markReceived.load());
  e->Stop();
}

TEST(InstallSync, ASentTransferBecomesARecentItem) {
  base::FakeClock clock;
  auto e = NewEngine(clock);
  installSync(*e);
  transfer t;
  t.id = 5;
  t.kind = KindFile;
  t.bytes = 9;
  t.payload = std::make_shared<const Bytes>(filePayload("notes.txt", Bytes{1, 2, 3}));
  e->seams.rememberSent(*e, t);
  auto items = e->recent.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].Sent);
  EXPECT_EQ(items[0].Name, "notes.txt");  // read from the payload when the transfer has none
  EXPECT_EQ(items[0].data, t.payload);
}

TEST(RecentItems, KeepTheNewestWithinCountAgeAndBytes) {
  base::FakeClock clock;
  recentItems r(clock);
  // Items may share their data; each counts its length.
  const auto mib100 = std::make_shared<const Bytes>(size_t(100) << 20);
  const auto small = std::make_shared<const Bytes>(1);
  auto item = [&](uint64_t id, const std::shared_ptr<const Bytes>& data) {
    RecentItem it;
    it.ID = id;
    it.At = clock.Now();
    it.data = data;
    return it;
  };
  for (uint64_t id = 1; id <= 3; id++) r.remember(item(id, mib100));
  auto ids = [&] {
    std::vector<uint64_t> out;
    for (const auto& it : r.items()) out.push_back(it.ID);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<uint64_t>{3, 2}));  // 300 MiB would pass the 256 MiB budget
  for (uint64_t id = 5; id <= 25; id++) r.remember(item(id, small));
  EXPECT_EQ(r.items().size(), 20u);
  EXPECT_EQ(ids().front(), 25u);
  clock.Advance(std::chrono::seconds(601));
  r.remember(item(26, small));
  EXPECT_EQ(ids(), (std::vector<uint64_t>{26}));
}

}  // namespace
}  // namespace tandril::synctest
