// Folder and drop batches: scanning, gathering, queuing, and streaming one file.
#include "client/engine/engine_batch.h"

#include <fstream>
#include <thread>

#include "client/engine/engine_sync.h"
#include "tests/client/engine/sync_fixture.h"

namespace tandril::synctest {
namespace {

// An engine whose connection does nothing but wait. Nothing drains the outbound queue, so the
// tests can inspect what was queued or let it fill up; streaming is tested by calling sendStream
// directly.
struct Batches : SyncFixture {
  void SetUp() override {
    SyncFixture::SetUp();
    src = recvDir / "src";
    fs::create_directories(src);
    e->seams.newClipboard = [this]() -> base::Result<std::shared_ptr<Clipboard>> { return a.clip; };
    // Holds the run open until its context ends, which Stop brings about.
    e->seams.connect = [](Engine&, const RunArgs& r) { r.ctx.Wait(); };
  }
  void TearDown() override {
    // The run has to end before the base fixture is taken down, because its seams use the fixture.
    // Stop also runs here for engines that were never started or were already stopped by the test.
    e->Stop();
    SyncFixture::TearDown();
  }
  // Creates missing parent folders and replaces an earlier file. The stream is a temporary, closed
  // at the end of its statement, so the content is written out before the path is returned.
  std::string file(const fs::path& rel, const Bytes& content = {}) {
    fs::path p = src / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    return p.string();
  }
  static std::vector<std::string> rels(const std::vector<BatchFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Rel);
    return out;
  }
  // Streams the transfer of path into frames; the frames written and the result.
  std::pair<std::vector<Bytes>, streamResult> stream(const std::string& path, const std::string& rel,
                                                     base::Error writeErr = {}) {
    // Filled in by hand with the flags that SendBatch gives a queued file, so that no queue or
    // running engine is needed.
    transfer t;
    t.id = 77;
    t.kind = KindFile;
    t.flags = flagBatch | flagRouted;
    t.name = rel;
    t.path = path;
    std::vector<Bytes> frames;
    // Stands in for the connection's writer. With writeErr set it refuses the first frame already
    // and records none.
    streamResult r = sendStream(*e, a, t, [&](std::span<const uint8_t> f) {
      if (writeErr) return writeErr;
      frames.emplace_back(f.begin(), f.end());
      return base::Error();
    }, files);
    return {std::move(frames), r};
  }
  // Feeds the frames in order to a fresh assembler using the box that sealed them. The result
  // stays empty when the frames never complete a payload.
  std::optional<Bytes> assembled(const std::vector<Bytes>& frames) {
    Assembler as(a.box, clock);
    std::optional<Bytes> out;
    for (const auto& f : frames) {
      auto r = as.Feed(f);
      EXPECT_FALSE(r.err) << r.err.Text();
      if (r.payload) out = *r.payload;
    }
    return out;
  }

  fs::path src;
  // Passed to sendStream as its file access, so a test can resize a file or fail its reads at a
  // chosen point in the stream.
  platform::FakeFileAccess files{clock};
};

TEST_F(Batches, AScanSkipsHiddenAndSystemNamesAndKeepsNestedAndEmptyFiles) {
  file("a.txt", {1});
  file(".git/config", {2});
  file("sub/desktop.ini", {3});
  file("sub/THUMBS.DB", {3});
  file("sub/deep/empty.bin");
  file("sub/.hidden", {4});
  makeNonFile(src / "pipe");
#ifdef _WIN32
  // A hidden folder drops out with everything below it, and the system names match in any case, as
  // THUMBS.DB shows. An empty file is still a file.
  const std::vector<std::string> want{"a.txt", "sub/deep/empty.bin"};
#else
  file("back\\slash.txt", {5});  // a legal name here, not a folder
  fs::create_symlink(src / "a.txt", src / "link.txt");
  const std::vector<std::string> want{"a.txt", "back\\slash.txt", "sub/deep/empty.bin"};
#endif
  scanResult r = ScanFolder(src.string());
  ASSERT_FALSE(r.err);
  // Names left out by rule are not reported as skipped.
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_EQ(rels(r.files), want);
  EXPECT_EQ(r.files[0].Path, (src / "a.txt").string());
  EXPECT_EQ(r.files[0].Size, 1);

  scanResult notDir = ScanFolder((src / "a.txt").string());
  EXPECT_TRUE(notDir.files.empty());
  EXPECT_NE(notDir.err.Text().find((src / "a.txt").string()), std::string::npos);
  EXPECT_TRUE(ScanFolder((src / "nothing").string()).err);
}

TEST_F(Batches, AScanStopsAtFiveHundredFiles) {
  // Names f1000 to f1499 have equal length, so their text order is their number order.
  for (int i = 0; i < 500; i++) file("f" + std::to_string(1000 + i));
  scanResult r = ScanFolder(src.string());
  // Exactly 500 is still within the limit and brings no message.
  EXPECT_EQ(r.files.size(), 500u);
  EXPECT_TRUE(r.skipped.empty());
  file("f0999");  // first in walk order: the last one walked is left out
  r = ScanFolder(src.string());
  ASSERT_EQ(r.files.size(), 500u);
  EXPECT_EQ(r.files.front().Rel, "f0999");
  EXPECT_EQ(r.files.back().Rel, "f1498");
  // One message for the whole overflow, not one for each file left out.
  EXPECT_EQ(r.skipped, (std::vector<std::string>{Tf("engine.batchtoomany", 500)}));
}

TEST_F(Batches, DroppedFoldersKeepTheirNameAndDroppedFilesTheirOwn) {
  file("photos/x/y.png", {1});
  file("photos/.cache/z", {1});
  const std::string b = file("other/b.png", {2});
  const std::string hidden = file("other/.hidden", {3});
#ifdef _WIN32
  auto [got, skipped] = GatherDropped({(src / "photos").string(), b, hidden, (src / "missing").string()});
#else
  makeNonFile(src / "pipe");
  auto [got, skipped] = GatherDropped({(src / "photos").string(), b, (src / "pipe").string(), hidden,
                                       (src / "missing").string()});
#endif
  // Hidden names are skipped only inside a scanned folder: photos/.cache is left out, but .hidden
  // was dropped itself and stays. Results follow the order of the dropped paths.
  EXPECT_EQ(rels(got), (std::vector<std::string>{"photos/x/y.png", "b.png", ".hidden"}));
  // Only the missing path is reported, by its last name.
  EXPECT_EQ(skipped, (std::vector<std::string>{Tf("engine.fileisunreadable", "missing")}));
}

TEST_F(Batches, ABatchIsRefusedWhenItCannotStart) {
  auto [n, err] = SendBatch(*e, {{"/x", "x", 1}});
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.Text(), T("folder.notrunning"));
  startEngine();
  e->batchBusy = true;
  EXPECT_EQ(SendBatch(*e, {{"/x", "x", 1}}).second.Text(), T("folder.busy"));
  // Cleared again so that the next refusal can come only from sendOff.
  e->batchBusy = false;
  e->sendOff = true;
  EXPECT_EQ(SendBatch(*e, {{"/x", "x", 1}}).second.Text(), T("folder.recvmode"));
}

TEST_F(Batches, EveryFileIsReportedQueuedBeforeTheFirstIsQueued) {
  startEngine();
  // Device 1 sends and 2 receives; with this device as 1, the rows below must name 2 as their
  // target.
  e->SetRolesDuplex({1}, {2}, false);
  e->SetMyDevice(1);
  // These paths need not exist: queuing takes name and size from the batch and does not need the
  // file itself.
  std::vector<BatchFile> batch{{"/d/a", "d/a", 1}, {"/d/b", "d/b", 2}};
  auto [n, err] = SendBatch(*e, batch);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(e->BatchBusy());
  auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  auto out = e->runFields().outbound;
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(evs[i].Kind, EvQueued);
    EXPECT_TRUE(evs[i].Batch);
    EXPECT_EQ(evs[i].Text, batch[i].Rel);
    EXPECT_EQ(evs[i].Targets, (DeviceIDs{2}));
    auto t = out->TryPop();
    // Two checks: that the queue had an item and that the item is not null.
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->id, evs[i].ID);
    EXPECT_EQ((*t)->path, batch[i].Path);
    EXPECT_EQ((*t)->flags, flagBatch | flagRouted);
    // No frames yet: the queue carries the path, and the content is read and sealed when the file
    // is streamed.
    EXPECT_TRUE((*t)->frames.empty());
  }
}

TEST_F(Batches, AStopWhileQueuingEndsTheRowsNotQueued) {
  startEngine();
  // Files too large to queue ahead of the writer: the third waits for room.
  std::vector<BatchFile> batch;
  // 1 MiB each. Two fit, and with no writer taking them out the third blocks inside SendBatch.
  for (int i = 0; i < 5; i++) batch.push_back({"/d/" + std::to_string(i), std::to_string(i), 1 << 20});
  std::pair<int, base::Error> res;
  // On its own thread because the call blocks until the stop below. res may be read only after the
  // join.
  std::thread th([&] { res = SendBatch(*e, batch); });
  auto out = e->runFields().outbound;
  while (out->Size() < 2) std::this_thread::yield();
  // A second batch while the first still queues is refused.
  EXPECT_EQ(SendBatch(*e, batch).second.Text(), T("folder.busy"));
  // Has to wake the blocked SendBatch, or the join would never return.
  e->Stop();
  th.join();
  EXPECT_EQ(res.first, 2);
  EXPECT_TRUE(res.second);
  auto evs = events();
  // Five and not ten: all rows of the first batch were reported before it blocked, and the refused
  // second batch reported none.
  EXPECT_EQ(count(evs, EvQueued), 5u);
  std::vector<std::string> ended;
  for (const auto& ev : evs)
    if (ev.Kind == EvSendFailed) ended.push_back(ev.Text);
  // Only the rows that never entered the queue are ended here; 0 and 1 were queued and count in
  // the result of 2.
  EXPECT_EQ(ended, (std::vector<std::string>{"2", "3", "4"}));
}

TEST_F(Batches, AStreamedFileArrivesWhole) {
  // The header of "d/e.bin" takes 9 bytes of the first piece.
  struct Case {
    // A piece holds 65536 bytes with the 9 of the header counted in. So 65527 bytes of content
    // fill one piece exactly, 65528 need a second, and 200000 + 9 take four.
    size_t size;
    size_t frames;
  } cases[] = {{0, 1}, {65536 - 9, 1}, {65536 - 8, 2}, {200000, 4}};
  for (const auto& c : cases) {
    const Bytes content = bytesOf(c.size, 13, uint8_t(c.size));
    const std::string p = file("f" + std::to_string(c.size), content);
    events();
    auto [frames, r] = stream(p, "d/e.bin");
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(frames.size(), c.frames) << c.size;
    auto payload = assembled(frames);
    ASSERT_TRUE(payload) << c.size;
    auto d = DecodeBatchPayload(*payload);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->parts, (std::vector<std::string>{"d", "e.bin"}));
    EXPECT_EQ(Bytes(d->content.begin(), d->content.end()), content);
    auto evs = events();
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back().Kind, EvSendProgress);
    EXPECT_EQ(evs.back().Percent, 100);
    EXPECT_EQ(evs.back().Bytes, int64_t(c.size)) << "the file's bytes, not the name field's";
    // An empty file still reports its end, once, as 100 percent of 0 bytes.
    if (c.size == 0) {
      EXPECT_EQ(evs.size(), 1u);
    }
  }
}

TEST_F(Batches, AFileChangedOrUnreadableFailsAloneAndAWriteErrorIsTheConnections) {
  // Five pieces, sealed ahead on a task of their own; two, sealed between the writes.
  for (const size_t size : {300000, 100000}) {
    SCOPED_TRACE(size);
    const Bytes content = bytesOf(size, 3, 1);
    const std::string shrinks = file("shrinks" + std::to_string(size), content),
                      grows = file("grows" + std::to_string(size), content);
    // Cut while the second piece is read: that piece is short and nothing after it goes.
    files.ResizeWhileRead(shrinks, content.size() + 70000, 80000);
    // The first piece went out whole. The second would reach past byte 131000, but the file now
    // ends at 80000.
    auto [sf, sr] = stream(shrinks, "shrinks");
    EXPECT_TRUE(sr.fileError);
    EXPECT_EQ(sr.err.Text(), "file changed while sending");
    EXPECT_EQ(sf.size(), 1u);

    // Ten bytes longer than at the start. All the expected bytes can still be read, yet the file
    // counts as changed.
    files.ResizeWhileRead(grows, content.size() + 70000, content.size() + 10);
    auto [gf, gr] = stream(grows, "grows");
    EXPECT_TRUE(gr.fileError);
    EXPECT_EQ(gr.err.Text(), "file changed while sending");
  }
  const Bytes content = bytesOf(300000, 3, 1);
  const std::string breaks = file("breaks", content);

  // A failing read, with the size unchanged, is also the file's own error.
  files.FailReadsAfter(breaks, 1000);
  EXPECT_TRUE(stream(breaks, "breaks").second.fileError);

  makeNonFile(src / "pipe");
  auto [pf, pr] = stream((src / "pipe").string(), "pipe");  // returns at once
  EXPECT_TRUE(pr.fileError);
  // Refused before any frame was written.
  EXPECT_TRUE(pf.empty());

  auto [wf, wr] = stream(file("ok", content), "ok", base::Error("connection reset"));
  // The file is fine here, so fileError must stay false: it tells the caller whether only this
  // file failed or the connection did. The writer's error comes back with its text unchanged.
  EXPECT_FALSE(wr.fileError);
  EXPECT_EQ(wr.err.Text(), "connection reset");
}

}  // namespace
}  // namespace tandril::synctest
