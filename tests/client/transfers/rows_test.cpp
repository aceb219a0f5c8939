// Transfer rows on the fake clock: the engine's events through the rows' table, the rules
// by which rows leave, their order and filter per page, the send speed and the tray line.
#include <gtest/gtest.h>

#include "client/core/i18n.h"
#include "client/media/imagefmt.h"
#include "tests/client/transfers/xfer_fixture.h"
#include "toolkit/tray.h"

namespace tandril::xfertest {
namespace {

// Feeds engine events to the transfer pane and checks the rows in two places: the pane's own
// records and what the window, or the tray, shows of them. Each test calls makeXfer first, which
// sets the page and so which rows are visible. Time moves by clock.Advance alone, and a due timer
// acts when the app's pending work is run. Most events go to the pane through feed; those that
// must also reach the results or the tray go through ui->apply.
class XferRows : public XferFixture {};

// The steps share one pane, so their order matters: row 1 is queued, then sending, then at 40
// percent, then at 100 waiting for receipts, each step starting from the state the last one left.
// Ids 98 and 99 are never started and show that progress or an error alone creates nothing.
TEST_F(XferRows, EventsMoveRowsThroughTheTable) {
  makeXfer(pageDuplex);
  auto withTargets = [](Event e, DeviceIDs t) {
    e.Targets = std::move(t);
    return e;
  };
  auto pct = [](Event e, int p) {
    e.Percent = p;
    return e;
  };
  auto shot = [](Event e) {
    e.Shot = true;
    e.Width = 800;
    e.Height = 600;
    return e;
  };
  struct Step {
    const char* what;
    Event e;
    uint64_t id;
    bool exists;
    std::string state;
    bool done;
    int64_t percent;
  };
  const Step steps[] = {
      {"queued batch file", withTargets(event(EvQueued, 1, KindFile, 5000, "a/b.txt"), {5, 6}), 1, true,
       "folder.queued", false, 0},
      {"its send starts", withTargets(event(EvSendStart, 1, KindFile, 5000, "a/b.txt"), {5, 6}), 1, true,
       "folder.sending", false, 0},
      {"progress", pct(event(EvSendProgress, 1), 40), 1, true, "folder.sending", false, 40},
      {"written, receipts awaited", withTargets(event(EvSent, 1, KindFile, 5000), {5, 6}), 1, true, "xfer.waitack",
       false, 100},
      {"a small image without targets gets a row too", event(EvSendStart, 2, KindImage, 100 * 1024), 2, true,
       "folder.sending", false, 0},
      {"the same image with targets does", withTargets(event(EvSendStart, 3, KindImage, 100 * 1024), {5}), 3, true,
       "folder.sending", false, 0},
      {"a small screenshot does", shot(event(EvSendStart, 4, KindImage, 5000)), 4, true, "folder.sending", false, 0},
      {"a big image without targets does", event(EvSendStart, 7, KindImage, 300 * 1024), 7, true, "folder.sending",
       false, 0},
      {"sent without targets is done", event(EvSent, 7, KindImage, 300 * 1024), 7, true, "folder.done", true, 100},
      {"a file send", event(EvSendStart, 8, KindFile, 10, "x.txt"), 8, true, "folder.sending", false, 0},
      {"fails", event(EvSendFailed, 8), 8, true, "folder.failed", true, 0},
      {"another file send", event(EvSendStart, 9, KindFile, 10, "y.txt"), 9, true, "folder.sending", false, 0},
      {"an error with its id fails it", event(EvError, 9), 9, true, "folder.failed", true, 0},
      {"an error for an unknown id makes no row", event(EvError, 99), 99, false, "", false, 0},
      {"progress for an unknown id makes no row", pct(event(EvSendProgress, 98), 5), 98, false, "", false, 0},
      {"a receive starts", event(EvRecvStart, 10, KindImage, 1 << 20), 10, true, "folder.receiving", false, 0},
      {"receive progress", pct(event(EvRecvProgress, 10), 50), 10, true, "folder.receiving", false, 50},
      {"received: the row goes", event(EvReceived, 10, KindImage, 1 << 20), 10, false, "", false, 0},
      {"a file receive starts", event(EvRecvStart, 11, KindFile, 1 << 20, "r.pdf"), 11, true, "folder.receiving",
       false, 0},
      {"file received: the row goes", event(EvRecvFile, 11, KindFile, 1 << 20, "r.pdf"), 11, false, "", false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    feed(s.e);
    xferRow* r = pane->row(s.id);
    // Presence is asserted before anything is read through r. Where no row is expected the loop
    // goes on, so the empty state, false and 0 in those steps are never compared.
    ASSERT_EQ(r != nullptr, s.exists);
    if (!r) continue;
    EXPECT_EQ(r->state, s.state);
    EXPECT_EQ(r->done, s.done);
    EXPECT_EQ(r->percent, s.percent);
  }
  // The progress event named no targets and the sent event no file name, yet the row still has
  // both: later events fill in what they carry and do not blank the rest.
  EXPECT_EQ(pane->row(1)->targets, (DeviceIDs{5, 6}));
  EXPECT_EQ(pane->row(1)->name, "a/b.txt");
  // The event had no name, so the row's is made from the Shot flag and the 800 by 600 size.
  EXPECT_EQ(pane->row(4)->name, "Screenshot · 800×600");
  // The two received items went to the history, newest first.
  ASSERT_EQ(pane->recvHist.size(), 2u);
  EXPECT_EQ(pane->recvHist[0]->id, 11u);

  // The result of the routed send, through the shell's dispatch: partial, finished.
  Event res = event(EvSendResult, 0, KindFile, 5000, "a/b.txt");
  // The event's own id is 0. The row is found by the id inside the result, 1, and one delivery out
  // of two targets makes it partial.
  res.Result = std::make_shared<SendResult>(result(1, {{5, StateDelivered, ""}, {6, StateOffline, ""}}));
  ui->apply(res);
  EXPECT_EQ(pane->row(1)->state, "xfer.partial");
  EXPECT_TRUE(pane->row(1)->done);
  EXPECT_TRUE(ui->xferResult.count(1));
}

// A resend carries no picture: its row shows the one of the send it repeats.
TEST_F(XferRows, AResendRowKeepsThePictureOfItsOriginal) {
  // The resend has the same kind and size as the first send, and its target 6 is the device the
  // result reports as offline. The result is set before the resend starts, as it would be when the
  // user presses Resend.
  makeXfer(pageSender);
  Event first = event(EvSendStart, 1, KindImage, 300000);
  first.Targets = {5, 6};
  first.Width = 300;
  first.Height = 150;
  first.Data = std::make_shared<const base::Bytes>(*encodePNG(Image(300, 150)));
  feed(first);
  ASSERT_TRUE(pane->row(1) && pane->row(1)->thumb);
  SendResult partial = result(1, {{5, StateDelivered, ""}, {6, StateOffline, ""}}, true);
  partial.Kind = KindImage;
  pane->xferSetResult(1, partial);

  Event again = event(EvSendStart, 2, KindImage, 300000);
  again.Targets = {6};
  again.Resend = true;
  feed(again);
  const xferRow* r = pane->row(2);
  ASSERT_TRUE(r);
  // The second event carried neither data nor dimensions, so the thumbnail and the 300 by 150 can
  // have come from row 1 alone.
  EXPECT_EQ(r->thumb, pane->row(1)->thumb);
  EXPECT_EQ(r->width, 300);
  EXPECT_EQ(r->height, 150);
  // A first send of another item starts without a picture.
  Event other = event(EvSendStart, 3, KindFile, 300000, "notes.txt");
  // Resend is set and the size is again 300000, but this is a file of another name, so neither the
  // flag nor the size is enough to take over the picture.
  other.Resend = true;
  feed(other);
  EXPECT_FALSE(pane->row(3)->thumb);
}

// No send event comes first, so name, state, targets and total can be taken from the result alone.
// This is the path for a result that arrives when its row is not there.
TEST_F(XferRows, AResultWithoutItsRowMakesAFinishedRow) {
  makeXfer(pageSender);
  SendResult img = result(20, {{5, StateDelivered, ""}});
  img.Kind = KindImage;
  // An image result without a name must still give a readable row; it falls back to the word for
  // its kind.
  img.Name = "";
  pane->xferSetResult(20, img);
  SendResult file = result(21, {{5, StateDelivered, ""}, {6, StateFailed, "save"}});
  pane->xferSetResult(21, file);
  const xferRow* a = pane->row(20);
  const xferRow* b = pane->row(21);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, "Image");
  EXPECT_EQ(a->state, "folder.done");
  EXPECT_TRUE(a->done);
  EXPECT_EQ(a->targets, (DeviceIDs{5}));
  EXPECT_EQ(b->name, "report.pdf");
  // Device 5 has the file and device 6 failed to save it: one of two, so the row is finished but
  // partial, and its text gives the count as 1 / 2.
  EXPECT_EQ(b->state, "xfer.partial");
  EXPECT_EQ(b->total, 2048);
  EXPECT_TRUE(has(rowTexts(21), "report.pdf · delivered to 1 / 2"));
  // A legacy result counts as delivered.
  SendResult legacy = result(22, {});
  // There are no device results to count here. Without the flag's special case, an empty list
  // could not tell delivered from missed.
  legacy.Legacy = true;
  pane->xferSetResult(22, legacy);
  EXPECT_EQ(pane->row(22)->state, "folder.done");
}

TEST_F(XferRows, AFailedReceiveStaysSixSecondsOnceTheLoopRuns) {
  makeXfer(pageReceiver);
  // This flag decides how a failed receive ends: with it set the removal is put off by six
  // seconds, without it the row goes straight away, as the last part of the test shows.
  ui->started = true;
  feed(event(EvRecvStart, 1, KindFile, 1 << 20, "r.pdf"));
  feed(event(EvError, 1));
  EXPECT_TRUE(has(rowTexts(1), "Failed"));
  // One millisecond short of the six seconds the row must still be there; the next millisecond
  // makes the removal due. RunPending is needed after each step, since moving the clock does not
  // by itself run what is due.
  clock.Advance(5999ms);
  app->RunPending();
  EXPECT_TRUE(pane->row(1));
  clock.Advance(1ms);
  app->RunPending();
  EXPECT_FALSE(pane->row(1));
  EXPECT_TRUE(shownIDs().empty());

  // Made active again before its removal: the removal does nothing.
  feed(event(EvRecvStart, 2, KindFile, 1 << 20, "s.pdf"));
  feed(event(EvError, 2));
  // The failure at 0 s plans a removal for 6 s. The id starts again at 3 s, and at 6 s the old
  // removal comes due but finds a row that is not done. If it did not look at that, it would take
  // away a running transfer.
  clock.Advance(3s);
  feed(event(EvRecvStart, 2, KindFile, 1 << 20, "s.pdf"));
  clock.Advance(3s);
  app->RunPending();
  ASSERT_TRUE(pane->row(2));
  EXPECT_FALSE(pane->row(2)->done);

  // Before the loop runs a failed receive goes at once.
  ui->started = false;
  feed(event(EvRecvStart, 3, KindFile, 1 << 20, "t.pdf"));
  feed(event(EvError, 3));
  EXPECT_FALSE(pane->row(3));
}

// Four rows, one for each case the sweep has to tell apart: 1 is queued, 2 stopped at 40 percent,
// 3 is written but its receipt never came, and 4 is finished.
TEST_F(XferRows, TheSweepTakesRowsIdleOverThreeMinutesButNotQueuedOnes) {
  makeXfer(pageSender);
  feed(event(EvQueued, 1, KindFile, 10, "wait.txt"));
  feed(event(EvSendStart, 2, KindFile, 10 << 20, "stuck.zip"));
  Event p = event(EvSendProgress, 2);
  p.Percent = 40;
  feed(p);
  Event start = event(EvSendStart, 3, KindFile, 10, "acked.txt");
  start.Targets = {5};
  feed(start);
  Event sent = event(EvSent, 3, KindFile, 10);
  sent.Targets = {5};
  feed(sent);
  feed(event(EvSendStart, 4, KindFile, 10, "done.txt"));
  feed(event(EvSent, 4, KindFile, 10));

  // The limit is exceeded only above 180 s, so at exactly that age all four rows stay and one more
  // millisecond takes rows 2 and 3.
  clock.Advance(180s);
  pane->xferSweepStale();
  EXPECT_EQ(pane->xfers->size(), 4u) << "exactly 180 s is not stale";
  clock.Advance(1ms);
  pane->xferSweepStale();
  EXPECT_TRUE(pane->row(1));
  EXPECT_FALSE(pane->row(2));
  EXPECT_FALSE(pane->row(3));
  EXPECT_TRUE(pane->row(4)) << "finished rows are not swept";
  EXPECT_EQ(shownIDs(), (std::vector<uint64_t>{1, 4}));
  // A queued row has no age limit: it may wait behind a long batch, so even five hours later it is
  // kept.
  clock.Advance(5h);
  pane->xferSweepStale();
  EXPECT_TRUE(pane->row(1));
}

// Progress is news of a row: a long transfer that keeps reporting is neither swept nor idle.
TEST_F(XferRows, ProgressKeepsALongTransferFreshForTheSweepAndTheIdleCheck) {
  // The ten minutes are over three times the sweep's 180 s limit, but no gap between two reports
  // is longer than 60 s. A sweep that measured from the start of the transfer would drop both rows
  // in the fourth minute.
  makeXfer(pageDuplex);
  feed(event(EvSendStart, 1, KindFile, 1 << 30, "big.iso"));
  feed(event(EvRecvStart, 2, KindFile, 1 << 30, "big.mkv"));
  for (int minute = 1; minute <= 10; minute++) {
    clock.Advance(60s);
    Event up = event(EvSendProgress, 1);
    // Ten steps of 9 end at 90, so neither transfer reaches 100 while it is being checked.
    up.Percent = minute * 9;
    feed(up);
    Event down = event(EvRecvProgress, 2);
    down.Percent = minute * 9;
    feed(down);
    pane->xferSweepStale();
    ASSERT_TRUE(pane->row(1)) << "minute " << minute;
    ASSERT_TRUE(pane->row(2)) << "minute " << minute;
    // The value is optional and is empty when nothing is active, so it is tested before it is
    // read. It must equal the current time, because the progress was fed after the clock moved.
    ASSERT_TRUE(ui->panes.xferLastActive());
    EXPECT_EQ(*ui->panes.xferLastActive(), clock.Now()) << "minute " << minute;
  }
  EXPECT_EQ(pane->row(1)->percent, 90);
}

TEST_F(XferRows, FiveFinishedSendsAreKeptAndThePrunedOneTakesItsResult) {
  makeXfer(pageDuplex);
  ui->started = true;  // the failed receive below stays for a while
  int resends = 0;
  // Counts the requests in place of sending anything. The empty error reports success, which lets
  // the resend go on to remove its row.
  ui->ops.resend = [&resends](uint64_t, const DeviceIDs&) {
    resends++;
    return base::Error();
  };
  // A failed receive is not counted among the finished sends.
  feed(event(EvRecvStart, 100, KindFile, 1 << 20, "in.pdf"));
  feed(event(EvError, 100));
  // Each send ends with device 6 missed and a resend allowed. The sixth finished send exceeds the
  // five that are kept, so the oldest, 1, goes together with its stored result; the two must leave
  // together or a resend could refer to a row that is gone.
  for (uint64_t id = 1; id <= 6; id++) {
    Event start = event(EvSendStart, id, KindFile, 10, "f" + std::to_string(id));
    start.Targets = {5, 6};
    feed(start);
    Event res = event(EvSendResult, id, KindFile, 10, "f" + std::to_string(id));
    res.Result = std::make_shared<SendResult>(result(id, {{5, StateDelivered, ""}, {6, StateOffline, ""}}, true));
    ui->apply(res);
  }
  EXPECT_FALSE(pane->row(1));
  EXPECT_FALSE(ui->xferResult.count(1));
  EXPECT_TRUE(ui->xferResult.count(2));
  EXPECT_TRUE(pane->row(100));
  // Finished rows are listed newest first. Row 100 is last because it was made before the sends,
  // and as a receive it took none of their five places.
  EXPECT_EQ(shownIDs(), (std::vector<uint64_t>{6, 5, 4, 3, 2, 100}));
  // With its result gone, send 1 has nothing to say which devices missed it, so the request must
  // not reach the engine. RunPending gives any queued call the chance to show itself before the
  // count is read.
  ui->resend(1);
  app->RunPending();
  EXPECT_EQ(resends, 0);
  // A resend of a kept one goes through and removes its row.
  ui->resend(2);
  // The row leaves through work that runs later, so the test pumps until it has gone and then
  // reads the count.
  EXPECT_TRUE(pump([&] { return !pane->row(2); }));
  EXPECT_EQ(resends, 1);
  EXPECT_FALSE(ui->xferResult.count(2));
}

// Three ranks follow one another: active rows, queued rows, then finished ones. The first two are
// oldest first and the finished newest first, which gives 2 3 4 7, then 5 8, then 6 1.
TEST_F(XferRows, OrderPerRankAndPageWithTheMoreNote) {
  makeXfer(pageDuplex);
  auto send = [&](uint64_t id) { feed(event(EvSendStart, id, KindFile, 10, "s" + std::to_string(id))); };
  send(1);
  feed(event(EvSent, 1, KindFile, 10));  // finished
  feed(event(EvQueued, 2, KindFile, 10, "q2"));
  send(3);  // active
  feed(event(EvRecvStart, 4, KindImage, 1 << 20));
  feed(event(EvQueued, 5, KindFile, 10, "q5"));
  send(6);
  feed(event(EvSent, 6, KindFile, 10));
  send(7);
  // A queued row made active again leaves the queued rank.
  send(2);
  feed(event(EvQueued, 8, KindFile, 10, "q8"));

  // The note, when there is one, is a label behind the last row. If the last object is no label,
  // the box holds rows alone and the answer is empty.
  auto note = [&]() -> std::string {
    auto& objs = ui->xferBox->Objects();
    if (objs.empty()) return "";
    auto l = std::dynamic_pointer_cast<toolkit::Label>(objs.back());
    return l ? l->GetText() : "";
  };
  struct Page {
    int page;
    std::vector<uint64_t> ids;
    std::string note;
  };
  // Four rows fit without scrolling, so eight on the duplex page leave 4 more and seven on the
  // sender page 3. The sender page drops the receive, row 4, and the receiver page shows nothing
  // else.
  const Page pages[] = {
      {pageDuplex, {2, 3, 4, 7, 5, 8, 6, 1}, "4 more, scroll to see them"},
      {pageSender, {2, 3, 7, 5, 8, 6, 1}, "3 more, scroll to see them"},
      {pageReceiver, {4}, ""},
      {pageNone, {}, ""},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.page);
    setPage(p.page);
    EXPECT_EQ(shownIDs(), p.ids);
    EXPECT_EQ(note(), p.note);
    // The note is an object of the same box, so it adds one to the count of rows when it is
    // present.
    EXPECT_EQ(ui->xferBox->Objects().size(), p.ids.size() + (p.note.empty() ? 0 : 1));
  }
  // No rows and no heading when this device takes no part.
  EXPECT_FALSE(ui->xferHead->Visible());
  EXPECT_TRUE(ui->xferEmpty->Visible());
  EXPECT_FALSE(ui->xferCard->Visible());

  // Five visible rows: a note for one; four: none.
  setPage(pageSender);
  pane->xferClear();
  for (uint64_t id = 1; id <= 5; id++) send(id);
  EXPECT_EQ(note(), "1 more, scroll to see it");
  EXPECT_EQ(shownIDs().size(), 5u);
  // xferRemove leaves unfinished rows alone, so row 5 has to be sent before it can be removed.
  feed(event(EvSent, 5, KindFile, 10));
  pane->xferRemove(5);
  EXPECT_EQ(note(), "");
  EXPECT_EQ(shownIDs().size(), 4u);
  EXPECT_TRUE(ui->xferHead->Visible());
  EXPECT_TRUE(ui->xferCard->Visible());
  EXPECT_FALSE(ui->xferEmpty->Visible());
}

TEST_F(XferRows, RemoveAndClear) {
  makeXfer(pageSender);
  feed(event(EvSendStart, 1, KindFile, 10, "a"));
  pane->xferRemove(1);
  EXPECT_TRUE(pane->row(1)) << "an unfinished row stays";
  feed(event(EvSent, 1, KindFile, 10));
  pane->xferRemove(1);
  EXPECT_FALSE(pane->row(1));
  feed(event(EvSendStart, 2, KindFile, 10, "b"));
  pane->xferClear();
  // Clearing empties the optional itself and does not leave an empty list in it, so code that
  // reads the rows has to allow for having no value.
  EXPECT_FALSE(pane->xfers.has_value());
  EXPECT_TRUE(ui->xferBox->Objects().empty());
  EXPECT_TRUE(ui->xferEmpty->Visible());
  // The counter is never reset: a new row gets a later number.
  feed(event(EvSendStart, 3, KindFile, 10, "c"));
  // Rows 1 and 2 used the numbers 1 and 2. Starting again after a clear would give this row 1, and
  // the order of rows relies on later rows having higher numbers.
  EXPECT_EQ(pane->row(3)->seq, 3);
}

TEST_F(XferRows, SendSpeedFromFinishedSendsOfAtLeastOneMebibyte) {
  struct Case {
    const char* what;
    int64_t total;
    base::Duration took;
    bool routed;
    double want;
  };
  // 900 KiB is below the 1 MiB minimum. 10 MiB is 10485760 bytes, which over 4 s makes 2621440
  // bytes a second; over 0.1 s the time is too short to give a figure, and the speed stays 0.
  const Case cases[] = {
      {"900 KiB never counts", 900 * 1024, 4s, false, 0},
      {"10 MiB in 0.1 s is too quick to measure", 10 << 20, 100ms, false, 0},
      {"10 MiB in 4 s", 10 << 20, 4s, false, 2621440},
      {"routed: until the receipts are in", 10 << 20, 4s, true, 2621440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeXfer(pageSender);
    Event start = event(EvSendStart, 1, KindFile, c.total, "big.bin");
    Event sent = event(EvSent, 1, KindFile, c.total);
    if (c.routed) start.Targets = sent.Targets = {5};
    feed(start);
    // A routed send is written at 2 s and its receipts are in at 4 s. Measuring up to the write
    // would give 5242880, twice the expected speed, so the split shows which moment ends the
    // measurement.
    if (c.routed) {
      clock.Advance(c.took / 2);
      feed(sent);
      clock.Advance(c.took / 2);
      pane->xferSetResult(1, result(1, {{5, StateDelivered, ""}}));
    } else {
      clock.Advance(c.took);
      feed(sent);
    }
    EXPECT_DOUBLE_EQ(pane->sendSpeed, c.want);
    EXPECT_DOUBLE_EQ(sendSpeedOf(*ui), c.want);
    if (c.routed) {
      // A late update measures again, up to its own arrival.
      clock.Advance(4s);
      SendResult late = result(1, {{5, StateDelivered, ""}});
      late.Late = true;
      pane->xferSetResult(1, late);
      EXPECT_DOUBLE_EQ(pane->sendSpeed, 1310720);
    }
    ui.reset();
  }
}

// The events take the way through ui->apply, so the tray menu and the window are refreshed along
// with the pane and can be compared with its text.
TEST_F(XferRows, TheTrayNamesTheOldestActiveTransfer) {
  makeXfer(pageSender);
  auto trayHas = [&](const std::string& line) { return has(menuLines(ui->trayMenu), "-" + line); };
  ui->apply(event(EvQueued, 1, KindFile, 10, "wait.txt"));
  EXPECT_EQ(pane->xferCurrentText(), "") << "queued rows are not current";
  Event big = event(EvSendStart, 2, KindFile, 3 << 20, "big.zip");
  big.Targets = {5, 6};
  ui->apply(big);
  EXPECT_EQ(pane->xferCurrentText(), "big.zip to 2 PCs  Sending 0%");
  EXPECT_TRUE(trayHas("big.zip to 2 PCs  Sending 0%"));
  // The main window shows the row.
  EXPECT_TRUE(has(winTexts(), "big.zip"));
  Event p = event(EvSendProgress, 2);
  p.Percent = 40;
  ui->apply(p);
  EXPECT_EQ(pane->xferCurrentText(), "big.zip to 2 PCs  Sending 40%");
  ui->apply(event(EvSendStart, 3, KindFile, 10, "later.txt"));
  EXPECT_EQ(pane->xferCurrentText(), "big.zip to 2 PCs  Sending 40%") << "the oldest stays current";
  Event sent = event(EvSent, 2, KindFile, 3 << 20);
  sent.Targets = {5, 6};
  ui->apply(sent);
  // Waiting for receipts still counts as active: the bytes are out but the row is not done, so it
  // stays ahead of the later send.
  EXPECT_EQ(pane->xferCurrentText(), "big.zip to 2 PCs  Waiting for receipts…");
  // A failed row is finished, so the next oldest active one, row 3, takes its place in the tray.
  ui->apply(event(EvSendFailed, 2));
  EXPECT_EQ(pane->xferCurrentText(), "later.txt  Sending 0%");
  EXPECT_TRUE(trayHas("later.txt  Sending 0%"));
  ui->apply(event(EvSent, 3, KindFile, 10));
  EXPECT_EQ(pane->xferCurrentText(), "");
  EXPECT_FALSE(trayHas("later.txt  Sending 0%"));

  // A row without a name is a file; a receive shows its own state.
  pane->xferUpsert(9, xferRecv, "", 100, 7, "folder.receiving", std::nullopt);
  EXPECT_EQ(pane->xferCurrentText(), "File  Receiving 7%");
}

TEST_F(XferRows, ARebuiltWindowShowsTheRowsItHeld) {
  makeXfer(pageSender);
  feed(event(EvSendStart, 1, KindFile, 10 << 20, "kept.zip"));
  // buildContent makes new widgets while the pane keeps its rows, so the new transfer box has to
  // be filled from what the pane holds, with no further event to prompt it.
  ui->win->SetContent(ui->buildContent());
  EXPECT_EQ(shownIDs(), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(has(winTexts(), "kept.zip"));
}

}  // namespace
}  // namespace tandril::xfertest
