// Painting of transfer rows: each situation's texts, colours and right side, the picture,
// the compression note, the time label and the progress bar.
#include <gtest/gtest.h>

#include <ctime>

#include "client/core/i18n.h"
#include "client/ui/theme.h"
#include "client/ui/ui_layout.h"
#include "tests/client/transfers/xfer_fixture.h"

namespace tandril::xfertest {
namespace {

// Brings transfer rows into each state and inspects the widgets they are painted from: texts,
// colours, background, picture, note and progress bar. State reaches a row either as events in the
// order start, progress, end, or as a finished result through xferSetResult. Five finished sends
// are kept, so the order in which a test finishes them decides which row disappears. The tests at
// the end call the text helpers and the bar's layout directly, without a pane, and set the
// language themselves because their expected strings depend on it.
class XferPaint : public XferFixture {
 protected:
  // The row's background colour; none for a row without one.
  std::optional<toolkit::Color> background(uint64_t id) {
    // The background is the first rectangle inside the row's first container, known by its corner
    // radius of 11. Anything else in that place, such as the picture's block with radius 6, counts
    // as no background.
    auto frame = std::dynamic_pointer_cast<toolkit::Container>(pane->row(id)->box->Objects().at(0));
    if (!frame || frame->Objects().empty()) return std::nullopt;
    auto rect = std::dynamic_pointer_cast<toolkit::Rectangle>(frame->Objects()[0]);
    if (!rect || rect->radius != 11) return std::nullopt;
    return rect->fill;
  }
  // In the order of the widget tree, so index 0 is the title and index 1 the second line.
  std::vector<std::shared_ptr<fitText>> lines(uint64_t id) { return findAll<fitText>(pane->row(id)->box); }
  std::string now() { return fmtWhen(clock.WallNow(), clock.WallNow()); }
  // Starts a send of 3 MB. Targets are the devices whose receipts the row will wait for once the
  // data is out.
  void sendFile(uint64_t id, const std::string& name, DeviceIDs targets = {}) {
    Event e = event(EvSendStart, id, KindFile, 3 << 20, name);
    e.Targets = targets;
    feed(e);
  }
};

// Builds eight rows first and checks them together, so each must also stay right while the others
// change.
TEST_F(XferPaint, EachSituationOfASendRow) {
  makeXfer(pageSender);
  const std::string offline = "#6 " + deviceStateText({6, StateOffline, ""});
  const std::string savefail = "#7 " + deviceStateText({7, StateFailed, "save"});
  feed(event(EvQueued, 1, KindFile, 2048, "a/b.txt"));
  sendFile(2, "big.zip");
  // Progress carries neither name nor size here; the row keeps those from its start event.
  Event p = event(EvSendProgress, 2);
  p.Percent = 40;
  feed(p);
  sendFile(3, "c.zip", {5});
  // Sent with targets is not the end: the row waits for receipts and shows no time yet. Row 5 is
  // sent without targets and counts as finished at once.
  Event sent = event(EvSent, 3, KindFile, 3 << 20);
  sent.Targets = {5};
  feed(sent);
  sendFile(4, "d.zip");
  feed(event(EvSendFailed, 4));
  sendFile(5, "e.zip");
  feed(event(EvSent, 5, KindFile, 3 << 20));
  SendResult legacy = result(6, {});
  // A legacy result has no answers from single devices, so the row can say no more than "sent".
  legacy.Legacy = true;
  pane->xferSetResult(6, legacy);
  pane->xferSetResult(7, result(7, {{5, StateDelivered, ""}, {6, StateDelivered, ""}}));
  // One delivered, one offline and one failed: the title counts 1 of 3 and the second line names
  // the two that missed it.
  const std::vector<DeviceResult> some = {{5, StateDelivered, ""}, {6, StateOffline, ""}, {7, StateFailed, "save"}};
  // The last argument allows a resend, and the Resend button then takes the place of the time.
  pane->xferSetResult(8, result(8, some, true));

  struct Row {
    const char* what;
    uint64_t id;
    std::vector<std::string> texts;
    std::string secondColor;
    // Names of theme colours, turned into real ones by cc when compared.
    std::string bg;  // empty: none
  };
  const Row rows[] = {
      {"queued", 1, {"a/b.txt", "Queued · 2 KB"}, "zephra.text3", ""},
      {"sending", 2, {"big.zip", "3.0 MB", "40%"}, "zephra.text3", ""},
      {"waiting for receipts", 3, {"c.zip", "Waiting for receipts… · 3.0 MB"}, "zephra.text3", ""},
      {"failed", 4, {"d.zip · Failed", "3.0 MB", now()}, "zephra.warnFg", "zephra.warnRow"},
      {"sent without a result", 5, {"e.zip · sent", "3.0 MB", now()}, "zephra.text3", ""},
      {"legacy result", 6, {"report.pdf · sent", "2 KB", now()}, "zephra.text3", ""},
      {"all delivered", 7, {"report.pdf · all 2 got it", "2 KB", now()}, "zephra.text3", ""},
      {"some missed, resendable", 8, {"report.pdf · delivered to 1 / 3", offline + "、" + savefail, "Resend"},
       "zephra.warnFg", "zephra.warnRow"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(rowTexts(r.id), r.texts);
    auto fits = lines(r.id);
    ASSERT_GE(fits.size(), 2u);
    EXPECT_EQ(fits[1]->t->color, cc(r.secondColor));
    EXPECT_EQ(fits[0]->t->style.bold, true);
    auto bg = background(r.id);
    if (r.bg.empty()) {
      EXPECT_FALSE(bg);
    } else {
      ASSERT_TRUE(bg);
      EXPECT_EQ(*bg, cc(r.bg));
    }
    const auto boxes = findAll<toolkit::Container>(pane->row(r.id)->box);
    // The bar has no type of its own to search for, so it is found by the layout of its container.
    // Row 2, still sending, is the one that may have it.
    const bool bar = std::any_of(boxes.begin(), boxes.end(), [](const auto& c) {
      return std::dynamic_pointer_cast<const progressLayout>(c->GetLayout()) != nullptr;
    });
    EXPECT_EQ(bar, r.id == 2);
  }
  // Without Resend the time stands there.
  pane->xferSetResult(9, result(9, some, false));
  EXPECT_EQ(rowTexts(9), (std::vector<std::string>{"report.pdf · delivered to 1 / 3", offline + "、" + savefail, now()}));
  // Finished in order: 4, 5, 6, 7, 8 and now 9. Waiting row 3 is not finished and does not count.
  EXPECT_FALSE(pane->row(4)) << "the sixth finished send pushed out the oldest";

  // Resend asks for the missed devices only.
  DeviceIDs asked;
  ui->ops.resend = [&asked](uint64_t, const DeviceIDs& d) {
    asked = d;
    return base::Error();
  };
  // Of the devices in this result 5 has the file, so 6, which was offline, and 7, which failed,
  // are left to ask.
  ui->xferResult[8] = result(8, some, true);
  auto buttons = findAll<flatBtn>(pane->row(8)->box);
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0]->bgName, "zephra.primary");
  buttons[0]->Tapped({});
  // The old row goes once the resend has been accepted, and that happens through the loop, not
  // inside the tap.
  EXPECT_TRUE(pump([&] { return !pane->row(8); }));
  EXPECT_EQ(asked, (DeviceIDs{6, 7}));
}

// Covers a compressed image, a screenshot sent as it is and an image being received, then the same
// receive failing.
TEST_F(XferPaint, ImagesScreenshotsAndTheCompressionNote) {
  makeXfer(pageDuplex);
  auto comp = std::make_shared<CompressInfo>();
  // 1,000,000 / 1024 is 976.6, shown as 977 KB. The 5000 bytes sent are half a percent of it, and
  // the note says 1% because the figure does not go below one.
  comp->OrigBytes = 1000000;
  comp->OrigW = 1920;
  comp->OrigH = 1080;
  comp->Why = compDone;
  Event img = event(EvSendStart, 1, KindImage, 5000, "PNG");
  img.Targets = {5};
  img.Width = 1920;
  img.Height = 1080;
  img.Comp = comp;
  feed(img);
  EXPECT_EQ(rowTexts(1),
            (std::vector<std::string>{"Image", "1920×1080 · 5 KB", "Compressed: original 1920×1080 · 977 KB, now 1% of it",
                                      "0%"}));
  // The note wraps rather than lose its percentage.
  auto notes = findAll<flowText>(pane->row(1)->box);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]->t->color, cc("zephra.accent"));
  EXPECT_TRUE(notes[0]->t->style.bold);
  // Without a thumbnail an image shows the plain block.
  auto rects = findAll<toolkit::Rectangle>(pane->row(1)->box);
  EXPECT_TRUE(std::any_of(rects.begin(), rects.end(),
                          [](const auto& r) { return r->fill == toolkit::Rgb(0xDCE2F2) && r->radius == 6; }));

  // The title says Screenshot because of the Shot flag; the kind is still an image.
  Event shot = event(EvSendStart, 2, KindImage, 5000);
  shot.Shot = true;
  shot.Width = 800;
  shot.Height = 600;
  auto keep = std::make_shared<CompressInfo>();
  keep->OrigBytes = 5000;
  // An image sent as it is gets a reason instead of a percentage, in plain weight.
  keep->Why = compAlpha;
  shot.Comp = keep;
  // The thumbnail is made before the loop runs and the row painted with it.
  Image pic(200, 100);
  shot.Data = std::make_shared<const base::Bytes>(*encodePNG(pic));
  feed(shot);
  EXPECT_EQ(rowTexts(2), (std::vector<std::string>{"Screenshot · 800×600", "800×600 · 5 KB", "Sent as is: has transparency", "0%"}));
  const auto plain = findAll<flowText>(pane->row(2)->box);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0]->t->style.bold);
  ASSERT_TRUE(pane->row(2)->thumb);
  // 200×100 scaled to a width of 96 keeps its 2:1 shape, hence the height of 48.
  EXPECT_EQ(pane->row(2)->thumb->w, 96);
  EXPECT_EQ(pane->row(2)->thumb->h, 48);

  // A receive row: label and percent, the bar, the sizes; on the selection colour.
  feed(event(EvRecvStart, 3, KindImage, 4 << 20));
  Event rp = event(EvRecvProgress, 3);
  // A quarter of 4 MB, so the row counts 1.0 MB as received.
  rp.Percent = 25;
  feed(rp);
  EXPECT_EQ(rowTexts(3), (std::vector<std::string>{"Image", "25%", "Receiving · 1.0 MB / 4.0 MB"}));
  auto frame = std::dynamic_pointer_cast<toolkit::Container>(pane->row(3)->box->Objects().at(0));
  auto rect = std::dynamic_pointer_cast<toolkit::Rectangle>(frame->Objects().at(0));
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->fill, cc("zephra.selRow"));
  ui->started = true;  // the failed row stays a while
  // A failed receive shows neither a percentage nor a bar, only that it failed.
  for (int percent : {25, 0}) {
    // Each pass starts the same id again, so the row must also recover from the failure before.
    // The pass with 0 makes sure that no "0%" is left standing.
    feed(event(EvRecvStart, 3, KindImage, 4 << 20));
    Event at = event(EvRecvProgress, 3);
    at.Percent = percent;
    feed(at);
    feed(event(EvError, 3));
    EXPECT_EQ(rowTexts(3), (std::vector<std::string>{"Image", "Failed"})) << percent;
    const auto boxes = findAll<toolkit::Container>(pane->row(3)->box);
    EXPECT_FALSE(std::any_of(boxes.begin(), boxes.end(), [](const auto& c) {
      return std::dynamic_pointer_cast<const progressLayout>(c->GetLayout()) != nullptr;
    })) << percent;
    const auto failed = findAll<fitText>(pane->row(3)->box);
    // The title and the word Failed; one more line would mean that leftovers of the progress
    // stayed.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1]->t->color, cc("zephra.text3"));
  }
}

// The note comes out empty if there is no information, no original size or a reason that is not
// known. Otherwise it gives the share that is left, or says why the image was sent as it is.
TEST(XferPaintText, CompressionNotes) {
  SetLang("en");
  // Takes the reason as a plain number, so values outside the known ones, 0 and 6, can be tried
  // too.
  auto info = [](int64_t orig, int64_t w, int64_t h, int why) {
    CompressInfo c;
    c.OrigBytes = orig;
    c.OrigW = w;
    c.OrigH = h;
    c.Why = compWhy(why);
    return c;
  };
  struct Case {
    const char* what;
    std::optional<CompressInfo> info;
    int64_t sent;
    std::string text, color;
  };
  // Shares are rounded down: 1 MB of 3 MB is 33%. Dimensions are named when both are known, so
  // 4000×0 leaves them out.
  const Case cases[] = {
      {"no information", std::nullopt, 100, "", ""},
      {"no original size", info(0, 0, 0, compDone), 100, "", ""},
      {"reason 0", info(1000, 0, 0, 0), 100, "", ""},
      {"reason 6", info(1000, 0, 0, 6), 100, "", ""},
      {"100 of 1,000,000 bytes is 1%", info(1000000, 0, 0, compDone), 100, "Compressed: original 977 KB, now 1% of it",
       "zephra.accent"},
      {"equal sizes are 100%", info(2048, 0, 0, compDone), 2048, "Compressed: original 2 KB, now 100% of it",
       "zephra.accent"},
      {"with its dimensions", info(3 << 20, 4000, 3000, compDone), 1 << 20,
       "Compressed: original 4000×3000 · 3.0 MB, now 33% of it", "zephra.accent"},
      {"one dimension missing", info(2048, 4000, 0, compDone), 1024, "Compressed: original 2 KB, now 50% of it",
       "zephra.accent"},
      {"off", info(10, 0, 0, compOff), 10, "Sent as is: image compression is off", "zephra.text3"},
      {"kept", info(10, 0, 0, compKeep), 10, "Sent as is: GIF or unusual format", "zephra.text3"},
      {"alpha", info(10, 0, 0, compAlpha), 10, "Sent as is: has transparency", "zephra.text3"},
      {"no gain", info(10, 0, 0, compNoGain), 10, "Sent as is: compressing would make it bigger", "zephra.text3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The absence of information is a null pointer, not an empty struct.
    auto [text, color] = compText(c.info ? &*c.info : nullptr, c.sent);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(color, c.color);
  }
  // The bounds: nothing sent still gives 1, 99.9% gives 99 rather than 100, and an original size
  // of zero gives 100 instead of a division by zero.
  EXPECT_EQ(compPercent(0, 1000), 1);
  EXPECT_EQ(compPercent(999, 1000), 99);
  EXPECT_EQ(compPercent(50, 0), 100);
  SetLang("zh");
  // Index 4 is the case of 100 of 1,000,000 bytes; a case added before it would shift the number.
  EXPECT_EQ(compText(&cases[4].info.value(), 100).first, "已压缩：原图 977 KB，压到 1%");
  SetLang("en");
}

base::WallTime local(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  // The tm struct counts years from 1900 and months from zero.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // Leaves it to mktime to find out whether daylight saving applied on that date, so the hour
  // given is the local hour whatever zone the test runs in.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Labels go by calendar days, not by hours passed. Twenty minutes across midnight are already
// "Yesterday", and so are the 47 hours and 59 minutes from midnight to 23:59 of the next day.
TEST(XferPaintText, TimeLabels) {
  SetLang("en");
  struct Case {
    const char* what;
    base::WallTime t, now;
    std::string want;
  };
  // The dates cross the ends of a month and a year, where comparing day numbers alone would go
  // wrong. The last case has the same day and month a year earlier and must show its date, not
  // pass for today.
  const Case cases[] = {
      {"same day", local(2026, 3, 2, 0, 5), local(2026, 3, 2, 0, 10), "00:05"},
      {"23:50 painted at 00:10", local(2026, 3, 1, 23, 50), local(2026, 3, 2, 0, 10), "Yesterday 23:50"},
      {"two days earlier", local(2026, 2, 28, 23, 50), local(2026, 3, 2, 0, 10), "02-28 23:50"},
      {"yesterday at midnight, almost 48 h", local(2026, 3, 1, 0, 0), local(2026, 3, 2, 23, 59), "Yesterday 00:00"},
      {"over a month's end", local(2026, 2, 28, 22, 0), local(2026, 3, 1, 8, 0), "Yesterday 22:00"},
      {"over a year's end", local(2025, 12, 31, 23, 50), local(2026, 1, 1, 0, 10), "Yesterday 23:50"},
      {"a day in the future", local(2026, 3, 3, 9, 0), local(2026, 3, 2, 10, 0), "03-03 09:00"},
      {"a year ago on the same date", local(2025, 3, 2, 9, 0), local(2026, 3, 2, 10, 0), "03-02 09:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fmtWhen(c.t, c.now), c.want);
  }
  SetLang("zh");
  EXPECT_EQ(fmtWhen(cases[1].t, cases[1].now), "昨天 23:50");
  SetLang("en");
}

TEST(XferPaintText, TheBarIsClampedToItsTrack) {
  for (auto [frac, want] : {std::pair{-0.1f, 0.0f}, {0.0f, 0.0f}, {0.5f, 100.0f}, {1.0f, 200.0f}, {1.5f, 200.0f}}) {
    auto track = toolkit::NewRectangle(toolkit::kTransparent);
    auto fill = toolkit::NewRectangle(toolkit::kTransparent);
    progressLayout l(frac);
    // The layout goes by position: the first object is the track, the second the fill.
    l.Arrange({track, fill}, {200, 4});
    EXPECT_EQ(track->GetSize(), (toolkit::Size{200, 4}));
    EXPECT_EQ(fill->GetSize(), (toolkit::Size{want, 4})) << frac;
    EXPECT_EQ(l.MinSize({}), (toolkit::Size{8, 4}));
  }
  // The line is 4 high at least and shows the percent given.
  auto line = progressLine(-20);
  EXPECT_EQ(line->MinSize().h, 4);
}

}  // namespace
}  // namespace tandril::xfertest
