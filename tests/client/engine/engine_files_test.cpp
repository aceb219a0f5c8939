// Sending a copied file list: filtering, the big-send confirmation, and one transfer per file.
#include "client/engine/engine_files.h"

#include <fstream>
#include <thread>

#include "tests/client/engine/sync_fixture.h"

namespace tandril::synctest {
namespace {

struct SendFiles : SyncFixture {
  void SetUp() override {
    SyncFixture::SetUp();
    src = recvDir / "src";
    fs::create_directories(src);
  }
  std::string file(const std::string& name, const Bytes& content) {
    fs::path p = src / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    return p.string();
  }
  std::string sparse(const std::string& name, uintmax_t size) {
    std::string p = file(name, {});
    fs::resize_file(p, size);
    return p;
  }
  void send(const std::vector<std::string>& paths, bool forced = false) {
    sendFiles(*e, a.ctx, a.box, paths, a.outbound, forced, files);
  }
  std::vector<std::shared_ptr<transfer>> queued() {
    std::vector<std::shared_ptr<transfer>> out;
    while (auto t = a.outbound->TryPop()) out.push_back(*t);
    return out;
  }
  FilePayload opened(const transfer& t, Bytes& keep) {
    Assembler as(a.box, clock);
    for (const auto& f : t.frames) {
      auto r = as.Feed(f);
      EXPECT_FALSE(r.err);
      if (r.payload) keep = *r.payload;
    }
    auto d = DecodeFilePayload(keep);
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : FilePayload{};
  }
  void routeTo(DeviceIDs receivers) {
    e->SetRolesDuplex({1}, receivers, false);
    e->SetMyDevice(1);
  }
  // Asks recorded by the confirmation hook, which answers with `answer`.
  std::vector<SendAsk> asks;
  std::pair<DeviceIDs, bool> answer{{}, true};
  void hookConfirm() {
    e->ConfirmSend = [this](const base::Context&, const SendAsk& ask) {
      asks.push_back(ask);
      return answer;
    };
  }

  fs::path src;
  platform::FakeFileAccess files{clock};
};

TEST_F(SendFiles, AFolderIsSkippedWithOneWarningAndTheFilesArriveIntact) {
  fs::create_directories(src / "dir");
  const Bytes a1 = bytesOf(70000, 7, 1), b1 = bytesOf(5, 3, 2);
  send({(src / "dir").string(), file("a.bin", a1), file("b.txt", b1)});
  auto evs = events();
  EXPECT_EQ(count(evs, EvWarn), 1u);
  EXPECT_EQ(countText(evs, Tn("engine.someskipped", 1, Tf("engine.fileisdir", "dir"))), 1u);
  EXPECT_EQ(count(evs, EvSendStart), 2u);
  auto ts = queued();
  ASSERT_EQ(ts.size(), 2u);
  const std::vector<std::pair<std::string, Bytes>> want{{"a.bin", a1}, {"b.txt", b1}};
  for (size_t i = 0; i < 2; i++) {
    Bytes keep;
    FilePayload p = opened(*ts[i], keep);
    EXPECT_EQ(ts[i]->kind, KindFile);
    EXPECT_EQ(ts[i]->name, want[i].first);
    EXPECT_EQ(p.name, want[i].first);
    EXPECT_EQ(Bytes(p.content.begin(), p.content.end()), want[i].second);
    EXPECT_FALSE(ts[i]->targets);
  }
  EXPECT_NE(ts[0]->id, ts[1]->id);
}

// The size reported and queued is the file's own, whatever the length of its name.
TEST_F(SendFiles, TheSizeShownIsTheFilesOwnWithoutItsName) {
  for (const std::string name : {"a.txt", "a rather long name for eleven bytes.txt"}) {
    send({file(name, bytesOf(11, 1, 1))});
    auto evs = events();
    const Event* start = nullptr;
    for (const Event& ev : evs)
      if (ev.Kind == EvSendStart) start = &ev;
    ASSERT_NE(start, nullptr) << name;
    EXPECT_EQ(start->Bytes, 11) << name;
    auto ts = queued();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0]->bytes, 11) << name;
    Bytes keep;
    EXPECT_EQ(opened(*ts[0], keep).content.size(), 11u);
  }
}

TEST_F(SendFiles, TheSizeCapKeepsTheLargestFileAndRefusesOneByteMore) {
  // The confirmation shows what was accepted; declining it reads nothing.
  e->askOverMB = 1;
  answer = {{}, false};
  hookConfirm();
  const std::string fits = sparse("fits.bin", 134'152'192), over = sparse("over.bin", 134'152'193);
  send({fits, over});
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].Names, (std::vector<std::string>{"fits.bin"}));
  EXPECT_EQ(asks[0].Total, 134'152'192);
  auto evs = events();
  EXPECT_EQ(countText(evs, Tn("engine.someskipped", 1, Tf("engine.filetoobig", "over.bin", 134'152'193 / 1048576.0, 128))),
            1u);
  EXPECT_EQ(countText(evs, T("engine.fileskipped")), 1u);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(files.Reads(fits), 0);
}

TEST_F(SendFiles, TheConfirmationIsAskedOnlyAboveTheThreshold) {
  struct Case {
    int64_t askOverMB;
    size_t size;
    bool asks;
  } cases[] = {
      {0, 0, false}, {0, 1, true},       {-3, 0, false},          {-3, 1, true},
      {1, 1048576, false}, {1, 1048577, true}, {2, 1048577, false},
  };
  hookConfirm();
  for (const auto& c : cases) {
    asks.clear();
    e->askOverMB = c.askOverMB;
    EXPECT_EQ(e->needsAsk(int64_t(c.size)), c.asks) << c.askOverMB << " " << c.size;
    send({file("f" + std::to_string(c.size), Bytes(c.size, 1))});
    EXPECT_EQ(asks.size(), c.asks ? 1u : 0u) << c.askOverMB << " " << c.size;
    EXPECT_EQ(queued().size(), 1u);
    events();
  }
  e->askOverMB = INT64_MAX;
  EXPECT_EQ(e->askLimit(), INT64_MAX);
}

TEST_F(SendFiles, TheAnswerReplacesRoutedTargetsOnlyWhenItNamesDevices) {
  const std::string f = file("f.bin", Bytes(10, 1));
  e->askOverMB = 0;
  hookConfirm();
  routeTo({2, 3});
  answer = {{}, true};
  send({f});
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].Targets, (DeviceIDs{2, 3}));
  auto ts = queued();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0]->targets, (DeviceIDs{2, 3}));
  answer = {{3}, true};
  send({f});
  ts = queued();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0]->targets, (DeviceIDs{3}));

  routeTo({});  // a broadcast keeps no targets, whatever the answer names
  send({f});
  ts = queued();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_FALSE(ts[0]->targets);
}

TEST_F(SendFiles, AStopDuringTheConfirmationSendsAndReportsNothing) {
  e->askOverMB = 0;
  e->ConfirmSend = [this](const base::Context& ctx, const SendAsk&) {
    a.ctx.Cancel();
    EXPECT_TRUE(ctx.Done());
    return std::pair<DeviceIDs, bool>{{}, false};
  };
  send({file("f.bin", Bytes(10, 1))});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(queued().empty());
}

TEST_F(SendFiles, OnlyTheSyncToolsFilesWarnOnceAndSendNothing) {
  const std::string p = file("WeType/dsclp/x.png", Bytes(10, 1));
  send({p});
  auto evs = events();
  EXPECT_EQ(countText(evs, Tn("engine.clipconflict.skip", 1)), 1u);
  EXPECT_EQ(count(evs, EvWarn), 1u);  // the tool's one-time warning
  EXPECT_TRUE(queued().empty());
}

TEST_F(SendFiles, AnUnreadableFileIsReportedAndTheNextOneStillGoes) {
  const std::string gone = file("gone.bin", Bytes(3, 1)), next = file("next.bin", Bytes(3, 2));
  files.Deny(gone);
  makeNonFile(src / "pipe");
  send({(src / "pipe").string(), gone, next});
  auto evs = events();
  EXPECT_EQ(countText(evs, Tn("engine.someskipped", 1, Tf("engine.fileisunreadable", "pipe"))), 1u);
  EXPECT_EQ(count(evs, EvWarn), 2u);  // the skip and the failed read
  auto ts = queued();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0]->name, "next.bin");
}

// The guard looks at the file's bytes alone: the same bytes under another name are the
// fourth send and are refused, once warned; the three before arrive intact. Large enough
// for the digest to be taken beside the sealing.
TEST_F(SendFiles, TheLoopGuardCountsTheBytesOfLargeFilesWhateverTheirName) {
  const Bytes content = bytesOf(3 << 20, 13, 5);
  const std::string first = file("a.bin", content), other = file("b.bin", content);
  for (int i = 0; i < 3; i++) {
    send({first});
    auto ts = queued();
    ASSERT_EQ(ts.size(), 1u) << i;
    Bytes keep;
    FilePayload got = opened(*ts[0], keep);
    EXPECT_EQ(got.name, "a.bin");
    EXPECT_TRUE(std::equal(got.content.begin(), got.content.end(), content.begin(), content.end())) << i;
  }
  send({other});
  EXPECT_TRUE(queued().empty());
  auto evs = events();
  EXPECT_EQ(countText(evs, T("engine.loopbreak")), 1u);
  EXPECT_EQ(count(evs, EvSendStart), 3u);
}

// While the guard's digest of a large file is still being taken, the file goes at once
// only when no content of its length is on the guard's record, and then its last frame
// waits until the send is on record. Otherwise the guard waits for the digest: an echo of
// content received is refused before anything of it is reported or queued, whether the
// receipt knew the length or not, and other bytes of a length received pass.
TEST_F(SendFiles, ALargeFileGoesBeforeItsDigestOnlyWhenNothingOfItsLengthIsOnRecord) {
  struct row {
    const char* what;
    int received;  // 0: nothing; 1: these bytes, length known; 2: these bytes, length unknown;
                   // 3: other bytes of this length; 4: bytes of another length
    bool sent, early;
  };
  const row rows[] = {
      {"nothing on record", 0, true, true},
      {"echo, length known", 1, false, false},
      {"other bytes of its length", 3, true, false},
      {"bytes of another length", 4, true, true},
      {"echo, length unknown", 2, false, false},  // last: a record of no length holds up every length
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const row& r = rows[i];
    SCOPED_TRACE(r.what);
    // A length of its own for each row: the rows do not see one another's records.
    const Bytes content = bytesOf((2 << 20) + i, 11, uint8_t(i));
    const Bytes other = bytesOf(content.size() + (r.received == 4 ? 1 : 0), 11, uint8_t(i + 100));
    const Digest d = payloadDigest(KindFile, content);
    if (r.received == 1) e->noteIncomingDigest(d, int64_t(content.size()));
    if (r.received == 2) e->noteIncomingDigest(d);
    if (r.received >= 3) e->noteIncomingDigest(payloadDigest(KindFile, other), int64_t(other.size()));
    const size_t before = events().size();
    send({file("f" + std::to_string(i) + ".bin", content)});
    auto ts = queued();
    auto evs = events();
    evs.erase(evs.begin(), evs.begin() + ptrdiff_t(before));
    ASSERT_EQ(ts.size(), r.sent ? 1u : 0u);
    EXPECT_EQ(count(evs, EvSendStart), r.sent ? 1u : 0u);
    EXPECT_EQ(countText(evs, T("engine.echoskip")), r.sent ? 0u : 1u);
    if (!r.sent) continue;
    EXPECT_EQ(bool(ts[0]->beforeLast), r.early);
    // On record once queued; the last frame no longer waits.
    EXPECT_TRUE(e->sentLog.seen(d));
    if (ts[0]->beforeLast) ts[0]->beforeLast();
    Bytes keep;
    FilePayload got = opened(*ts[0], keep);
    EXPECT_TRUE(std::equal(got.content.begin(), got.content.end(), content.begin(), content.end()));
  }
}

TEST_F(SendFiles, AFullQueueEndsTheFilesRowAndGoesOn) {
  while (a.outbound->TryPush(std::make_shared<transfer>()) == base::PushStatus::Ok) {
  }
  const std::string f = file("a.bin", Bytes(3, 1));
  const size_t armed = clock.Pending();
  std::thread t([&] { send({f}); });
  ASSERT_TRUE(clock.BlockUntil(armed + 1));
  clock.Advance(std::chrono::seconds(30));
  t.join();
  auto evs = events();
  EXPECT_EQ(count(evs, EvSendFailed), 1u);
  EXPECT_EQ(countText(evs, T("engine.queuefull")), 1u);
}

}  // namespace
}  // namespace tandril::synctest
