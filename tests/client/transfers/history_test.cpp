// The received history (its limit, rows, Copy again and Open) and the empty transfer view.
#include <gtest/gtest.h>

#include <fstream>

#include "client/clip/hotkey.h"
#include "client/roles/ui_empty.h"
#include "tests/client/transfers/xfer_fixture.h"
#include "toolkit/canvas.h"

namespace tandril::xfertest {
namespace {

namespace fs = std::filesystem;

// Feeds made-up engine events to the transfer pane and reads the painted rows back as lists of
// texts, so each check sees what a user would see. Most tests call makeXfer first, because the row
// helpers read ui and pane. New entries go to the front of recvHist and row 0 is the newest, so
// rows run opposite to the feeding order. Expected times come from the fixture's clock, the one
// that ages kept items when a test advances it. The second fixture covers the view that stands in
// when a page has nothing to list.
class RecvHist : public XferFixture {
 protected:
  // Without Data, so the row keeps its placeholder block. Zero width and height mean unknown, and
  // the title then falls back to the format in Preview. The 4096 bytes read as "4 KB" in the rows.
  Event image(uint64_t id, int w = 0, int h = 0) {
    Event e = event(EvReceived, id, KindImage, 4096);
    e.Preview = "PNG";
    e.Width = w;
    e.Height = h;
    return e;
  }
  // The path is where the file was saved. An empty one stands for a file that was not saved, which
  // drops the folder note and disables Open.
  Event file(uint64_t id, const std::string& name, const std::string& path) {
    Event e = event(EvRecvFile, id, KindFile, 10, name);
    e.Path = path;
    return e;
  }
  // Row i counted from the newest, its button's label included. A missing row makes at() throw,
  // which fails the test instead of reading past the end.
  std::vector<std::string> rowText(size_t i) { return besidePicture(ui->recvBox->Objects().at(i)); }
  // Null unless the row has exactly one button, so a null result also serves as the check that a
  // row offers nothing to press.
  std::shared_ptr<flatBtn> button(size_t i) {
    auto b = findAll<flatBtn>(ui->recvBox->Objects().at(i));
    return b.size() == 1 ? b[0] : nullptr;
  }
  // Both arguments are the same moment, so the label is in its same-day form. It matches a row as
  // long as the clock has not moved to another minute since.
  std::string when() { return fmtWhen(clock.WallNow(), clock.WallNow()); }
  // The texts of the dialog over the main window.
  std::vector<std::string> dialogTexts() {
    // With no overlay the list is empty, so a check for a message fails with a readable result
    // rather than on a null pointer.
    auto top = ui->win->GetCanvas().TopOverlay();
    return top ? texts(top) : std::vector<std::string>{};
  }
};

// The limit is 50 entries. Ids 1 to 51 go in, 51 ends up in front and 2 at the back, so id 1 is
// the one dropped. The painted box must have the same 50 rows.
TEST_F(RecvHist, TheFiftyFirstEntryPushesOutTheOldest) {
  makeXfer(pageReceiver);
  for (uint64_t id = 1; id <= 51; id++) ui->apply(image(id));
  ASSERT_EQ(pane->recvHist.size(), 50u);
  EXPECT_EQ(pane->recvHist.front()->id, 51u);
  EXPECT_EQ(pane->recvHist.back()->id, 2u);
  EXPECT_EQ(ui->recvBox->Objects().size(), 50u);
  EXPECT_TRUE(ui->xferCard->Visible());
  EXPECT_FALSE(ui->xferEmpty->Visible());
}

// The note depends on position as well as kind: the top row has it if that row is an image. The
// second image takes it from the first, and the file then takes it from both.
TEST_F(RecvHist, InClipboardOnlyOnTheNewestImage) {
  makeXfer(pageReceiver);
  feed(image(1, 800, 600));
  feed(image(2, 800, 600));
  // One string serves both rows, since the clock stands still between the two events and both
  // images are 4096 bytes.
  const std::string second = when() + " · 4 KB";
  EXPECT_EQ(rowText(0), (std::vector<std::string>{"Image · 800×600", second + " · in clipboard", "Copy again"}));
  EXPECT_EQ(rowText(1), (std::vector<std::string>{"Image · 800×600", second, "Copy again"}));
  // A file on top: no entry is in the clipboard any more.
  feed(file(3, "r.pdf", "/home/u/Inbox/r.pdf"));
  // Only the last folder of the path is named: /home/u/Inbox/r.pdf gives "Inbox".
  EXPECT_EQ(rowText(0), (std::vector<std::string>{"r.pdf", when() + " · 10 bytes · saved in Inbox", "Open"}));
  EXPECT_EQ(rowText(1), (std::vector<std::string>{"Image · 800×600", second, "Copy again"}));
}

// Four entries are fed in id order, so id 1 is in row 3 and id 4 in row 0.
TEST_F(RecvHist, TitlesFolderNotesAndTheOpenButton) {
  makeXfer(pageDuplex);
  feed(image(1));                                   // no dimensions: its format
  feed(file(2, "report.pdf", "D:\\Inbox\\report.pdf"));  // another system's separators
  feed(file(3, "a/b/c.txt", ""));                   // not saved
  Event noPreview = event(EvReceived, 4, KindImage, 4096);
  feed(noPreview);
  EXPECT_EQ(rowText(3).at(0), "PNG");
  EXPECT_EQ(rowText(2).at(1), when() + " · 10 bytes · saved in Inbox");
  // The title keeps the whole name, slashes included. With an empty path there is no folder note,
  // and the button is still there but disabled.
  EXPECT_EQ(rowText(1), (std::vector<std::string>{"a/b/c.txt", when() + " · 10 bytes", "Open"}));
  EXPECT_TRUE(button(1)->disabled);
  EXPECT_FALSE(button(2)->disabled);
  // With neither dimensions nor a format the bare word is left.
  EXPECT_EQ(rowText(0).at(0), "Image");
}

// A file the receive folder did not take: its row stays in the history with the reason and
// the folder, in place of its transfer row; other errors add nothing.
TEST_F(RecvHist, AFileThatCouldNotBeSavedTellsWhyAndWhere) {
  makeXfer(pageReceiver);
  // With started set a failed transfer row stays for a while, as the paint tests use it. The empty
  // list after the failure therefore shows that a save error takes its transfer row away at once.
  ui->started = true;
  const std::string folder = "/home/u/Downloads/Tandril";
  // The raw error travels in Reason beside the ready-made message, so a later paint can build the
  // message again in another language. Path holds the receive folder here, not a file, and Preview
  // holds the file's name.
  auto failed = [&](uint64_t id, const std::string& name, int64_t bytes) {
    Event e = event(EvError, id, KindFile, bytes, Tf("engine.filesavefail", "mkdir " + folder + ": permission denied"));
    e.Reason = "mkdir " + folder + ": permission denied";
    e.Preview = name;
    e.Path = folder;
    return e;
  };
  // Gives id 7 a running transfer row for the error to replace.
  feed(event(EvRecvStart, 7, KindFile, 12 << 20, "dataset.csv"));
  ASSERT_EQ(shownIDs(), std::vector<uint64_t>{7});
  feed(failed(7, "dataset.csv", 12 << 20));
  EXPECT_TRUE(shownIDs().empty());
  // No start event came for id 8, so the history entry does not depend on a transfer row.
  feed(failed(8, "notes.txt", 10));
  // An error with id 0 and kind 0 is not about a file, so the count below stays at two.
  Event keyFault = event(EvError, 0, 0, 0, "the key is broken");
  feed(keyFault);
  ASSERT_EQ(ui->recvBox->Objects().size(), 2u);
  // Spelled out rather than built with Tf, so the English wording itself is checked.
  const std::string why = "Failed to save the received file: mkdir " + folder + ": permission denied";
  EXPECT_EQ(rowText(0), (std::vector<std::string>{"notes.txt · not saved", when() + " · 10 bytes", why,
                                                  "Receive folder: " + folder}));
  EXPECT_EQ(rowText(1).at(0), "dataset.csv · not saved");
  EXPECT_EQ(button(0), nullptr);  // nothing to open
  EXPECT_TRUE(ui->xferCard->Visible());
  // The message follows the language; the error's own text stays as it came.
  SetLang("zh");
  // The rows hold finished strings, so they have to be painted again before the new language can
  // be read from them.
  pane->paintRecvHist();
  EXPECT_EQ(rowText(0).at(2), Tf("engine.filesavefail", "mkdir " + folder + ": permission denied"));
  EXPECT_EQ(rowText(0).at(3), "接收文件夹：" + folder);
}

// Keeping the history and showing it are separate: entries are recorded on any page tried here,
// but recvBox is filled on the receiver and duplex pages. Changing the page must bring back what
// arrived while it was hidden.
TEST_F(RecvHist, HeldOnEveryPageShownOnReceiverAndDuplex) {
  makeXfer(pageSender);
  feed(image(1));
  feed(image(2));
  EXPECT_EQ(pane->recvHist.size(), 2u);
  EXPECT_TRUE(ui->recvBox->Objects().empty());
  EXPECT_TRUE(ui->xferEmpty->Visible()) << "the history does not count on the sender page";
  for (int page : {pageReceiver, pageDuplex}) {
    setPage(page);
    ASSERT_EQ(ui->recvBox->Objects().size(), 2u);
    EXPECT_EQ(rowText(0).at(1), when() + " · 4 KB · in clipboard");
    EXPECT_FALSE(ui->xferEmpty->Visible());
    EXPECT_TRUE(ui->xferHead->Visible());
  }
  setPage(pageNone);
  EXPECT_TRUE(ui->recvBox->Objects().empty());
  // The receiver page without anything: the empty view, and no heading.
  setPage(pageReceiver);
  // Clearing has to repaint as well: rows, heading and empty view are checked without another
  // paint call.
  clearRecvHist(*ui);
  EXPECT_TRUE(ui->recvBox->Objects().empty());
  EXPECT_TRUE(ui->xferEmpty->Visible());
  EXPECT_FALSE(ui->xferHead->Visible());
}

// Copy again works while the engine still holds the bytes under the same id. Entry 7 is kept and
// entry 8 is not, and both stay listed whether or not they can be copied.
TEST_F(RecvHist, CopyAgainWhileTheEngineKeepsTheItem) {
  makeXfer(pageReceiver);
  RecentItem kept;
  kept.ID = 7;
  kept.Kind = KindImage;
  // The item's age counts from here, so advancing the clock later makes it expire.
  kept.At = clock.Now();
  kept.data = std::make_shared<const base::Bytes>(base::Bytes{1, 2, 3});
  engine->recent.remember(kept);
  std::vector<uint64_t> recopied;
  bool ok = true;
  // Reads ok by reference, so the test can turn later copies into failures without replacing the
  // hook.
  ui->ops.recopy = [&](uint64_t id) {
    recopied.push_back(id);
    return ok;
  };
  feed(image(7, 640, 480));
  feed(image(8));  // not kept
  EXPECT_FALSE(button(1)->disabled);
  EXPECT_TRUE(button(0)->disabled);

  ui->logs.clear();
  button(1)->Tapped({});
  // The outcome is logged after the tap has returned, so the loop is run until a line appears.
  ASSERT_TRUE(pump([&] { return !ui->logs.empty(); }));
  EXPECT_EQ(recopied, std::vector<uint64_t>{7});
  EXPECT_EQ(activity().front(), "info|Copied again: Image · 640×480");

  // Nine minutes and then 61 seconds make 10:01, just past the ten-minute limit. The button's
  // state is worked out while painting, hence a paint after each step.
  clock.Advance(9min);
  pane->paintRecvHist();
  EXPECT_FALSE(button(1)->disabled) << "nine minutes old";
  clock.Advance(61s);
  pane->paintRecvHist();
  EXPECT_TRUE(button(1)->disabled) << "over ten minutes old";

  // A failed copy: the warning, and the list painted again.
  ok = false;
  ui->logs.clear();
  // Called on the pane itself, because the row's button is disabled by now.
  pane->recopyRecv(7, "Image · 640×480");
  ASSERT_TRUE(pump([&] { return !ui->logs.empty(); }));
  EXPECT_EQ(activity().front(), "warn|Content expired (kept for 10 minutes); copy it again");
}

// Whether the file exists is checked when Open is pressed, not when the row is painted: the file
// is there while the entry arrives and is removed before the tap. The opener must not be called at
// all in that case.
TEST_F(RecvHist, OpeningADeletedFileSaysItIsGone) {
  makeXfer(pageReceiver);
  std::vector<std::string> opened;
  // A default base::Error means success, one with a text means failure.
  pane->openURL = [&](const std::string& url) {
    opened.push_back(url);
    return base::Error();
  };
  // The process id in the name keeps test processes running at the same time out of each other's
  // folders.
  const fs::path dir = fs::temp_directory_path() / ("xfer-hist-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path gone = dir / "gone.pdf";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // event names it.
  std::ofstream(gone) << "x";
  feed(file(1, "gone.pdf", gone.string()));
  fs::remove(gone);
  button(0)->Tapped({});
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(has(dialogTexts(), "The file is gone: " + gone.string())) << ::testing::PrintToString(dialogTexts());
  // Has to go before the next part, since dialogTexts reads whatever overlay is on top.
  dismissDialogs(*ui->win);

  // An opener that fails shows its own error.
  const fs::path here = dir / "here.pdf";
  std::ofstream(here) << "x";
  pane->openURL = [](const std::string&) { return base::Error("no program for it"); };
  pane->openReceived(here.string());
  EXPECT_TRUE(has(dialogTexts(), "no program for it"));
  dismissDialogs(*ui->win);
  fs::remove_all(dir);
}

// Percent-decoding of a URL's path.
std::string decoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Two characters must follow the percent sign. In "a%2" the test is 3 < 3, so the short tail
    // is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      // Gives single bytes, so a character of several UTF-8 bytes comes together again from its
      // separate escapes. Digits that are not hexadecimal make stoi throw, which fails the test.
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Together with the loop's own step this passes the three characters of an escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A file name may hold characters with a meaning in URLs, and the opener must still get that very
// file. Decoding the URL's path has to give back the absolute path byte for byte.
TEST_F(RecvHist, OpenHandsOverTheFileItselfWhateverItsName) {
  makeXfer(pageReceiver);
  std::vector<std::string> opened;
  pane->openURL = [&](const std::string& url) {
    opened.push_back(url);
    return base::Error();
  };
  const fs::path dir = fs::temp_directory_path() / ("xfer-open-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // An unescaped # or ? would cut the path short. The name with %25 contains those three
  // characters literally, so its percent sign must become %25 in turn, giving
  // "100%2525%20done.pdf"; left alone it would decode to another name.
  for (const std::string name : {"plain.txt", "a #1?.txt", "100%25 done.pdf", "报告 (2).docx"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir / name;
    std::ofstream(p) << "x";
    opened.clear();
    pane->openReceived(p.string());
    ASSERT_EQ(opened.size(), 1u);
    const std::string& url = opened[0];
    ASSERT_EQ(url.rfind("file:///", 0), 0u) << url;
    const std::string path = url.substr(7);
    EXPECT_EQ(path.find_first_of("#? "), std::string::npos) << url;
    EXPECT_EQ(decoded(path), fs::absolute(p).string()) << url;
  }
  fs::remove_all(dir);
  // Unlike a file path, a URI may already be escaped: its %20 must not turn into %2520, while a
  // raw space or # still gets escaped.
  EXPECT_EQ(uriToURL("file:///tmp/a%20b"), "file:///tmp/a%20b");
  EXPECT_EQ(uriToURL("file:///tmp/a b#c"), "file:///tmp/a%20b%23c");
}

// A picture 300 wide is brought down to a thumbnail 96 wide. Bytes that cannot be decoded still
// give an entry, but without a thumbnail.
TEST_F(RecvHist, AnImageGetsItsThumbnail) {
  makeXfer(pageReceiver);
  Event e = image(1, 300, 150);
  e.Data = std::make_shared<const base::Bytes>(*encodePNG(Image(300, 150)));
  feed(e);
  ASSERT_TRUE(pane->recvHist[0]->thumb);
  EXPECT_EQ(pane->recvHist[0]->thumb->w, 96);
  // A thumbnail that cannot be made leaves the placeholder.
  Event bad = image(2);
  bad.Data = std::make_shared<const base::Bytes>(base::Bytes{1, 2, 3});
  feed(bad);
  EXPECT_FALSE(pane->recvHist[0]->thumb);
  // The placeholder is recognised by its fill and its corner radius of 10; the block in a transfer
  // row has the same fill with radius 6.
  auto rects = findAll<toolkit::Rectangle>(ui->recvBox->Objects().at(0));
  EXPECT_TRUE(std::any_of(rects.begin(), rects.end(),
                          [](const auto& r) { return r->fill == toolkit::Rgb(0xDCE2F2) && r->radius == 10; }));
}

// ---- the empty view ----

class EmptyView : public XferFixture {};

// Sender and duplex show the drop hint and both hotkeys, receiver has its own line, and the rest
// ask for a choice of page. Page 7 is not a known page and must fall back to the same texts as
// pageNone.
TEST_F(EmptyView, ContentFollowsThePage) {
  Config cfg = loggedInConfig();
  cfg.HotkeyShot = "ctrl+alt+s";
  makeXfer(pageSender, cfg);
  // The pair comes as copy, then screenshot, while the view lists the screenshot first.
  const auto [copyLabel, shotLabel] = hotkeyLabels();
  const std::vector<std::string> sending = {"Drop files here to send them", shotLabel, "Screenshot & send", copyLabel,
                                            "Copy & send"};
  struct Page {
    int page;
    std::vector<std::string> texts;
  };
  const Page pages[] = {
      {pageSender, sending},
      {pageDuplex, sending},
      {pageReceiver, {"Nothing received yet. It will show up here."}},
      {pageNone, {"Transfers will show up here once you choose", "Most people send from the PC in front of them"}},
      {7, {"Transfers will show up here once you choose", "Most people send from the PC in front of them"}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.page);
    setPage(p.page);
    EXPECT_EQ(texts(ui->xferEmpty), p.texts);
    EXPECT_TRUE(ui->xferEmpty->Visible());
  }
  // The caps hold the labels of the last paint.
  setPage(pageSender);
  cfg.HotkeyShot = "ctrl+alt+x";
  applyHotkeyLabels(cfg);
  EXPECT_TRUE(has(texts(ui->xferEmpty), shotLabel));
  // Changing the labels leaves the painted view alone; this paint picks them up, and the old label
  // must be gone rather than stand beside the new one.
  paintEmptyView(*ui);
  EXPECT_TRUE(has(texts(ui->xferEmpty), hotkeyLabels().second));
  EXPECT_FALSE(has(texts(ui->xferEmpty), shotLabel));
}

// One clickable holds both key rows, and its texts do not include the drop hint, so a tap on the
// hint opens nothing.
TEST_F(EmptyView, OnlyTheKeyRowsOpenTheHotkeySettings) {
  makeXfer(pageDuplex);
  auto taps = findAll<clickable>(ui->xferEmpty);
  ASSERT_EQ(taps.size(), 1u);
  const auto [copyLabel, shotLabel] = hotkeyLabels();
  EXPECT_EQ(texts(taps[0]), (std::vector<std::string>{shotLabel, "Screenshot & send", copyLabel, "Copy & send"}));
  EXPECT_FALSE(ui->settingsWin);
  taps[0]->Tapped({});
  EXPECT_TRUE(ui->settingsWin);
}

// Events can arrive before the main page is built. Painting must then do nothing, yet the transfer
// row and the history entry are still recorded.
TEST_F(EmptyView, NothingBeforeTheMainPageExists) {
  // Built by hand instead of with makeXfer, which leaves xferEmpty null.
  ui = std::make_shared<UI>(*app, engine, notifier, loggedInConfig());
  pane = installXferPane(*ui);
  ui->panes.paintEmptyView();
  pane->xferUpsert(1, xferSend, "a", 10, 0, "folder.sending", std::nullopt);
  pane->addRecvHist(event(EvReceived, 2, KindImage, 10));
  EXPECT_FALSE(ui->xferEmpty);
  EXPECT_TRUE(pane->row(1));
  EXPECT_EQ(pane->recvHist.size(), 1u);
}

}  // namespace
}  // namespace tandril::xfertest
