// One window per language with a transfer row for each situation (queued, sending, waiting
// for receipts, failed, sent, all delivered, some missed with and without Resend, a
// compressed image, a receive and a failed receive) above two history entries, rendered
// to PNG under a private X display; the PNGs stay in the build folder.
#include "client/core/i18n.h"
#include "client/ui/theme.h"
#include "tests/client/transfers/xfer_fixture.h"
#include "tests/client/ui/render_fixture.h"
#include "toolkit/text.h"
#include "toolkit/theme.h"

namespace tandril::xfertest {
namespace {

class XferRender : public testhelper::RenderedOnXvfb<XferFixture> {
 protected:
  void keep(const std::string& name) {
    keepPNG(*ui->win, name);
  }
};

// A gradient picture for the thumbnails.
std::shared_ptr<const base::Bytes> picture(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(60 + 150 * x / w);
      p[1] = uint8_t(120 + 100 * y / h);
      p[2] = 200;
      p[3] = 255;
    }
  return std::make_shared<const base::Bytes>(*encodePNG(img));
}

TEST_F(XferRender, EverySituationInBothLanguages) {
  for (const std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    SetLang(lang);
    makeXfer(pageDuplex);
    ui->win->Resize({kMainWidth, 1240});
    ui->showWindow();
    auto send = [&](uint64_t id, const std::string& name, int64_t bytes, DeviceIDs targets = {}) {
      Event e = event(EvSendStart, id, KindFile, bytes, name);
      e.Targets = std::move(targets);
      feed(e);
    };
    auto sent = [&](uint64_t id, DeviceIDs targets = {}) {
      Event e = event(EvSent, id, KindFile, 0);
      e.Targets = std::move(targets);
      feed(e);
    };
    const std::vector<DeviceResult> missed = {
        {5, StateDelivered, ""}, {6, StateOffline, ""}, {7, StateFailed, "save"}};

    // Finished rows first (they are listed newest first, below the active ones).
    send(1, "notes.txt", 3 << 20);
    sent(1);
    send(2, "broken.iso", 700 << 20);
    feed(event(EvSendFailed, 2));
    pane->xferSetResult(3, result(3, {{5, StateDelivered, ""}, {6, StateDelivered, ""}}));
    pane->xferSetResult(4, result(4, missed, true));
    SendResult expired = result(5, missed, false);
    expired.Name = "slides.pptx";
    pane->xferSetResult(5, expired);
    // Then the active ones, oldest first.
    Event img = event(EvSendStart, 6, KindImage, 210 * 1024, "PNG");
    img.Targets = {5, 6};
    img.Width = 2560;
    img.Height = 1440;
    img.Data = picture(256, 144);
    auto comp = std::make_shared<CompressInfo>();
    comp->OrigBytes = 4200000;
    comp->OrigW = 2560;
    comp->OrigH = 1440;
    comp->Why = compDone;
    img.Comp = comp;
    feed(img);
    send(7, "holiday-video.mp4", 48 << 20);
    Event p = event(EvSendProgress, 7);
    p.Percent = 62;
    feed(p);
    send(8, "contract.pdf", 2 << 20, {5});
    sent(8, {5});
    feed(event(EvRecvStart, 9, KindFile, 12 << 20, "dataset.csv"));
    Event rp = event(EvRecvProgress, 9);
    rp.Percent = 35;
    feed(rp);
    feed(event(EvRecvStart, 10, KindImage, 3 << 20));
    ui->started = true;  // the failed receive stays for its six seconds
    feed(event(EvError, 10));
    feed(event(EvQueued, 11, KindFile, 512 * 1024, "photos/beach.jpg"));

    // Two received entries below the rows.
    Event got = event(EvRecvFile, 12, KindFile, 88 * 1024, "minutes.docx");
    got.Path = "/home/u/Inbox/minutes.docx";
    feed(got);
    Event gotImg = event(EvReceived, 13, KindImage, 640 * 1024);
    gotImg.Preview = "PNG";
    gotImg.Width = 1280;
    gotImg.Height = 720;
    gotImg.Data = picture(128, 72);
    feed(gotImg);

    ASSERT_EQ(shownIDs().size(), 11u);
    EXPECT_EQ(ui->recvBox->Objects().size(), 2u);
    EXPECT_TRUE(has(rowTexts(4), T("xfer.resend")));
    keep("rows-" + lang);
    ui.reset();
    pane.reset();
  }
}

// A receiver whose folder takes no file: the history row tells the reason and the folder
// whole, wrapped inside the row at the window's width.
TEST_F(XferRender, AFileNotSavedFitsItsRowInBothLanguages) {
  const std::string folder = "C:\\users\\zhang.wei\\AppData\\Local\\Temp\\nested folder\\Downloads\\Tandril";
  for (const std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    SetLang(lang);
    makeXfer(pageReceiver);
    ui->showWindow();
    Event got = event(EvRecvFile, 1, KindFile, 88 * 1024, "minutes.docx");
    got.Path = "/home/u/Inbox/minutes.docx";
    feed(got);
    Event e = event(EvError, 2, KindFile, 3 << 20,
                    Tf("engine.filesavefail", "mkdir " + folder + ": The directory name is invalid."));
    e.Reason = "mkdir " + folder + ": The directory name is invalid.";
    e.Preview = "quarterly report.xlsx";
    e.Path = folder;
    feed(e);
    toolkit::Canvas& canvas = ui->win->GetCanvas();
    canvas.LayoutAll();
    ASSERT_EQ(ui->recvBox->Objects().size(), 2u);
    const ObjectPtr row = ui->recvBox->Objects()[0];
    const auto flows = findAll<flowText>(row);
    ASSERT_EQ(flows.size(), 2u);
    const float rowRight = row->AbsolutePos().x + row->GetSize().w;
    const float rowBottom = row->AbsolutePos().y + row->GetSize().h;
    EXPECT_LE(rowRight, canvas.GetSize().w);
    for (const auto& f : flows) {
      const auto& t = f->t;
      EXPECT_LE(f->AbsolutePos().x + f->GetSize().w, rowRight);
      EXPECT_LE(f->AbsolutePos().y + f->GetSize().h, rowBottom);
      // Every line drawn: the text is as tall as its wrapped lines at its width.
      EXPECT_GE(f->GetSize().h + 0.5f, t->MinSize().h) << t->text;
      EXPECT_LE(t->GetSize().w, f->GetSize().w + 0.5f) << t->text;
    }
    // The reason is longer than a row: it takes lines, not an ellipsis.
    const auto& reason = flows[0]->t;
    EXPECT_GT(reason->MinSize().h, 1.5f * toolkit::MeasureText("Ag", reason->EffectiveSize(), reason->style).h);
    EXPECT_EQ(flows[0]->t->text, e.Text);
    EXPECT_EQ(flows[1]->t->text, Tf("recv.folder", folder));
    keep("recv-notsaved-" + lang);
    ui.reset();
    pane.reset();
  }
}

// The empty transfer area of the sending, receiving and not-taking-part pages.
TEST_F(XferRender, TheEmptyViewOfEachPage) {
  for (const std::string lang : {"en", "zh"}) {
    SetLang(lang);
    makeXfer(pageSender);
    ui->showWindow();
    for (auto [page, name] : {std::pair{pageSender, "sender"}, {pageReceiver, "receiver"}, {pageNone, "none"}}) {
      SCOPED_TRACE(lang + " " + name);
      setPage(page);
      EXPECT_TRUE(ui->xferEmpty->Visible());
      keep("empty-" + lang + "-" + name);
    }
    ui.reset();
    pane.reset();
  }
}

}  // namespace
}  // namespace tandril::xfertest
